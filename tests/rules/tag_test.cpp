/*
 * Exercises the tagging rules through the console-capturing helper. eqcalculate evaluates one
 * block of named equations against a call record in a call, speaker or turn context. eqcheck
 * judges a block before any record exists and must refuse exactly what evaluation refuses.
 * tagcalculate walks a tag file over the call, each speaker and each turn, and writes tag lists
 * into the records. Records come from call_record or long_call and are Value handles, so a test
 * can keep a handle to a nested map and read the tags written through it. Many tests pin the
 * captured console text exactly, so output format and verbosity matter.
 */
#include "rules/tag.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "rules/equation.hpp"
#include "rules/tag_helpers.hpp"
#include "support/cputime.hpp"
#include "support/process.hpp"

using veltrosan::List;
using veltrosan::Value;
namespace rules = veltrosan::rules;
using veltrosan::testing::run_captured;

namespace {

// Builds one dialog entry. Its uuid is "u-" plus the text, and its duration is end minus start, so
// turn("A", 35.5, 60.0, ...) lasts 24.5.
Value turn(const char* speaker, double start, double end, const char* language, int words, const char* text) {
    return Value::map({{"uuid", std::string("u-") + text},
                       {"channel", 0},
                       {"start", start},
                       {"end", end},
                       {"duration", end - start},
                       {"language", language},
                       {"speaker", speaker},
                       {"wordnumber", words},
                       {"text", text}});
}

// A call record shaped like the pipeline's: speakers A, B, A, A in the dialog.
Value call_record() {
    // The totals agree with the dialog. A's turns last 20 + 24.5 + 15.5 = 60 seconds and hold 15 +
    // 20 + 10 = 45 words, and B's one turn lasts 15.5; tests below derive their expected tags from
    // these numbers.
    return Value::map({
        {"uuid", "c0ffee00-0000-4000-8000-000000000001"},
        {"tool", "brenvoll 0.1.1"},
        {"project", ""},
        {"origin", Value::map({{"filein", "in/L1_ag_cu_20240101.wav"}, {"numchannelsorig", 1}})},
        {"main", Value::map({{"date", "20240101"}, {"line", "L1"}, {"agent", "ag"}, {"customer", "cu"}})},
        {"call", Value::map({{"turns", 4},
                             {"duration", 75.5},
                             {"language", Value::map({{"pt", 70.0}, {"en", 5.5}})},
                             {"mainlanguage", "pt"},
                             {"wordnumber", 60}})},
        {"speaker", Value::map({{"A", Value::map({{"turns", 3}, {"duration", 60.0}, {"wordnumber", 45}})},
                                {"B", Value::map({{"turns", 1}, {"duration", 15.5}, {"wordnumber", 15}})}})},
        {"dialog",
         Value::list({turn("A", 0.0, 20.0, "pt", 15, "bom dia"), turn("B", 20.0, 35.5, "en", 15, "hello"),
                      turn("A", 35.5, 60.0, "pt", 20, "pois"), turn("A", 60.0, 75.5, "pt", 10, "obrigado")})},
    });
}

// A call of `turns` turns among three speakers, shaped like call_record().
Value long_call(std::size_t turns) {
    const Value base = call_record();
    const Value dialog = Value::list();
    const char* speakers[] = {"A", "B", "C"};
    for (std::size_t i = 0; i < turns; ++i) {
        // Every turn lasts one second, starting at its own index, and speakers cycle A, B, C by
        // position, so turn i belongs to speakers[i % 3].
        const auto start = static_cast<double>(i);
        dialog.push_back(turn(speakers[i % 3], start, start + 1.0, "pt", 3, "t"));
    }
    // The new list is filled through a const handle and then replaces base's own dialog, leaving
    // the other records of call_record in place.
    base.as_map().set("dialog", dialog);
    return base;
}

class TagTest : public ::testing::Test {
protected:
    // Verbosity 4 lets the per-tag console lines reach the captured output. TearDown sets 2 after
    // every test, whatever level the test chose.
    void SetUp() override { veltrosan::printplus(4); }
    void TearDown() override { veltrosan::printplus(2); }
};

// ---- eqcalculate ----

struct ContextCase {
    std::string name;
    // Empty means no speaker context.
    std::string speaker;
    // Turn index from zero; -1 means no turn context.
    std::int64_t ndial;
    std::string store;           // the store after an empty block, in its text form (keys in order)
    std::vector<int> dialogspk;  // positions in dialog of the "dialogspk" entries; empty: absent
};

// Lets gtest print the case by its name in failure messages.
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class EqcalculateContext : public TagTest, public ::testing::WithParamInterface<ContextCase> {};

TEST_P(EqcalculateContext, StoreMapAndDialogOfTheSpeaker) {
    const auto& c = GetParam();
    const Value base = call_record();
    // Seeds the store with an unrelated key. No expected store contains it, which shows that
    // eqcalculate starts each block from a fresh store.
    rules::putequation(Value::map({{"left", "from an earlier call"}}), true);

    // An empty block evaluates nothing, so the store left behind holds only the context entries
    // eqcalculate adds.
    run_captured([&] { rules::eqcalculate("TAG_X", base, c.speaker, c.ndial, Value::map()); });
    EXPECT_EQ(rules::equation().str(), c.store);

    // The equations see base's own records and the speaker's very dialog entries.
    const Value block = Value::map({{"call", "$call"}, {"spk", "$dialogspk"}});
    const auto outcome = run_captured([&] { rules::eqcalculate("TAG_X", base, c.speaker, c.ndial, block); });
    // same() checks identity: $call yields base's call map itself, not a copy.
    EXPECT_TRUE(rules::equation().at("call").same(base.at("call")));
    // Without a speaker or turn context there is no $dialogspk, so evaluation stops through
    // failexit with code 9.
    if (c.dialogspk.empty()) {
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->code, 9);
        EXPECT_EQ(outcome.failure->detail, "Error, TAG_X.spk with equation part $dialogspk not recognized!");
        return;
    }
    ASSERT_FALSE(outcome.failure);
    const Value spk = rules::equation().at("spk");
    ASSERT_EQ(spk.size(), c.dialogspk.size());
    for (std::size_t i = 0; i < c.dialogspk.size(); ++i) {
        // Each entry must be the very dialog map at that position, not an equal copy.
        EXPECT_TRUE(spk[i].same(base.at("dialog")[c.dialogspk[i]])) << i;
    }
}

// In the turn case, dialog[3] belongs to A, whose entries sit at positions 0, 2 and 3. So
// mydialogspk is 2, the turn's index among A's entries.
INSTANTIATE_TEST_SUITE_P(
    FourContexts, EqcalculateContext,
    ::testing::Values(
        ContextCase{"call", "", -1, "{}", {}},
        ContextCase{"speaker", "B", -1, "{'myspeaker': 'B', 'my': {'speaker': 'myspeaker'}}", {1}},
        ContextCase{"turn",
                    "",
                    3,
                    "{'mydialog': 3, 'my': {'dialog': 'mydialog', 'speaker': 'myspeaker', 'dialogspk': "
                    "'mydialogspk'}, 'myspeaker': 'A', 'mydialogspk': 2}",
                    {0, 2, 3}},
        // The turn's own speaker replaces the one passed in, keeping its place.
        ContextCase{"combined",
                    "B",
                    3,
                    "{'myspeaker': 'A', 'my': {'speaker': 'myspeaker', 'dialog': 'mydialog', 'dialogspk': "
                    "'mydialogspk'}, 'mydialog': 3, 'mydialogspk': 2}",
                    {0, 2, 3}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TagTest, ContextEntriesLeadIndexesToTheCurrentSpeakerAndTurn) {
    const Value base = call_record();
    // At ndial 2, A's "pois", [my] resolves per context. The dialog index 2 gives "pois". Among
    // A's entries 0, 2 and 3 the turn is index 1, so [my]-1 is entry 0, "bom dia". The speaker key
    // A gives 45 words.
    const Value block = Value::map({{"$text", "$dialog.[my].text"},
                                    {"$previous", "$dialogspk.[my]-1:none.text"},
                                    {"$words", "$speaker.[my].wordnumber"}});
    Value tags;
    run_captured([&] { tags = rules::eqcalculate("TAG_DIALOG", base, "", 2, block); });
    // Tag names are given without their leading $.
    EXPECT_EQ(tags.str(), "['text=pois', 'previous=bom dia', 'words=45']");
}

struct TagValueCase {
    Value result;
    std::string tag;  // empty: no tag
};

TEST_F(TagTest, OnlyTheBooleanTrueGivesABareLabel) {
    // Each value is put under call.probe and read back by $x. true gives the bare name and false
    // gives no tag. Every other value, even 1, "TRUE" or None, gives name=value in the store's
    // text form.
    const std::vector<TagValueCase> cases = {
        {true, "x"}, {1, "x=1"},     {"pt", "x=pt"},     {"", "x="}, {Value(), "x=None"},
        {false, ""}, {1.0, "x=1.0"}, {"TRUE", "x=TRUE"}, {0, "x=0"}, {Value::list({"a"}), "x=['a']"},
    };
    for (const auto& c : cases) {
        Value base = call_record();
        base.at("call").as_map().set("probe", c.result);
        Value tags;
        const auto outcome = run_captured([&] {
            tags = rules::eqcalculate("TAG_CALL", base, "", -1, Value::map({{"$x", "$call.probe"}}));
        });
        if (c.tag.empty()) {
            EXPECT_EQ(tags.size(), 0u);
            // With no tag, only the ndial line is printed.
            EXPECT_EQ(outcome.out, "ndial  -1\n");
        } else {
            // repr() names the case that failed.
            EXPECT_EQ(tags.str(), Value::list({c.tag}).str()) << c.result.repr();
            EXPECT_EQ(outcome.out,
                      "ndial  -1\n            TAG_CALL." + c.tag + " for Speaker=None Dialog=None\n");
        }
    }
}

TEST_F(TagTest, TagLinesNameTheSpeakerArgumentAndTheTurnFromOne) {
    const Value base = call_record();
    const Value block = Value::map({{"$urgent", "TRUE"}});
    struct Case {
        std::string speaker;
        std::int64_t ndial;
        std::string out;
    };
    // The tag line shows the speaker argument as passed, or None when it is empty, and the turn as
    // ndial plus one. At ndial 0 with B, the turn belongs to A, yet the line still reads
    // Speaker=B.
    const std::vector<Case> cases = {
        {"", -1, "ndial  -1\n            TAG_C.urgent for Speaker=None Dialog=None\n"},
        {"B", -1, "ndial  -1\n            TAG_C.urgent for Speaker=B Dialog=None\n"},
        {"", 3, "ndial  3\n            TAG_C.urgent for Speaker=None Dialog=4\n"},
        {"B", 0, "ndial  0\n            TAG_C.urgent for Speaker=B Dialog=1\n"},
    };
    for (const auto& c : cases) {
        const auto outcome =
            run_captured([&] { rules::eqcalculate("TAG_C", base, c.speaker, c.ndial, block); });
        EXPECT_EQ(outcome.out, c.out);
    }
}

TEST_F(TagTest, NdialLineShowsAtVerbosityZero) {
    // At verbosity 0 the ndial line still prints but tag lines do not. The second call shows the
    // same for another block name in a turn context.
    veltrosan::printplus(0);
    const Value base = call_record();
    const auto outcome = run_captured([&] {
        rules::eqcalculate("TAG_CALL", base, "", -1, Value::map({{"$urgent", "TRUE"}}));
        rules::eqcalculate("WHISPER_REDO", base, "A", 2, Value::map({{"$condition", "TRUE"}}));
    });
    EXPECT_EQ(outcome.out, "ndial  -1\nndial  2\n");
}

TEST_F(TagTest, BlockValuesStayInTheStoreAndLaterEquationsReadThem) {
    const Value base = call_record();
    Value tags;
    run_captured([&] {
        // Names without a leading $ are stored values, not tags. "2 3 +" is postfix and gives 5,
        // and ".a 1 -" reads the stored a, giving 4.
        tags = rules::eqcalculate("TAG_CALL", base, "", -1, Value::map({{"a", "2 3 +"}, {"b", ".a 1 -"}}));
    });
    EXPECT_EQ(tags.size(), 0u);
    EXPECT_EQ(rules::equation().str(), "{'a': 5, 'b': 4}");

    run_captured([&] {
        // $five compares 5 with 5 and is true, giving a bare tag. Its result is stored under
        // "$five", so .$five reads it back and $again is true too.
        tags = rules::eqcalculate("TAG_CALL", base, "", -1,
                                  Value::map({{"a", "2 3 +"}, {"$five", ".a 5 =="}, {"$again", ".$five"}}));
    });
    EXPECT_EQ(tags.str(), "['five', 'again']");
}

TEST_F(TagTest, BrokenBlockEndsWithAClearMessage) {
    const Value base = call_record();
    // Every equation must be text and every name non-empty. These faults throw
    // std::invalid_argument instead of going through failexit, so run_captured is not used.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value::map({{"$n", 5}}), "TAG_CALL.$n equation is not a text: 5"},
        {Value::map({{"$n", Value()}}), "TAG_CALL.$n equation is not a text: None"},
        {Value::map({{"$l", Value::list({"1"})}}), "TAG_CALL.$l equation is not a text: ['1']"},
        {Value::map({{"", "1"}}), "TAG_CALL holds an equation without a name"},
    };
    for (const auto& [block, message] : cases) {
        // Swallows whatever evaluation prints before it throws.
        veltrosan::testing::CaptureStdout quiet;
        try {
            rules::eqcalculate("TAG_CALL", base, "", -1, block);
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
        // Judged before any record exists, the block is refused the same way.
        try {
            // eqcheck receives the record's top-level keys and two context flags instead of a
            // record.
            rules::eqcheck("TAG_CALL", base.as_map().keys(), false, false, block);
            ADD_FAILURE() << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Judged before there is a record, a block may read the names eqcalculate gives its context, and
// the values of its earlier equations: a word is refused exactly where evaluating the block refuses
// it, with the same message, and a block that is taken prints nothing.
TEST_F(TagTest, EqcheckKnowsTheNamesOfEachContext) {
    const Value base = call_record();
    const struct {
        std::string speaker;
        std::int64_t ndial;
    } contexts[] = {{"", -1}, {"B", -1}, {"", 3}, {"B", 3}};
    for (const auto& c : contexts) {
        for (const char* word : {"$call", "$dialogspk", "$nothing", ".myspeaker", ".my", ".mydialog",
                                 ".mydialogspk", ".earlier", ".later", ".$t"}) {
            // The word under test sits between a stored value defined before it and one defined
            // after it. The ten words cover both stored values, a tag result, the context names
            // and unknown names.
            const Value block = Value::map({{"earlier", "1"}, {"$t", word}, {"later", "2"}});
            const std::string what = c.speaker + " " + std::to_string(c.ndial) + " " + word;
            const auto evaluated =
                run_captured([&] { rules::eqcalculate("TAG_X", base, c.speaker, c.ndial, block); });
            const auto checked = run_captured([&] {
                // The flags mirror what eqcalculate sees: a non-empty speaker argument and a
                // non-negative turn index.
                rules::eqcheck("TAG_X", base.as_map().keys(), !c.speaker.empty(), c.ndial >= 0, block);
            });
            // Only agreement is required: both runs reject with the same code and detail, or both
            // accept.
            ASSERT_EQ(checked.failure.has_value(), evaluated.failure.has_value()) << what;
            if (checked.failure) {
                EXPECT_EQ(checked.failure->code, evaluated.failure->code) << what;
                EXPECT_EQ(checked.failure->detail, evaluated.failure->detail) << what;
            } else {
                EXPECT_EQ(checked.out, "") << what;
            }
        }
    }
}

TEST_F(TagTest, BrokenTagFileBlockEndsTheRunWithStatus1) {
    const Value base = call_record();
    // dotag must be true for the broken block to be evaluated at all. The non-text $n then throws,
    // and run_guarded turns that into exit status 1.
    const Value config = Value::map({{"TAG_DIALOG", Value::map({{"dotag", true}, {"$n", 5}})}});
    veltrosan::testing::CaptureStdout quiet;
    EXPECT_EQ(veltrosan::run_guarded("brenvoll",
                                     [&] {
                                         rules::tagcalculate(config, base);
                                         return 0;
                                     }),
              1);
}

// ---- tagcalculate ----

TEST_F(TagTest, EmptyTagFileDoesNothing) {
    // A null config and an empty map both leave the record untouched and print nothing, not even
    // the Starting frame.
    for (const Value& config : {Value(), Value::map()}) {
        const Value base = call_record();
        const auto outcome = run_captured([&] { rules::tagcalculate(config, base); });
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(base.at("call").contains("tags"));
    }
}

TEST_F(TagTest, ResetAloneOnlyPrintsTheFrame) {
    const Value base = call_record();
    const Value config = Value::map({{"reset", true}});
    const auto outcome = run_captured([&] { rules::tagcalculate(config, base); });
    EXPECT_EQ(outcome.out, "Starting Tagging..\n..Done\n");
    EXPECT_FALSE(base.at("call").contains("tags"));
    // tagcalculate removes the reset key from the config it was handed, and the test sees this
    // through the shared handle.
    EXPECT_FALSE(config.contains("reset"));
}

TEST_F(TagTest, DotagSwitchesABlockByItsTruth) {
    // dotag is judged by truth. 0, false, the empty text and None are off; 1, true and any
    // non-empty text, even "no", are on.
    const std::vector<std::pair<Value, bool>> cases = {
        {0, false}, {false, false}, {"", false}, {Value(), false}, {1, true}, {true, true}, {"no", true}};
    for (const auto& [dotag, runs] : cases) {
        const Value base = call_record();
        const Value config = Value::map({{"TAG_CALL", Value::map({{"dotag", dotag}, {"$u", "TRUE"}})}});
        run_captured([&] { rules::tagcalculate(config, base); });
        EXPECT_EQ(base.at("call").contains("tags"), runs) << dotag.repr();
        // Whatever its value, dotag is removed from the block.
        EXPECT_FALSE(config.at("TAG_CALL").contains("dotag"));
    }
    // An absent dotag switches the block off too.
    const Value base = call_record();
    // The config is a temporary here because only the record is inspected afterwards.
    run_captured([&] {
        rules::tagcalculate(Value::map({{"TAG_CALL", Value::map({{"$u", "TRUE"}})}}), base);
    });
    EXPECT_FALSE(base.at("call").contains("tags"));
}

TEST_F(TagTest, LevelsRunInOrderAndTagTheRecordsOfBase) {
    const Value base = call_record();
    // The config lists DIALOG first, yet the output shows the call level, then each speaker, then
    // each turn.
    const Value config = Value::map({
        {"TAG_DIALOG", Value::map({{"dotag", true}, {"$long", "$dialog.[my].duration 16 >"}})},
        {"TAG_SPEAKER", Value::map({{"dotag", true}, {"$many", "$speaker.[my].turns 1 >"}})},
        {"TAG_CALL", Value::map({{"dotag", true}, {"$lang", "$call.mainlanguage"}, {"quiet", "1"}})},
    });
    const auto outcome = run_captured([&] { rules::tagcalculate(config, base); });
    // A has 3 turns, so many holds; B has 1, so it does not. Turn durations 20, 15.5, 24.5 and
    // 15.5 exceed 16 only at turns 0 and 2, printed as Dialog 1 and 3. quiet is a stored value and
    // yields no tag. The speaker level prints one ndial -1 line per speaker.
    EXPECT_EQ(outcome.out,
              "Starting Tagging..\n"
              "ndial  -1\n"
              "            TAG_CALL.lang=pt for Speaker=None Dialog=None\n"
              "    Tag lang=pt for CALL\n"
              "ndial  -1\n"
              "            TAG_SPEAKER.many for Speaker=A Dialog=None\n"
              "    Tag many for Speaker A\n"
              "ndial  -1\n"
              "ndial  0\n"
              "            TAG_DIALOG.long for Speaker=None Dialog=1\n"
              "    Tag long for Dialog 1\n"
              "ndial  1\n"
              "ndial  2\n"
              "            TAG_DIALOG.long for Speaker=None Dialog=3\n"
              "    Tag long for Dialog 3\n"
              "ndial  3\n"
              "..Done\n");
    EXPECT_EQ(base.at("call").at("tags").str(), "['lang=pt']");
    EXPECT_EQ(base.at("speaker").at("A").at("tags").str(), "['many']");
    // A record whose block ran without a tag gets an empty list, added as its last key.
    EXPECT_EQ(base.at("speaker").at("B").at("tags").str(), "[]");
    EXPECT_EQ(base.at("speaker").at("B").as_map().keys().back(), "tags");
    std::vector<std::string> dialog_tags;
    // Every turn gets a list, including the turns without a tag.
    for (const Value& entry : base.at("dialog").as_list()) dialog_tags.push_back(entry.at("tags").str());
    EXPECT_EQ(dialog_tags, (std::vector<std::string>{"['long']", "[]", "['long']", "[]"}));
}

TEST_F(TagTest, NewTagsMergeWithoutRepeatsUnlessReset) {
    for (const bool reset : {false, true}) {
        const Value base = call_record();
        // The call already holds a and b, and the block yields b and c.
        base.at("call").as_map().set("tags", Value::list({"a", "b"}));
        const Value config = Value::map(
            {{"reset", reset}, {"TAG_CALL", Value::map({{"dotag", 1}, {"$b", "TRUE"}, {"$c", "TRUE"}})}});
        const auto outcome = run_captured([&] { rules::tagcalculate(config, base); });
        // Without reset, b is not repeated and c is appended. With reset, the old list is replaced
        // by the block's own tags.
        EXPECT_EQ(base.at("call").at("tags").str(), reset ? "['b', 'c']" : "['a', 'b', 'c']");
        // The console lists the block's new tags, whether or not the merge appended them.
        EXPECT_NE(outcome.out.find("    Tag b for CALL\n    Tag c for CALL\n..Done\n"), std::string::npos)
            << outcome.out;
    }
}

TEST_F(TagTest, DoneAloneShowsAtVerbosityOne) {
    // At verbosity 1 the ndial lines and ..Done print, but neither Starting Tagging.. nor the tag
    // lines do.
    veltrosan::printplus(1);
    const Value base = call_record();
    const Value config = Value::map({{"TAG_CALL", Value::map({{"dotag", true}, {"$u", "TRUE"}})}});
    const auto outcome = run_captured([&] { rules::tagcalculate(config, base); });
    EXPECT_EQ(outcome.out, "ndial  -1\n..Done\n");
}

TEST_F(TagTest, CallValuesAreNotSeenAtTheSpeakerLevel) {
    const Value base = call_record();
    // seen is a stored value of the call block. The speaker block starts from its own store, so
    // .seen is unrecognized there.
    const Value config = Value::map({
        {"TAG_CALL", Value::map({{"dotag", true}, {"seen", "1"}})},
        {"TAG_SPEAKER", Value::map({{"dotag", true}, {"$fresh", ".seen"}})},
    });
    const auto outcome = run_captured([&] { rules::tagcalculate(config, base); });
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code, 9);
    EXPECT_EQ(outcome.failure->detail, "Error, TAG_SPEAKER.$fresh with equation part .seen not recognized!");
    // The call was tagged before the failure and keeps its list.
    EXPECT_EQ(base.at("call").at("tags").str(), "[]");
    // A is the first speaker evaluated, and it fails before its list is written.
    EXPECT_FALSE(base.at("speaker").at("A").contains("tags"));
}

TEST_F(TagTest, TurnLevelWorkGrowsLinearlyWithTheTurns) {
    // Times tagcalculate in thread CPU seconds, not wall clock, on a dialog of the given length,
    // and checks two results along the way.
    const auto seconds = [](std::size_t turns) {
        const Value base = long_call(turns);
        const Value block = Value::map({{"dotag", true}, {"$first", "$dialogspk.[my]-1:none.text none =="}});
        const Value config = Value::map({{"TAG_DIALOG", block}});
        double spent = 0;
        const auto outcome = run_captured([&] {
            spent = veltrosan::testing::thread_cpu_seconds([&] { rules::tagcalculate(config, base); });
        });
        EXPECT_FALSE(outcome.failure);
        // At 2,000 turns the last index, 1999, falls to B (1999 % 3 is 1), who spoke before, so
        // first is absent. Turn 2 is C's first turn, so first is true.
        EXPECT_EQ(base.at("dialog")[turns - 1].at("tags").str(), "[]");
        EXPECT_EQ(base.at("dialog")[2].at("tags").str(), "['first']");
        return spent;
    };
    // The small run sets the scale. The 0.05 s slack keeps a near-zero small time from making the
    // bound impossible to meet.
    const double small = seconds(2000);
    const double large = seconds(16000);
    // Eight times the turns is about eight times the work; a speaker's entries gathered anew for
    // every turn made it more than fifty.
    EXPECT_LT(large, 20 * small + 0.05) << small << " s at 2,000 turns, " << large << " s at 16,000";
}

// Each turn reads its speaker's own dialog entries, so the tags of the speaker's earlier turns show
// through them. Speakers that are no texts follow the cross-kind equality: 1, 1.0 and true are one
// speaker, the text "1" another, and NaN equals nobody, not even itself.
TEST_F(TagTest, TurnLevelReadsEachSpeakersOwnEntries) {
    const Value base = call_record();
    const Value dialog = Value::list();
    // A speaks at positions 0, 4 and 8. Positions 2, 5 and 6 hold 1, 1.0 and true, one speaker;
    // position 3 holds "1", another; the NaN at 7 matches no entry.
    const List speakers = {"A", "B", 1, "1", "A", 1.0, true, std::nan(""), "A"};
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        dialog.push_back(Value::map({{"uuid", "t" + std::to_string(i)}, {"speaker", speakers[i]}}));
    }
    base.as_map().set("dialog", dialog);
    // $place is the turn's index among its speaker's entries. $last is the uuid of that speaker's
    // final entry, or none when there is no entry. $before joins with spaces the tags of the
    // speaker's previous entry.
    const Value block = Value::map({{"dotag", true},
                                    {"$place", ".mydialogspk"},
                                    {"$last", "$dialogspk.-1::none.uuid"},
                                    {"$before", "$dialogspk.[my]-1:none.tags.:JOIN"}});
    const Value config = Value::map({{"TAG_DIALOG", block}});
    const auto outcome = run_captured([&] { rules::tagcalculate(config, base); });
    // Dereferences the failure only when the assertion fails, to print its detail.
    ASSERT_FALSE(outcome.failure) << outcome.failure->detail;
    std::vector<std::string> tags;
    for (const Value& entry : dialog.as_list()) tags.push_back(entry.at("tags").str());
    // Turn 4, A's second, reads turn 0's tags, already written, so before is "place=0 last=t8
    // before=none"; turn 8 reads turn 4's tags and nests once more. The NaN turn at 7 finds no
    // entries of its own, so last is none.
    EXPECT_EQ(tags, (std::vector<std::string>{
                        "['place=0', 'last=t8', 'before=none']",
                        "['place=0', 'last=t1', 'before=none']",
                        "['place=0', 'last=t6', 'before=none']",
                        "['place=0', 'last=t3', 'before=none']",
                        "['place=1', 'last=t8', 'before=place=0 last=t8 before=none']",
                        "['place=1', 'last=t6', 'before=place=0 last=t6 before=none']",
                        "['place=2', 'last=t6', 'before=place=1 last=t6 before=place=0 last=t6 before=none']",
                        "['place=0', 'last=none', 'before=none']",
                        "['place=2', 'last=t8', 'before=place=1 last=t8 before=place=0 last=t8 before=none']",
                    }));
}

TEST_F(TagTest, TagFileThatIsNoMapIsRefused) {
    const Value base = call_record();
    veltrosan::testing::CaptureStdout quiet;
    // A text config is not a map and is refused, and so is a block that is a list.
    EXPECT_THROW(rules::tagcalculate(Value("Error, YAML file tag.yaml not found!"), base),
                 std::invalid_argument);
    EXPECT_THROW(rules::tagcalculate(Value::map({{"TAG_SPEAKER", Value::list({"x"})}}), base),
                 std::invalid_argument);
}

// The tag file as a user writes it, on a call record shaped like a pipeline result.
TEST_F(TagTest, TagFileTagsTheCallRecord) {
    veltrosan::testing::TempDir dir;
    // dotag is given as true, 1 and yes, all of which switch their block on.
    dir.write("tag.yaml", R"(reset: false
TAG_CALL:
  dotag: true
  $long: $call.duration 60 >
  $mainlanguage: $call.mainlanguage
TAG_SPEAKER:
  dotag: 1
  share: $speaker.[my].duration $call.duration /
  $major: .share 0.5 >
  $words: $speaker.[my].wordnumber
TAG_DIALOG:
  dotag: yes
  $first: $dialogspk.[my]-1:none.text none ==
  $lang: $dialog.[my].language
unrelated: 3
)");
    const auto [ok, tagconfig] = veltrosan::config::readyaml(dir.file("tag"));
    // Prints the returned value when reading fails.
    ASSERT_TRUE(ok) << tagconfig.str();

    const Value base = call_record();
    // call is a handle to the record's own call map, so tags written by tagcalculate show through
    // it.
    const Value call = base.at("call");
    // At verbosity 2 the frame and ndial lines print but the tag lines do not.
    veltrosan::printplus(2);
    const auto outcome = run_captured([&] { rules::tagcalculate(tagconfig, base); });
    ASSERT_FALSE(outcome.failure) << outcome.out;

    // Duration 75.5 exceeds 60, so long is set. A's share is 60 / 75.5, about 0.79, above 0.5, so
    // major; B's 15.5 / 75.5, about 0.21, is not. Turns 0 and 1 are the first turns of A and B.
    EXPECT_EQ(call.at("tags").str(), "['long', 'mainlanguage=pt']");
    EXPECT_EQ(base.at("speaker").at("A").at("tags").str(), "['major', 'words=45']");
    EXPECT_EQ(base.at("speaker").at("B").at("tags").str(), "['words=15']");
    std::vector<std::string> dialog_tags;
    for (const Value& entry : base.at("dialog").as_list()) dialog_tags.push_back(entry.at("tags").str());
    EXPECT_EQ(dialog_tags, (std::vector<std::string>{"['first', 'lang=pt']", "['first', 'lang=en']",
                                                     "['lang=pt']", "['lang=pt']"}));
    EXPECT_EQ(outcome.out,
              "Starting Tagging..\nndial  -1\nndial  -1\nndial  -1\nndial  0\nndial  1\nndial  2\nndial  3\n"
              "..Done\n");
}

}  // namespace
