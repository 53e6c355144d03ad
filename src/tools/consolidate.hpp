// Tools over stored result structures: leaf count and exact structural equality, the difference
// of two structures and its merge back into a base, and the consolidation of a loaded result along
// its process entries with a signature check per entry. None of them changes its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/value.hpp"

namespace veltrosan::tools {

// Number of leaves (null, boolean, integer, float, text) in `structure`; map keys are not counted,
// so empty containers count 0.
std::int64_t nvars(const Value& structure);

// Equal in shape, exact kinds and values: 1, 1.0 and true all differ, map key order plays no part,
// list order does, and a float NaN equals nothing (not even itself).
bool structequal(const Value& st1, const Value& st2);

// The difference leading from `struct1` (old) to `struct2` (new): (false, false) when nothing is to
// be reported, otherwise (true, difference), where the difference is null, the new value, or a map
// or list carrying the markers mixstruct reads (a null entry for a key that is gone, "uuiddelete"
// for a uuid record that is gone, "idxo" for a list element found again in the old list).
// An old list whose first element is null, or a uuid list with a later element that is not a map
// holding "uuid", ends the run with code 4 ("Error, Wrong BVX format!"). The difference shares
// nothing with the arguments.
std::pair<bool, Value> comparestruct(const Value& struct1, const Value& struct2);

// Position of the first element of the list `structure` whose entry `par` equals `key` (numbers by
// value, so 2 matches 2.0), or -1; -1 too when `structure` is no list. Elements that are not maps,
// or maps without `par`, never match.
std::int64_t getidx(const Value& structure, std::string_view par, const Value& key);

// Merges the difference `struct2` into the base `struct1`: a leaf base gives `struct2`; maps merge
// key by key (a null entry removes the key, new keys go last); a list whose first element is a map
// holding "uuid" merges by uuid ("uuiddelete" removes, unmatched new records go last); any other
// non-empty list is replaced by `struct2`, whose maps holding "idxo" stand for the base element at
// that position. A `struct2` that is not of the base's container kind replaces the base, except that
// a uuid list base then stays as it is. The result shares nothing with the arguments. An "idxo"
// that is no integer position inside the base list throws std::out_of_range.
Value mixstruct(const Value& struct1, const Value& struct2);

// Reads the result file at `path` for readbvx. A file that does not exist or cannot be read (a
// directory, a special file, no permission, over 256 MiB) ends the run with code 3 ("Error, BVX
// File <path> not found!" or "... cannot be read: <reason>"). Text that is not JSON, and an object
// that holds one key twice, end it with code 4 ("Error, Wrong BVX format! <path>: <reason>"): JSON
// readers differ on which of two values counts, so a "text" planted before the signed one would
// show where the signed one verifies.
Value loadbvx(const std::string& path);

// Takes a loaded result file apart along the "created" lists of its "process" entries.
// Success: the list [true, check, signstruct, base, res] where
//   check      one boolean per process entry: its signature check (an entry without a signature
//              gives false), or true when `dosignature` is false;
//   signstruct the claimed parts as stored: whole values, "process", and per key claimed by index
//              the list of claimed elements;
//   base       the same with each indexed key's claimed elements merged in claim order (mixstruct);
//   res        what no entry claimed (lists without their claimed elements, emptied lists dropped).
// Failure form [false, [], {}, {}] (four elements) for a name claimed from a key that is missing or
// already claimed whole, an index that is no integer position inside a list, or a result that is
// not a map of a "process" list of maps with "created" lists of texts.
// With `dosignature`, the public key is read anew for every entry; a key that cannot be loaded
// ends the run with code 2 ("Error, fail to read public key file <file>!").
Value readbvx(const Value& result, bool dosignature, const std::string& publickeyfile);

}  // namespace veltrosan::tools
