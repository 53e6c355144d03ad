// Table references and field values of change-block writes: what getdbtable and getdbfields make of
// a key and a field map, and the code-14 refusals. None of this needs a database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbproc.hpp"
#include "db/vector.hpp"
#include "rules/equation.hpp"
#include "support/failexit.hpp"
#include "vector_server_helpers.hpp"

using veltrosan::Value;
using veltrosan::db::FieldValues;
using veltrosan::db::getdbfields;
using veltrosan::db::getdbtable;
using veltrosan::db::JsonParam;
using veltrosan::db::Param;
using veltrosan::db::Statement;
using veltrosan::db::TableReference;
using veltrosan::testing::failure_of;
namespace rules = veltrosan::rules;

namespace {

// A condition as a reader checks it: its text with "%s" for each parameter, then the parameters.
std::string shown(const Statement& st) {
    // Parameter pieces become %s and the bound values follow as a list, for example "uuid=%s
    // ['abc-1']".
    std::string text;
    for (const auto& piece : st.pieces()) {
        text += piece.kind == Statement::Piece::Kind::Parameter ? "%s" : piece.text;
    }
    Value params = Value::list();
    // std::get throws bad_variant_access for a JsonParam, so this is only for conditions, whose
    // parameters are plain values.
    for (const Param& p : st.params()) params.push_back(std::get<Value>(p));
    return text + " " + params.repr();
}

std::string shown(const Param& p) {
    // The "json " prefix tells a JSON-wrapped value apart from a plain one of the same repr.
    if (const auto* json = std::get_if<JsonParam>(&p)) return "json " + json->value.repr();
    return std::get<Value>(p).repr();
}

class DbRules : public ::testing::Test {
protected:
    void SetUp() override {
        // getdbtable and getdbfields write evaluated templates into the equation store, so each
        // test starts from an empty one.
        rules::putequation(Value::map(), true);
        // Expressions in a table reference cannot hold ".", so they read top-level entries.
        data_.datastruct = Value::map(
            {{"uuid", "abc-1"},
             {"customer", "O'Brien\"; drop table calls; --"},
             {"flag", true},
             {"n", 5},
             {"call", Value::map({{"uuid", "abc-1"}, {"none", Value()}, {"doc", Value::map({{"a", 1}})}})}});
        // Type words of the table definition; "int|primary" marks the primary key, and vector3 and
        // vector0 give the vector dimension.
        data_.dbtables = Value::map({{"calls", Value::map({{"id", "int|primary"},
                                                           {"uuid", "uuid"},
                                                           {"state", "str"},
                                                           {"score", "float"},
                                                           {"n", "int"},
                                                           {"doc", "json"},
                                                           {"emb", "vector3"},
                                                           {"flat", "vector0"},
                                                           {"day", "date"},
                                                           {"made", "auto"},
                                                           {"note", "text"}})}});
    }

    std::string outcome_of_table(const std::string& key) {
        TableReference ref;
        // The source name is "CB." plus the key, which is why refusals begin with CB.$db....
        if (auto f = failure_of([&] { ref = getdbtable("CB." + key, key, data_); })) {
            return "fail " + std::to_string(f->code) + ": " + f->detail;
        }
        // An empty condition prints as an empty text and " []", hence the double blank in the
        // expected strings.
        return ref.table + " | " + ref.oper + " | " + shown(ref.condition) + " | " + ref.id;
    }

    // "name=value ..." of the prepared fields, or the refusal.
    std::string outcome_of_fields(const Value& stfields, const std::string& table = "calls") {
        FieldValues f;
        // The source name passed here is the prefix every field refusal carries.
        if (auto failure = failure_of([&] { f = getdbfields("CB.$db.calls[]", table, stfields, data_); })) {
            return "fail " + std::to_string(failure->code) + ": " + failure->detail;
        }
        std::string out;
        // Fields are listed in the order getdbfields kept them, which the ordering cases check.
        for (const auto& [name, value] : f.fields)
            out += (out.empty() ? "" : " ") + name + "=" + shown(value);
        return out;
    }

    rules::EvalData data_;
};

TEST_F(DbRules, TableReferences) {
    // The bracket picks the operation: [] INSERT, [+] INSERT-NOT-EXIST, [*] INSERT-UPDATE, [=]
    // UPDATE and UNSAFE: UPDATE-UNSAFE with its text as condition; the first part after a colon is
    // the id, later parts and text after the bracket are dropped, and $db.ca[=]lls still names
    // calls.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$db.calls[]", "calls | INSERT |  [] | "},
        {"$db.calls[+]:callid", "calls | INSERT-NOT-EXIST |  [] | callid"},
        {"$db.calls[*]:callid", "calls | INSERT-UPDATE |  [] | callid"},
        {"$db.calls[=]", "calls | UPDATE |  [] | "},
        {"$db.calls[=]:a:b", "calls | UPDATE |  [] | a"},
        {"$db.calls[=]:a:b:c", "calls | UPDATE |  [] | a"},
        {"$db.calls[].rest", "calls | INSERT |  [] | "},
        {"$db.ca[=]lls", "calls | UPDATE |  [] | "},
        {"$db.calls[UNSAFE:status='done']:n", "calls | UPDATE-UNSAFE | status='done' [] | n"},
        {"$db.calls[UNSAFE:]", "calls | UPDATE-UNSAFE |  [] | "},
        // Each embedded expression is one parameter; the text around it stays as written.
        {"$db.calls[UNSAFE: uuid={$uuid} ]:n", "calls | UPDATE-UNSAFE | uuid=%s ['abc-1'] | n"},
        {"$db.calls[UNSAFE:n>{2 3 +} AND n<{2 3 +}0]",
         "calls | UPDATE-UNSAFE | n>%s AND n<%s0 ['5', '5'] | "},
        // A whole expression must be a boolean and is written as SQL's own.
        {"$db.calls[UNSAFE:{$flag}]", "calls | UPDATE-UNSAFE | TRUE [] | "},
        {"$db.calls[UNSAFE:{$flag NOT}]", "calls | UPDATE-UNSAFE | FALSE [] | "},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(outcome_of_table(key), expected);
    }
}

TEST_F(DbRules, TableReferenceRefusals) {
    // Wrong prefixes or part counts, unknown tables, bracket contents that are no operation, and a
    // lowercase unsafe are each refused with code 14.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$db.calls", "fail 14: CB.$db.calls with $db.calls without [] for Table"},
        {"$db.a.b.c", "fail 14: CB.$db.a.b.c with unrecognized $db.a.b.c"},
        {"$db", "fail 14: CB.$db with unrecognized $db"},
        {"$dbx.calls[]", "fail 14: CB.$dbx.calls[] with unrecognized $dbx.calls[]"},
        // A "." between the brackets cuts the reference apart.
        {"$db.calls[UNSAFE:x={.v}]",
         "fail 14: CB.$db.calls[UNSAFE:x={.v}] with $db.calls[UNSAFE:x={.v}] "
         "without [] for Table"},
        {"$db.calls[UNSAFE:{.v}={.w}]",
         "fail 14: CB.$db.calls[UNSAFE:{.v}={.w}] with unrecognized "
         "$db.calls[UNSAFE:{.v}={.w}]"},
        {"$db.nosuch[]", "fail 14: CB.$db.nosuch[] with unknown table nosuch"},
        {"$db.calls[-]", "fail 14: CB.$db.calls[-].calls.- not recognized as condition"},
        {"$db.calls[ +]", "fail 14: CB.$db.calls[ +].calls. + not recognized as condition"},
        {"$db.calls[unsafe:x]", "fail 14: CB.$db.calls[unsafe:x].calls.unsafe:x not recognized as condition"},
        // Computed text never becomes SQL: a whole expression that is no boolean is refused.
        {"$db.calls[UNSAFE:{$customer}]",
         "fail 14: CB.$db.calls[UNSAFE:{$customer}] with Wrong condition O'Brien\"; drop table calls; --, "
         "which is not a boolean"},
        {"$db.calls[UNSAFE:{$n}]",
         "fail 14: CB.$db.calls[UNSAFE:{$n}] with Wrong condition 5, which is not a boolean"},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(outcome_of_table(key), expected);
    }
}

TEST_F(DbRules, TableNamesMustBeDefinedPlainIdentifiers) {
    // Table names must be plain identifiers: one with a semicolon and blanks and one beginning
    // with a digit are refused, while mixed case with an underscore and digit passes.
    data_.dbtables = Value::map({{"x; drop table y", Value::map({{"id", "int|primary"}})},
                                 {"9lives", Value::map()},
                                 {"Mixed_Case9", Value::map()}});
    EXPECT_EQ(
        outcome_of_table("$db.x; drop table y[]"),
        "fail 14: CB.$db.x; drop table y[] with table name x; drop table y that is no plain identifier");
    EXPECT_EQ(outcome_of_table("$db.9lives[]"),
              "fail 14: CB.$db.9lives[] with table name 9lives that is no plain identifier");
    EXPECT_EQ(outcome_of_table("$db.Mixed_Case9[]"), "Mixed_Case9 | INSERT |  [] | ");
    // With no table definitions at all, every table is unknown.
    data_.dbtables = Value();
    EXPECT_EQ(outcome_of_table("$db.calls[]"), "fail 14: CB.$db.calls[] with unknown table calls");
}

// The template goes to the store like any value template: filled in, under the key.
TEST_F(DbRules, UnsafeConditionIsStoredUnderTheKey) {
    const std::string key = "$db.calls[UNSAFE:uuid={$uuid}]";
    // The filled template uuid=abc-1 is stored, while the statement itself keeps the value as a
    // parameter.
    ASSERT_EQ(outcome_of_table(key), "calls | UPDATE-UNSAFE | uuid=%s ['abc-1'] | ");
    EXPECT_EQ(rules::equation().at(key), Value("uuid=abc-1"));
    // Only this operation evaluates anything.
    rules::putequation(Value::map(), true);
    // A plain UPDATE has no condition template, so nothing is stored under its key.
    ASSERT_EQ(outcome_of_table("$db.calls[=]"), "calls | UPDATE |  [] | ");
    EXPECT_FALSE(rules::equation().contains("$db.calls[=]"));
}

TEST_F(DbRules, FieldValuesByType) {
    struct Case {
        const char* label;
        Value stfields;
        const char* expected;
    };
    const Case cases[] = {
        {"order of first naming, null expressions skipped, blank texts empty",
         Value::map({{"state", "{$call.uuid}"}, {"note", Value()}, {"n", "{2 3 +}"}, {"uuid", "  "}}),
         "state='abc-1' n=5 uuid=''"},
        {"int takes a boolean, float keeps an integer", Value::map({{"n", true}, {"score", 3}}),
         "n=True score=3"},
        {"str writes numbers and booleans as text", Value::map({{"state", 2.5}, {"note", "x"}}),
         "state='2.5' note='x'"},
        {"str of true", Value::map({{"state", true}}), "state='True'"},
        {"str of a small float", Value::map({{"state", 0.00001}}), "state='1e-05'"},
        {"str of an integer", Value::map({{"state", 10}}), "state='10'"},
        {"json wraps a map", Value::map({{"doc", "{$call.doc}"}}), "doc=json {'a': 1}"},
        {"auto is always left out", Value::map({{"made", 5}}), "made=None"},
        {"other words take anything, null included", Value::map({{"note", "{$call.none}"}}), "note=None"},
        {"uuid and date take texts unexamined", Value::map({{"uuid", "not a uuid"}, {"day", "yesterday"}}),
         "uuid='not a uuid' day='yesterday'"},
        {"a vector list of floats passes", Value::map({{"emb", "{$call.v}"}}), "emb=[1.0, 2.0, 3.0]"},
        {"vector0 takes the empty list", Value::map({{"flat", "{$call.empty}"}}), "flat=[]"},
        {"a nested map adds its fields",
         Value::map({{"state", "a"}, {"more", Value::map({{"n", 1}, {"state", "b"}, {"score", 2.5}})}}),
         "state='b' n=1 score=2.5"},
        {"a name met again keeps its first place",
         Value::list({Value::map({{"n", 1}, {"state", "a"}}), Value::map({{"n", 2}})}), "n=2 state='a'"},
    };
    // The vector cases read these lists through {$call.v} and {$call.empty}.
    data_.datastruct.at("call").as_map().set("v", Value::list({1.0, 2.0, 3.0}));
    data_.datastruct.at("call").as_map().set("empty", Value::list());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome_of_fields(c.stfields), c.expected);
    }
}

TEST_F(DbRules, FieldValueRefusals) {
    struct Case {
        const char* label;
        Value stfields;
        const char* expected;
    };
    const Case cases[] = {
        {"uuid wants a text", Value::map({{"uuid", 5}}),
         "fail 14: CB.$db.calls[] Field uuid should be str and got 5"},
        {"date wants a text", Value::map({{"day", 1.5}}),
         "fail 14: CB.$db.calls[] Field day should be str and got 1.5"},
        {"int wants an integer", Value::map({{"n", 2.5}}),
         "fail 14: CB.$db.calls[] Field n should be int and got 2.5"},
        {"int refuses a number text", Value::map({{"n", "7"}}),
         "fail 14: CB.$db.calls[] Field n should be int and got 7"},
        {"float wants a number", Value::map({{"score", "x"}}),
         "fail 14: CB.$db.calls[] Field score should be numeric and got x"},
        {"str refuses a map", Value::map({{"state", "{$call.doc}"}}),
         "fail 14: CB.$db.calls[] Field state should be str and got {'a': 1}"},
        {"str refuses null", Value::map({{"state", "{$call.none}"}}),
         "fail 14: CB.$db.calls[] Field state should be str and got None"},
        {"json refuses a text", Value::map({{"doc", "[1]"}}),
         "fail 14: CB.$db.calls[] Field doc should be json and got [1]"},
        {"vector wants a text or list", Value::map({{"emb", 5}}),
         "fail 14: Field emb should be str or vector and got 5"},
        {"vector list of the wrong length", Value::map({{"emb", "{$call.v2}"}}),
         "fail 14: Field emb must have 3 dimensions and got 2"},
        {"vector list holding an integer", Value::map({{"emb", "{$call.v3}"}}),
         "fail 14: Field emb must have float values and got int"},
        {"vector0 refuses a longer list", Value::map({{"flat", "{$call.v2}"}}),
         "fail 14: Field flat must have 0 dimensions and got 2"},
        {"unknown field, after valid ones", Value::map({{"n", 1}, {"nosuch", 2}}),
         "fail 14: CB.$db.calls[] with unknown field nosuch in calls"},
        {"a list of expressions writes the empty name", Value::list({"a", "b"}),
         "fail 14: CB.$db.calls[] with unknown field  in calls"},
    };
    // v2 has the wrong length for vector3, and v3 holds the integer 2 among floats.
    data_.datastruct.at("call").as_map().set("v2", Value::list({1.0, 2.0}));
    data_.datastruct.at("call").as_map().set("v3", Value::list({1.0, 2, 3.0}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome_of_fields(c.stfields), c.expected);
    }
}

TEST_F(DbRules, VectorTypesNeedADimension) {
    for (const char* word : {"vector", "vectorx", "vector1.5", "vectors"}) {
        SCOPED_TRACE(word);
        // Each word is a vector type with no readable dimension, set on the emb field before the
        // value is examined.
        data_.dbtables.at("calls").as_map().set("emb", word);
        // Whatever the value: the type is refused first.
        EXPECT_EQ(outcome_of_fields(Value::map({{"emb", 5}})),
                  std::string("fail 14: Vector Field ") + word + " must specify the dimension");
    }
}

// Every expression is evaluated, and stored, before the first check.
TEST_F(DbRules, ChecksRunAfterEveryExpressionIsEvaluated) {
    // nosuch comes first in the map, yet n and state are still evaluated and stored before the
    // refusal.
    EXPECT_EQ(outcome_of_fields(Value::map({{"nosuch", 1}, {"n", "{2 3 +}"}, {"state", "x"}})),
              "fail 14: CB.$db.calls[] with unknown field nosuch in calls");
    EXPECT_EQ(rules::equation().at("n"), Value(5));
    EXPECT_EQ(rules::equation().at("state"), Value("x"));
    // An expression reads an earlier one through the store.
    EXPECT_EQ(outcome_of_fields(Value::map({{"n", "{2 3 +}"}, {"state", "n is {.n}"}})),
              "n=5 state='n is 5'");
}

TEST_F(DbRules, PrimaryKey) {
    struct Case {
        const char* label;
        Value definition;
        const char* expected;  // primary:type
    };
    // Each definition is checked for which field is taken as primary key and what type it has; an
    // exact "|primary" second part is required.
    const Case cases[] = {
        {"none marked", Value::map({{"a", "int"}, {"b", "str"}}), "None:None"},
        {"the later of two", Value::map({{"a", "int|primary"}, {"b", "str|primary"}}), "b:str"},
        {"a third part is ignored", Value::map({{"a", "uuid|primary|x"}}), "a:uuid"},
        {"blanks around the bar count", Value::map({{"a", "int | primary"}}), "None:None"},
        {"a type that is no text marks nothing", Value::map({{"a", "int|primary"}, {"b", 5}}), "a:int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The table definitions are replaced by a single table t holding this case's definition.
        data_.dbtables = Value::map({{"t", c.definition}});
        FieldValues f;
        // An empty field map still yields the primary key from the definition alone.
        ASSERT_FALSE(failure_of([&] { f = getdbfields("CB", "t", Value::map(), data_); }));
        EXPECT_EQ((f.primary ? *f.primary : "None") + ":" + (f.primarytype ? *f.primarytype : "None"),
                  c.expected);
    }
}

TEST_F(DbRules, FieldNamesMustBePlainIdentifiersWithTextTypes) {
    // Refusals for a field name with a blank and for a type that is a number rather than a text.
    data_.dbtables = Value::map({{"t", Value::map({{"id", "int|primary"}, {"a b", "str"}, {"c", 5}})}});
    EXPECT_EQ(outcome_of_fields(Value::map({{"a b", "x"}}), "t"),
              "fail 14: CB.$db.calls[] with field name a b that is no plain identifier in t");
    EXPECT_EQ(outcome_of_fields(Value::map({{"c", "x"}}), "t"),
              "fail 14: CB.$db.calls[] Field c has the type 5, which is no type text");
    // The primary-key column goes into every keyed statement, whichever fields are written.
    data_.dbtables = Value::map({{"t", Value::map({{"my id", "int|primary"}, {"a", "str"}})}});
    EXPECT_EQ(outcome_of_fields(Value::map({{"a", "x"}}), "t"),
              "fail 14: CB.$db.calls[] with field name my id that is no plain identifier in t");
}

// A vector field given a text takes the embedding of the type of that name, whatever its length.
TEST_F(DbRules, VectorTextIsEmbedded) {
    // The loopback server answers every request with the same two-value embedding.
    veltrosan::testing::LoopbackServer server(
        veltrosan::testing::answer(200, R"({"embeddings": [[0.25, -0.5]]})"));
    // Both vector types point at the loopback server, so each text field asks it for an embedding.
    veltrosan::db::setvector(
        "cfg",
        Value::map(
            {{"vector3", Value::map({{"mode", "ollama"}, {"model", "m"}, {"base_url", server.url()}})},
             {"vector0", Value::map({{"mode", "ollama"}, {"model", "m"}, {"base_url", server.url()}})}}));
    EXPECT_EQ(outcome_of_fields(Value::map({{"emb", "hello"}, {"flat", "there"}})),
              "emb=[0.25, -0.5] flat=[0.25, -0.5]");
    // One request per text field, and the first carries "hello" as a JSON string.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[0].body.find("\"hello\""), std::string::npos);
}

}  // namespace
