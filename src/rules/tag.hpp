// The rule language's upper layer: blocks of named equations evaluated against a call record
// (eqcalculate), the tags they give the call, its speakers and its turns (tagcalculate), value
// templates that fill configured values with computed ones (valcalculator) and change blocks that
// assign, repeat and write database rows (execchange, forequation).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "rules/equation.hpp"

namespace veltrosan::rules {

// ---- Named equations and tags ----

// Evaluates the block `tagconfigele` (equation name -> equation text, in its order) against the
// call record `base` {uuid, tool, project, origin, main, call, speaker, dialog} and returns the tag
// texts of its "$" names as a new list. The context is the whole call (`speaker` empty, `ndial`
// -1), one speaker (`speaker` named), one turn (`ndial` its position in base's dialog) or one turn
// with its speaker (both). The equations read base's own records and, outside the call context,
// "dialogspk", the current speaker's dialog entries themselves; the equation store is reset to the
// context entries (myspeaker, mydialog, mydialogspk, my) before the first equation. Writes
// "ndial  <ndial>" on standard output at every verbosity, and a line per tag at verbosity 4.
// Equation failures end the run with code 9; an equation that is no text or an empty name is a
// broken block and throws std::invalid_argument (the run ends with status 1).
Value eqcalculate(const std::string& conf, const Value& base, const std::string& speaker, std::int64_t ndial,
                  const Value& tagconfigele);

// Judges the block `tagconfigele` before there is a record to evaluate it against, for the context
// eqcalculate will be given: `names` are the names of the call record `base`, `speaker` and `turn`
// whether a speaker is named and a turn given. Ends the run as eqcalculate would for every record
// where the block's text decides it: an equation that is no text or has no name, and whatever
// checkequation refuses (a "$name" outside the record and the context, a ".name" that neither the
// context nor an earlier equation of the block puts into the store). Prints nothing otherwise.
void eqcheck(const std::string& conf, const std::vector<std::string>& names, bool speaker, bool turn,
             const Value& tagconfigele);

// Tags the call record `base` with the tag file's document `tagconfig` (null, or a map with
// "reset", "TAG_CALL", "TAG_SPEAKER", "TAG_DIALOG"): each block whose "dotag" is true runs once per
// record of its level and writes the tags into that record's "tags" list (merged without repeats,
// or replaced when "reset" is true). Removes "reset" and the looked-at blocks' "dotag" from
// `tagconfig`. A document or block that is present but no map throws std::invalid_argument: the
// configuration loader refuses such a tag file before any work is done.
void tagcalculate(const Value& tagconfig, const Value& base);

// ---- Value templates ----

// The value of one configured setting, also stored in the equation store under `var`: a text whose
// trimmed form is "{equation}" is that equation's result through `procstack`; any other text is
// trimmed and every embedded "{expression}" (single braces, no line end inside) is replaced by its
// joined text; maps and lists give a deep copy; other values come back as they are.
Value valcalculator(const std::string& conf, const std::string& var, const Value& content,
                    const Value& datastruct, const Reducer& procstack, const LazySources& lazy = {});

// valcalculator for a text, with a template's pieces kept apart so that a caller can bind the
// computed texts as statement parameters instead of writing them into its text. For a whole-value
// equation `whole` is set and `value` is its result; for a template `texts` holds the trimmed
// text around the embedded expressions (one piece more than `values`) and `values` each
// expression's joined text in order (a repeated expression shows its last result in every place).
// `value` is what valcalculator returns, and it is stored the same way.
struct TemplateParts {
    Value value;
    bool whole = false;
    std::vector<std::string> texts;
    std::vector<std::string> values;
};
TemplateParts valparts(const std::string& conf, const std::string& var, const std::string& content,
                       const Value& datastruct, const Reducer& procstack, const LazySources& lazy = {});

// ---- Change blocks ----

struct EvalData;

// What a "$db.<table>[op]:<var>" entry of a change block needs of the database layer: the table
// reference read from the key, the checked field values, and the row write. The layer plugs in
// through EvalData: `db` points at the object implementing this interface, `dbtables` holds its
// table definitions, and lazy["db"] its field read for "$db..." words of equations. Its own
// expressions go through valcalculator(conf, var, text, data.datastruct, procstackset, data.lazy).
// Failures end the run with the layer's own codes.
class DbLayer {
public:
    struct TableRef {
        Value table;       // table name; empty text or null: the key names no table
        std::string oper;  // "INSERT", "INSERT-NOT-EXIST", "INSERT-UPDATE", "UPDATE", "UPDATE-UNSAFE"
        Value condition;   // empty text, or the evaluated condition of "UPDATE-UNSAFE"
        std::string id;    // store entry that receives the written row's id (may be empty)
    };
    struct Fields {
        Value primary;      // primary-key column name, or null
        Value primarytype;  // its type word, or null
        Value fields;       // map column name -> value, in write order
    };

    virtual ~DbLayer() = default;
    virtual TableRef getdbtable(const std::string& conf, const std::string& key, const EvalData& data) = 0;
    virtual Fields getdbfields(const std::string& conf, const Value& table, const Value& stfields,
                               const EvalData& data) = 0;
    // Writes one row (with `testsql` only shows the statement) and returns its id.
    virtual Value putdb(const Value& table, const std::string& oper, const Value& condition,
                        const Value& fields, const Value& primary, const Value& primarytype,
                        bool testsql) = 0;
};

// The evaluation data of change blocks and value templates. The database source is the pair
// (lazy["db"], dbtables): equations read rows through the lazy source, and while `dbtables` is not
// null "$db." entries of change blocks are row writes through `db`, which must then be set.
struct EvalData {
    Value datastruct = Value::map();  // name -> data read by "$name" words; assignments change it
    LazySources lazy;                 // names whose data is computed when an equation reads them
    Value dbtables;                   // table definitions (table -> field -> type text), or null
    DbLayer* db = nullptr;
};

// Executes the change block `filec`: a list runs its blocks in order; a map runs its entries in
// order. Keys "?<path>" with a map or list repeat it for every key of the collection the path names
// (an empty one ends the current block), "$db." keys write rows while table definitions are
// present, "_" keys group a nested block, and every other entry is a value template kept in the
// store under its key and, for a "$" key, assigned into the data when its root is in `elechange`
// (a list of texts). `conf` names the block in messages and grows with the nesting.
void execchange(const std::string& conf, const Value& filec, const EvalData& data, const Value& elechange,
                bool testsql = false);

// An iteration: the store variable and the keys (map keys in order, or list positions) it takes.
struct Iteration {
    std::string variable;
    List keys;
};

// Resolves "?<entry>.<part>...<part>[var]": walks from the data entry through map keys and through
// "[@name]" parts, whose store entry `name` holds the key or position to take, to the collection
// whose keys the last part's variable takes. A path without parts after the entry gives no
// iteration (empty variable and keys). Failures end the run with code 10.
Iteration forequation(const std::string& conf, const std::string& operation, const Value& datastruct);

}  // namespace veltrosan::rules
