// Registries of named versions read from the version definition files "<stru>_*.yaml" of the
// working directory, and the resolution of a requested "name[:version]" to one of its version keys.
// Nothing here keeps state: every call lists and reads the files anew.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/value.hpp"

namespace veltrosan::tools {

// Gathers the definitions of every file "<stru>_*.yaml" (literal prefix and suffix, files taken in
// directory-listing order) into group -> name -> definition for groups whose key upper-cased is
// "MODEL", group -> name -> version -> definition for "ACTION", and group -> name -> version ->
// role -> definition for any other group. Levels that are not maps are passed over. A second
// non-empty definition of one path ends the run with code 11 ("Error, Duplicate Version
// <path>!"); an empty one is replaced in place. A file that cannot be loaded ends the run with
// code 2. `verco` plays no part; `configkeys`, when not empty, feeds "$key:" substitution.
Value getverco(const std::string& verco, const std::string& stru, const Value& configkeys);

// Gathers, from the same files, the groups named by `modules` (group key -> {vernum, main}) down
// to their version level `vernum` (the group key is level 1). A main-keyed module takes at level
// vernum - 1 only the key equal to the part of `verco` before its first ":". A version key met
// twice under one path ends the run with code 2 ("Version <file>.<path>.<key> duplicated"); a
// level that is not the map the module description promises ends it with code 2 ("Version
// <file>.<path> malformed").
Value getverco2(const std::string& stru, const std::string& verco, const Value& modules,
                const Value& configkeys);

// One step of getverco2: walks the map `structure`, whose keys stand at level `num`, into the
// registry map `varar` under the message path `conf`.
void getvercoaux(const std::string& conf, const Value& varar, const Value& structure, const std::string& ver,
                 const Value& mymodule, std::int64_t num);

// Resolves "name", "name:tag" or "name:number" against `base` (name -> map or list of version
// keys). A tag picks the key "<number>:<tag>" with the strictly greatest number ("name" alone
// asks for "stable"; no fitting key gives (name, "")); a number picks the first key whose number
// part is written the same. An unknown name or unfitting number gives (false, false). A key
// "<not a number>:<tag>" met during a tag request, or a request with more than one ":", ends the
// run with code 11.
std::pair<Value, Value> getversion(const Value& base, const std::string& version);

}  // namespace veltrosan::tools
