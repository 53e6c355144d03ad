/*
 * Tests `rules::atribute`, which applies one change, given as a "$root.part.part" path and a
 * value, to a data map. Only roots named in a second list may be changed, and `[name]` parts are
 * looked up in the equation store. Before each test the fixture rebuilds the data map and that
 * root list, and puts fresh store entries. `change()` turns a failexit into a thrown `Failure` and
 * captures stdout. `expect_ok` and `expect_refused` then check the printed warnings, or the
 * refusal's code 8 and exact detail. The changes within each test build on one another, so the
 * order of the calls matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "console/printplus.hpp"
#include "rules/equation.hpp"
#include "support/failexit.hpp"

using veltrosan::Value;
namespace rules = veltrosan::rules;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::Failure;
using veltrosan::testing::ThrowOnFailexit;

namespace {

// Every refusal detail for command "C" begins with this text, followed by the path and the reason.
const std::string kCmd = "Error, Change command C.";

class Atribute : public ::testing::Test {
protected:
    // The data mixes every kind of level a path can meet: a map, a list of uuid maps, an empty
    // list, a map of maps, a null and a list of plain numbers.
    void SetUp() override {
        veltrosan::printplus(1);
        base_ = Value::map({
            {"call",
             Value::map({{"language", "en"}, {"n", 3}, {"nested", Value::list({Value::list({1, 2})})}})},
            {"dialog", Value::list({Value::map({{"uuid", "u0"}, {"text", "a"}}),
                                    Value::map({{"uuid", "u1"}, {"text", "b"}})})},
            {"tags", Value::list()},
            {"speaker", Value::map({{"ana", Value::map({{"tag", 1}})}, {"bob", Value::map({{"tag", 2}})}})},
            {"nul", Value()},
            {"plain", Value::list({1, 2, 3})},
        });
        // Names the roots a path may start with; "new" and "absent" are listed but absent from the
        // data, and "other" is not listed, so "$other..." is refused.
        listal_ = Value::list({"call", "dialog", "tags", "speaker", "new", "nul", "plain", "absent", ""});
        // The store entries are what `[name]` parts resolve to. "my" maps a root name to another
        // store name, so `[my]` under "speaker" gives "bob", and under "dialog" gives 1. "pos" is
        // a float position, "yes" and "no" are booleans, and "listkey" is a list that no map can
        // use as a key.
        rules::putequation(Value::map({{"myspeaker", "bob"},
                                       {"mydialog", 1},
                                       {"my", Value::map({{"speaker", "myspeaker"}, {"dialog", "mydialog"}})},
                                       {"pos", 1.0},
                                       {"yes", true},
                                       {"no", false},
                                       {"listkey", Value::list({1})}}),
                           true);
    }

    // Runs one change; returns what it printed and the failure, if it was refused.
    std::pair<std::string, std::optional<Failure>> change(const std::string& var, const Value& val) {
        // Without the hook a failexit would end the test process; with it the refusal arrives as a
        // `Failure` to catch.
        ThrowOnFailexit hook;
        CaptureStdout out;
        std::optional<Failure> failure;
        try {
            rules::atribute("C", base_, listal_, var, val);
        } catch (const Failure& f) {
            // The failure is copied out of the handler so that it outlives the catch block, which
            // must finish before the hook and the capture are destroyed.
            failure = f;
        }
        // Flushed before the captured text is read, so that warnings still buffered by the console
        // are included.
        veltrosan::console_flush();
        return {out.text(), failure};
    }

    void expect_ok(const std::string& var, const Value& val, const std::string& printed = "") {
        auto [text, failure] = change(var, val);
        // On a wrong refusal, its detail is printed to show what `atribute` objected to.
        EXPECT_FALSE(failure) << var << ": " << (failure ? failure->detail : "");
        EXPECT_EQ(text, printed) << var;
    }

    void expect_refused(const std::string& var, const Value& val, const std::string& detail) {
        auto [text, failure] = change(var, val);
        ASSERT_TRUE(failure) << var;
        // Code 8 is the only exit code these tests accept from a refused change.
        EXPECT_EQ(failure->code, 8) << var;
        EXPECT_EQ(failure->detail, detail) << var;
    }

    Value base_;
    Value listal_;
};

}  // namespace

// A path that does not start with "$" is ignored, even one whose root is not listed, so the whole
// data map must print as before.
TEST_F(Atribute, PathWithoutDollarChangesNothing) {
    const std::string before = base_.repr();
    expect_ok("call.language", "de");
    expect_ok("other.x", Value());
    EXPECT_EQ(base_.repr(), before);
}

// A bare root sets, replaces or removes the top-level key. A new key goes to the end of the key
// order, and removing an absent key only warns.
TEST_F(Atribute, RootAloneSetsReplacesAndRemoves) {
    expect_ok("$new", 5);
    expect_ok("$call", "x");
    EXPECT_EQ(base_.as_map().keys(),
              (std::vector<std::string>{"call", "dialog", "tags", "speaker", "nul", "plain", "new"}));
    EXPECT_EQ(base_.at("call"), Value("x"));
    expect_ok("$nul", Value());
    EXPECT_FALSE(base_.contains("nul"));
    expect_ok("$absent", Value(), "Warning, Change command C.$absent has unexistent absent element!\n");
}

// The root check happens before any deeper part is looked at, and its message names just the
// command and the root, as in "C.other".
TEST_F(Atribute, RootMustBeListed) {
    expect_refused("$other.x..y", 1, "Error, C.other can not be modified!");
    expect_refused("$^call.x", 1, "Error, C.^call can not be modified!");
}

// "^" on a missing map key creates a map there and "^^" creates a list. Without a marker, a
// missing middle key is refused.
TEST_F(Atribute, MapLevelsAndCreationMarkers) {
    expect_refused("$call.missing.x", 1, kCmd + "$call.missing.x has unrecognized missing element!");
    expect_ok("$call.^^items.[]", "v");
    EXPECT_EQ(base_.at("call").at("items"), Value::list({"v"}));
    expect_ok("$call.^obj.k", 1);
    EXPECT_EQ(base_.at("call").at("obj"), Value::map({{"k", 1}}));
    // An existing key is walked into; a marker on the last part only loses its mark.
    expect_ok("$call.^obj.^k", 2);
    EXPECT_EQ(base_.at("call").at("obj"), Value::map({{"k", 2}}));
    // A marked key that already exists is replaced in its place, so the key order stays language,
    // n, nested, items, obj.
    expect_ok("$call.^language", "de");
    EXPECT_EQ(base_.at("call").as_map().keys(),
              (std::vector<std::string>{"language", "n", "nested", "items", "obj"}));
    EXPECT_EQ(base_.at("call").at("language"), Value("de"));
}

// At the top the kind counts: 3 to 3.0 is a change and 3.0 to 3.0 is not. Inside a list it does
// not: [[1.0, 2]] equals the stored [[1, 2]], so a warning is printed.
TEST_F(Atribute, ReplacingComparesKindAndValue) {
    expect_ok("$call.n", 3.0);
    EXPECT_TRUE(base_.at("call").at("n").is_float());
    expect_ok("$call.n", 3.0, "Warning, Change command C.$call.n makes no change!\n");
    expect_ok("$call.n", 3);
    EXPECT_TRUE(base_.at("call").at("n").is_int());
    expect_ok("$call.n", 3, "Warning, Change command C.$call.n makes no change!\n");
    expect_ok("$call.nested", Value::list({Value::list({1.0, 2})}),
              "Warning, Change command C.$call.nested makes no change!\n");
    expect_ok("$call.gone", Value(), "Warning, Change command C.$call.gone has unexistent gone element!\n");
    expect_ok("$call.language", Value());
    EXPECT_EQ(base_.at("call").as_map().keys(), (std::vector<std::string>{"n", "nested"}));
}

// Positions inside a list may be negative (-1 is the last), written as "1e0", or taken from the
// store, as `[pos]` holding 1.0 shows. New keys are appended to the reached map.
TEST_F(Atribute, InnerListLevels) {
    expect_ok("$dialog.1.text", "B");
    expect_ok("$dialog.-1.uuid", "U");
    expect_ok("$dialog.1e0.n", 1);
    expect_ok("$dialog.[pos].m", 2);
    EXPECT_EQ(base_.at("dialog")[1], Value::map({{"uuid", "U"}, {"text", "B"}, {"n", 1}, {"m", 2}}));
    expect_ok("$call.nested.0.1", 5);
    EXPECT_EQ(base_.at("call").at("nested"), Value::list({Value::list({1, 5})}));
    // At an inner list level a bad position is reported as False for text, but as itself for an
    // out-of-range number: with two items, 2 and -3 both fail.
    expect_refused("$dialog.x.text", 1, kCmd + "$dialog.x.text has unrecognized False element!");
    expect_refused("$dialog.2.text", 1, kCmd + "$dialog.2.text has unrecognized 2 element!");
    expect_refused("$dialog.-3.text", 1, kCmd + "$dialog.-3.text has unrecognized -3 element!");
}

// At the last level a null removes by position: [1, 9, 3] with -1 removed gives [1, 9]. "[]"
// appends, even a null.
TEST_F(Atribute, LastListLevel) {
    expect_ok("$plain.1e0", 9);
    expect_ok("$plain.0", 1);  // by position: no comparison, no warning
    expect_ok("$plain.-1", Value());
    EXPECT_EQ(base_.at("plain"), Value::list({1, 9}));
    expect_ok("$plain.[]", Value());
    EXPECT_EQ(base_.at("plain"), Value::list({1, 9, Value()}));
    // At the last level a text position is reported as written ("x"), unlike an inner level, which
    // reports False.
    expect_refused("$plain.x", 1, kCmd + "$plain.x has unrecognized x element!");
    expect_refused("$plain.3", 1, kCmd + "$plain.3 has unrecognized 3 element!");
    expect_ok("$tags.[]", "t");
    expect_ok("$tags.^^[]", Value());
    EXPECT_EQ(base_.at("tags"), Value::list({"t", Value()}));
}

// "dialog" holds uuid maps, so a write there must be a map with a "uuid" key. On append, a
// "genuuid4" uuid is replaced by a fresh version 4 identifier, different for each append.
TEST_F(Atribute, UuidListsAndIdentifiers) {
    expect_refused("$dialog.[]", "text", kCmd + "$dialog.[] requires UUID Struct!");
    expect_refused("$dialog.0", Value::map({{"text", "x"}}), kCmd + "$dialog.0 requires UUID Struct!");
    Value first = Value::map({{"uuid", "genuuid4"}, {"text", "c"}});
    Value second = Value::map({{"uuid", "genuuid4"}, {"text", "d"}});
    expect_ok("$dialog.[]", first);
    expect_ok("$dialog.[]", second);
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string id1 = base_.at("dialog")[2].at("uuid").as_text();
    const std::string id2 = base_.at("dialog")[3].at("uuid").as_text();
    EXPECT_TRUE(std::regex_match(id1, v4)) << id1;
    EXPECT_TRUE(std::regex_match(id2, v4)) << id2;
    EXPECT_NE(id1, id2);
    // The value itself is stored, with its new identifier.
    EXPECT_TRUE(base_.at("dialog")[2].same(first));

    // Replacing by position keeps the stored uuid "u1" and drops the given "copy". Removing by
    // position shrinks the four items to three.
    expect_ok("$dialog.1", Value::map({{"uuid", "copy"}, {"text", "b2"}}));
    EXPECT_EQ(base_.at("dialog")[1], Value::map({{"uuid", "u1"}, {"text", "b2"}}));
    expect_ok("$dialog.0", Value());
    EXPECT_EQ(base_.at("dialog").size(), 3u);
}

// A null level ends the walk with nothing changed and nothing printed. A text or number level with
// parts left after it is refused.
TEST_F(Atribute, NullAndScalarLevels) {
    const std::string before = base_.repr();
    expect_ok("$nul.x.y", 1);
    EXPECT_EQ(base_.repr(), before);
    expect_refused("$call.language.x", 1, kCmd + "$call.language.x has too many elements!");
    expect_refused("$call.n.x.y", 1, kCmd + "$call.n.x.y has too many elements!");
}

// The text around the brackets is ignored: "x[myspeaker]y" still selects "bob", whose "tag" is
// then removed.
TEST_F(Atribute, StoreIndexParts) {
    expect_ok("$speaker.[my].tag", 5);
    expect_ok("$speaker.x[myspeaker]y.tag", Value(), "");
    EXPECT_EQ(base_.at("speaker").at("bob"), Value::map());
    // The index part keeps "dialog" as the name that selects the store entry of the map.
    expect_ok("$dialog.[my].text", "via my");
    EXPECT_EQ(base_.at("dialog")[1].at("text"), Value("via my"));
    // A store name that is missing, or a "my" entry without the root's name, is refused with its
    // own message form, which contains no "Change command".
    expect_refused("$dialog.[nosuch].text", 1, "Error, C.$dialog.[nosuch].text [nosuch] is inexistent!");
    expect_refused("$call.[my]", 1, "Error, C.$call.[my] [my] is inexistent!");
    expect_refused("$call.^[nosuch].x", 1, "Error, C.$call.^[nosuch].x [nosuch] is inexistent!");
}

// At the last level a false position is shown by its store name, `[no]`; at an inner level it is
// shown as False.
TEST_F(Atribute, BooleanStoreKeysAtListLevels) {
    // true is position 1; false is the "no position" answer, never position 0.
    expect_ok("$plain.[yes]", 7);
    expect_ok("$dialog.[yes].text", "B");
    EXPECT_EQ(base_.at("plain"), Value::list({1, 7, 3}));
    EXPECT_EQ(base_.at("dialog")[1].at("text"), Value("B"));
    expect_refused("$plain.[no]", 7, kCmd + "$plain.[no] has unrecognized [no] element!");
    expect_refused("$dialog.[no].text", "B", kCmd + "$dialog.[no].text has unrecognized False element!");
    EXPECT_EQ(base_.at("plain"), Value::list({1, 7, 3}));
}

// An empty part, from "..", a trailing dot or a bare "$", is refused, and the message shows the
// empty name between two spaces.
TEST_F(Atribute, UndefinedCasesEndWithCodeEight) {
    expect_refused("$call..x", 1, kCmd + "$call..x has unrecognized  element!");
    expect_refused("$call.", 1, kCmd + "$call. has unrecognized  element!");
    expect_refused("$", 1, kCmd + "$ has unrecognized  element!");
    // A list value cannot be a map key. Setting under it is refused and shows the value [1]; at
    // the last list level the message shows `[listkey]`, and at an inner level it shows None.
    expect_refused("$speaker.[listkey]", 1, kCmd + "$speaker.[listkey] has unrecognized [1] element!");
    // Removing under a key no map can hold only warns, as for any other absent key.
    expect_ok("$speaker.[listkey]", Value(),
              "Warning, Change command C.$speaker.[listkey] has unexistent [listkey] element!\n");
    expect_ok("$speaker.[pos]", Value(),
              "Warning, Change command C.$speaker.[pos] has unexistent [pos] element!\n");
    expect_refused("$speaker.[listkey].x", 1, kCmd + "$speaker.[listkey].x has unrecognized [1] element!");
    expect_refused("$plain.[listkey]", 1, kCmd + "$plain.[listkey] has unrecognized [listkey] element!");
    expect_refused("$dialog.[listkey].text", 1,
                   kCmd + "$dialog.[listkey].text has unrecognized None element!");
    // The uuid rule applies to the plain number list too: writing a map there is refused with the
    // same message.
    expect_refused("$plain.0", Value::map({{"uuid", "copy"}}), kCmd + "$plain.0 requires UUID Struct!");
}

TEST_F(Atribute, ContainerIsNeverPutInsideItself) {
    // These copies share their containers with `base_`, as the later `same()` checks through
    // `call` show, so `tags` appended to "tags" really is that list appended to itself.
    const Value tags = base_.at("tags");
    const Value call = base_.at("call");
    const Value wrapped = Value::map({{"inner", Value::list({call})}});
    const struct {
        const char* var;
        Value val;
    } cycles[] = {
        {"$tags.[]", tags},              // a list appended to itself
        {"$call.self", call},            // a map stored under its own key
        {"$plain.0", base_},             // the whole data map into one of its lists
        {"$call.nested.0.[]", wrapped},  // reached through a value that holds an outer level
        {"$call.nested.0", wrapped},     // written by position
    };
    for (const auto& c : cycles) {
        // Taken afresh for each case, so that a refusal can be shown to have left "call" and
        // "tags" untouched.
        const std::string before = base_.at("call").repr() + base_.at("tags").repr();
        expect_refused(c.var, c.val, kCmd + c.var + " would put a structure inside itself!");
        EXPECT_EQ(base_.at("call").repr() + base_.at("tags").repr(), before) << c.var;
    }
    // The same container stored beside itself is no cycle.
    expect_ok("$call.again", call.at("nested"));
    EXPECT_TRUE(call.at("again").same(call.at("nested")));
    expect_ok("$tags.[]", call);
    EXPECT_TRUE(base_.at("tags")[0].same(call));
}
