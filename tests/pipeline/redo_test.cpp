/*
 * Tests the redo step of the pipeline: the tag table that turns a dialog entry's condition tags
 * into a forced language, the gate that decides whether a redo is asked for, and the redo that
 * re-transcribes the chosen entries. The Call fixture runs the first transcription pass in its
 * constructor with a FakeSpeechModel whose script is consumed in call order, so each test's script
 * lists the first-pass answers before the re-transcription answers. The gate must run before redo:
 * it fills the speaker voiceprints, rounds the statistics when no redo follows, strips "redo" from
 * the group, and its scd flag decides whether redo runs at all.
 */
#include "pipeline/redo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "audio/fake_speech_helpers.hpp"
#include "config/aux.hpp"
#include "console/printplus.hpp"
#include "pipeline/transcription_fixtures.hpp"
#include "support/failexit.hpp"
#include "support/process.hpp"

using namespace veltrosan;
using namespace transcriptiontest;
using veltrosan::pipeline::RedoDecision;
using veltrosan::speech::Transcription;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::failure_of;
using veltrosan::testing::FakeSpeechModel;

namespace {

// One call from the transcription loop on: its model answers the first pass piece by piece, then
// the re-transcriptions in the order they happen.
struct Call {
    Buffers buffers{10.0};
    FakeSpeechModel model;
    Value options = transcribe_options();
    // The call record that transcribe_turns fills and that the gate and redo later read and
    // update.
    Value data = pipeline::new_data_record();
    Value speakerdata = Value::map();
    // Z never speaks in any turn list below, so its voiceprint shows whether the gate copies only
    // the speakers that spoke.
    Value voiceprint =
        Value::map({{"A", Value::list({0.5, -0.5})}, {"B", Value::list({1.0})}, {"Z", Value::list({2.0})}});
    Value dialog;
    // Members are built in declaration order, so ctx comes last: its initializer reads model,
    // buffers and options, which must exist already.
    pipeline::TranscriptionContext ctx{model, buffers.heard, buffers.reference, options, level_config()};

    // The first pass runs here, silenced twice over (verbosity 0 and captured output), and in
    // these tests takes one script answer per piece of turn2; the remaining answers are left for
    // re-transcription.
    Call(std::vector<Transcription> script, const Value& turn2) : model(std::move(script)) {
        printplus(0);
        CaptureStdout quiet;
        dialog = pipeline::transcribe_turns(ctx, turn2, prompt_config(), false, overlap_config(), data);
    }

    // Runs the gate with redogroup as the WHISPER_REDO group; it updates data, speakerdata and
    // dialog in place.
    pipeline::RedoGate gate(const Value& redogroup) {
        return pipeline::redo_gate(Value::map({{"WHISPER_REDO", redogroup}}), data, speakerdata, dialog,
                                   voiceprint);
    }

    // Redo receives this record; the tests then read its rewrites through call.dialog and
    // call.data.
    Value base() const {
        return Value::map({{"uuid", "call"},
                           {"tool", "veltrosan"},
                           {"project", ""},
                           {"origin", Value::map()},
                           {"main", Value::map()},
                           {"call", data},
                           {"speaker", speakerdata},
                           {"dialog", dialog}});
    }

    // Stages 11 to 13 as the pipeline runs them; returns what they printed at `verbose`.
    std::string gate_and_redo(const Value& redogroup, int verbose = 0) {
        printplus(verbose);
        CaptureStdout cap;
        const pipeline::RedoGate g = gate(redogroup);
        // Redo runs only when the gate's scd flag is false, and it gets the group the gate
        // returned rather than redogroup.
        if (!g.scd) pipeline::redo(ctx, base(), g.whisperredoconfig, voiceprint);
        return cap.text();
    }
};

Value group(std::initializer_list<Map::Entry> entries) { return Value::map(entries); }

}  // namespace

// Each row gives an entry's tags and the forced language, message and ident expected for dialog 7
// with main language de; an empty language means no redo.
TEST(RedoDecision, TableRowByRow) {
    struct Case {
        std::vector<std::string> tags;
        std::string language;
        std::string message;
        int ident;
    };
    // The tag name matches in any case. A true value (in any case, or no value at all) forces the
    // main language, a false one forces none, and any other value, even an empty one, is taken
    // verbatim as the language. A tag with another name, or with a second '=', is unknown. ident
    // is 1 only when there are no tags.
    const std::vector<Case> cases = {
        {{}, "", "Redo condition=False for Dialog 7. No REDO", 1},
        {{"condition=TRUE"}, "de", "Redo condition=True for Dialog 7 with most used language de", 2},
        {{"Condition=true"}, "de", "Redo condition=True for Dialog 7 with most used language de", 2},
        {{"condition"}, "de", "Redo condition=True for Dialog 7 with most used language de", 2},
        {{"CONDITION"}, "de", "Redo condition=True for Dialog 7 with most used language de", 2},
        {{"CONDITION=False"}, "", "Redo condition=False for Dialog 7. No REDO", 2},
        {{"condition=pt"}, "pt", "Redo condition=pt for Dialog 7. REDO will apply", 2},
        {{"condition=PT"}, "PT", "Redo condition=PT for Dialog 7. REDO will apply", 2},
        {{"condition="}, "", "Redo condition= for Dialog 7. REDO will apply", 2},
        {{"lang=pt"}, "", "Redo condition unkown for Dialog 7. No REDO", 2},
        {{"condition=a=b"}, "", "Redo condition unkown for Dialog 7. No REDO", 2},
        {{"urgent"}, "", "Redo condition unkown for Dialog 7. No REDO", 2},
    };
    for (const Case& c : cases) {
        Value tags = Value::list();
        for (const std::string& t : c.tags) tags.push_back(t);
        const RedoDecision d = pipeline::redo_decision(tags, 7, "de");
        EXPECT_EQ(d.language, c.language) << tags.repr();
        EXPECT_EQ(d.message, c.message) << tags.repr();
        EXPECT_EQ(d.ident, c.ident) << tags.repr();
    }
    // Two tags that both name condition are refused with failure code 5, even when one of them has
    // no value.
    const auto failure = failure_of([] {
        pipeline::redo_decision(Value::list({"condition", "condition=pt"}), 1, "de");
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 5);
    EXPECT_EQ(failure->detail, "Redo must have only one non . TAG named condition");
}

TEST(RedoGate, DecidesWhetherARedoIsAskedFor) {
    struct Case {
        const char* what;
        Value config;  // the WHISPER_REDO group, or null for none
        bool scd;
    };
    // scd true means no redo follows. A redo is asked for only when redo is present and not false
    // and condition is non-empty text; 0 and empty text still count as asking, while a $condition
    // rule on its own does not.
    const std::vector<Case> cases = {
        {"no group", Value(), true},
        {"a group without redo", group({{"condition", "1"}}), true},
        {"redo true without condition", group({{"redo", true}}), true},
        {"redo true with an empty condition", group({{"redo", true}, {"condition", ""}}), true},
        {"redo false", group({{"redo", false}, {"condition", "1"}}), true},
        {"redo true with a condition", group({{"redo", true}, {"condition", "1"}}), false},
        {"redo 0 still asks", group({{"redo", 0}, {"condition", "1"}}), false},
        // The group validation drops null values, so a null redo counts as absent.
        {"redo null", group({{"redo", Value()}, {"condition", "1"}}), true},
        {"redo empty text still asks", group({{"redo", ""}, {"condition", "1"}}), false},
        {"only a $condition rule", group({{"redo", true}, {"$condition", "TRUE"}}), true},
    };
    for (const Case& c : cases) {
        // Each case gets a new call with one piece starting at 0.123456, so the rounding check
        // below shows which statistics pass ran last.
        Call call({said("hello")}, Value::list({piece(0.123456, 1.0, 0, "A")}));
        const Value config = c.config.is_null() ? Value::map() : Value::map({{"WHISPER_REDO", c.config}});
        // Verbosity 2 lets the gate print its refusal line.
        printplus(2);
        pipeline::RedoGate gate;
        std::string printed;
        {
            CaptureStdout cap;
            gate = pipeline::redo_gate(config, call.data, call.speakerdata, call.dialog, call.voiceprint);
            printed = cap.text();
        }
        EXPECT_EQ(gate.scd, c.scd) << c.what;
        EXPECT_EQ(printed, c.scd ? "No Redo Requested\n" : "") << c.what;
        // The returned group never keeps the redo switch itself.
        EXPECT_FALSE(gate.whisperredoconfig.contains("redo")) << c.what;
        // Exactly the last statistics pass rounds: this one when no redo follows.
        EXPECT_EQ(call.dialog[0].at("start"), Value(c.scd ? 0.123 : 0.123456)) << c.what;
        EXPECT_EQ(call.data.at("mainlanguage"), Value("en")) << c.what;

        // While the configuration is read, the validated group's equations are judged exactly when a
        // redo is asked for.
        const Value broken = c.config.is_null() ? Value::map() : c.config.deepcopy();
        broken.as_map().set("$broken", "$nope");
        // The second member of checkconfig2's result is the validated group, and that group is
        // what the equation check receives.
        const Value validated =
            config::checkconfig2(Value::map({{"WHISPER_REDO", broken}}), "WHISPER_REDO", Value::map()).second;
        const auto refused = failure_of([&] { pipeline::check_redo_equations(validated); });
        EXPECT_EQ(refused.has_value(), !c.scd) << c.what;
        if (refused) {
            EXPECT_EQ(refused->code, 9) << c.what;
            EXPECT_EQ(refused->detail,
                      "Error, WHISPER_REDO.$broken with equation part $nope not recognized!");
        }
    }
    // The condition stays in the group for the equations; the caller's group is left alone.
    const Value mine = group({{"redo", true}, {"condition", "1"}, {"$condition", "TRUE"}});
    Call call({said("hello")}, Value::list({piece(0, 1, 0, "A")}));
    const pipeline::RedoGate gate = call.gate(mine);
    // The repr shows that the remaining keys keep their order.
    EXPECT_EQ(gate.whisperredoconfig.repr(), "{'condition': '1', '$condition': 'TRUE'}");
    EXPECT_TRUE(mine.contains("redo"));
}

// Voiceprints are copied only for speakers with a piece, keyed in the order they first spoke: B's
// piece comes first, so B precedes A.
TEST(RedoGate, VoiceprintsGoIntoTheSpeakersThatSpoke) {
    Call call({said("hello"), said("there")}, Value::list({piece(0, 1, 0, "B"), piece(1, 2, 0, "A")}));
    // An empty configuration means no redo group, so only the gate's own work runs.
    call.gate(Value::map());
    EXPECT_EQ(call.speakerdata.as_map().keys(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(call.speakerdata.at("A").at("voiceprint").repr(), "[0.5, -0.5]");
    EXPECT_EQ(call.speakerdata.at("B").at("voiceprint").repr(), "[1.0]");
    EXPECT_FALSE(call.speakerdata.contains("Z"));
}

TEST(Redo, RewritesTheEntriesTheRuleChooses) {
    // Each entry's first transcript is the value its rule gives: "TRUE" forces the call's main
    // language (de, the longest), "pt" equals the entry's own language, "PT" does not, "FALSE" none.
    Call call({said("TRUE", "en"),
               said("pt", "pt"),
               said("PT", "pt"),
               said("FALSE", "de"),
               said("neu", "de", 0.5),
               {{{"ptx", 0.0, 0.5, 0.2, -0.25, 1.25}}, {"pt", 0.625}}},
              Value::list({piece(0.0, 2.0, 0, "A"), piece(2.0, 3.0, 1, "B"), piece(3.0, 4.0, 1, "B", true),
                           piece(4.0, 9.0004, 0, "A")}));
    // Deep copies, since redo rewrites the entries in place.
    const std::vector<Value> before = {call.dialog[0].deepcopy(), call.dialog[1].deepcopy(),
                                       call.dialog[2].deepcopy()};
    const std::string printed = call.gate_and_redo(
        group({{"redo", true}, {"condition", "1"}, {"$condition", "$dialog.[my].text"}}), 3);

    // A progress count has no line end: what follows continues its line.
    EXPECT_EQ(printed,
              "Starting Redo Process..\n"
              "ndial  0\n"
              "        Redo condition=True for Dialog 1 with most used language de\n"
              "\r    1 of 4ndial  1\n"
              "        Redo condition=pt for Dialog 2. REDO will apply\n"
              "ndial  2\n"
              "        Redo condition=PT for Dialog 3. REDO will apply\n"
              "\r    3 of 4ndial  3\n"
              "        Redo condition=False for Dialog 4. No REDO\n"
              "..Done\n");

    // Only the entries whose forced language differs from their own were heard again, with the
    // forced language and their first prompt.
    ASSERT_EQ(call.model.calls().size(), 6u);
    // Calls 0 to 3 were the first pass, one per piece; calls 4 and 5 are the two
    // re-transcriptions, in entry order.
    const Value& first = call.model.calls()[4].options;
    EXPECT_EQ(first.at("language"), Value("de"));
    EXPECT_FALSE(first.contains("initial_prompt"));
    const Value& second = call.model.calls()[5].options;
    EXPECT_EQ(second.at("language"), Value("PT"));
    EXPECT_EQ(second.at("initial_prompt"), Value(" ... pt"));
    EXPECT_EQ(call.model.calls()[5].audio.front(), 1000000.0f + 48000.0f);

    const Value& dialog = call.dialog;
    ASSERT_EQ(dialog.size(), 4u);
    // A rewritten entry takes the kRewrittenKeys layout, with forcelanguage and text appended;
    // entries left untouched keep the first-pass layout.
    EXPECT_EQ(dialog[0].as_map().keys(), kRewrittenKeys);
    EXPECT_EQ(dialog[1].as_map().keys(), kFirstPassKeys);
    EXPECT_EQ(dialog[2].as_map().keys(), kRewrittenKeys);
    EXPECT_EQ(dialog[3].as_map().keys(), kFirstPassKeys);
    // A rewrite keeps the entry's identity, timing, speaker, prompt and overlap from the first
    // pass; only the transcription fields change.
    for (std::size_t i : {0u, 2u}) {
        for (const char* kept : {"uuid", "channel", "start", "end", "speaker", "initial_prompt", "overlap"})
            EXPECT_EQ(dialog[i].at(kept), before[i].at(kept)) << i << " " << kept;
    }
    EXPECT_EQ(dialog[1], before[1]);
    EXPECT_EQ(dialog[0].at("forcelanguage"), Value("de"));
    // The text comes from the re-transcription answer "neu", not from the first pass.
    EXPECT_EQ(dialog[0].at("text"), Value("neu"));
    // These fields are erased so that the remainder can be compared as one fixed repr.
    dialog[2].as_map().erase("uuid");
    dialog[2].as_map().erase("volumecorr");
    dialog[2].as_map().erase("volumetranscription");
    // language and langprob come from the answer (pt, 0.625) while forcelanguage records the
    // forced PT; nospeechprob 0.2, logprob -0.25 and comratio 1.25 are the answer segment's
    // values.
    EXPECT_EQ(
        dialog[2].repr(),
        "{'channel': 1, 'start': 3.0, 'end': 4.0, 'volumeorig': 0.5, 'gaintranscription': 1, "
        "'duration': 1.0, 'language': 'pt', 'langprob': 0.625, 'nospeechprob': 0.2, 'logprob': -0.25, "
        "'comratio': 1.25, 'trust': 77.88, 'distortion': 0.0, 'speaker': 'B', "
        "'initial_prompt': ' ... pt', 'wordnumber': 1, 'overlap': [], 'forcelanguage': 'PT', 'text': 'ptx'}");
    // The second statistics pass rounded every entry, old and new, and found the main language again.
    EXPECT_EQ(dialog[3].at("end"), Value(9.0));
    EXPECT_EQ(dialog[3].at("duration"), Value(5.0));
    EXPECT_EQ(call.data.at("mainlanguage"), Value("de"));
    EXPECT_EQ(call.speakerdata.at("A").at("voiceprint").repr(), "[0.5, -0.5]");
    EXPECT_EQ(call.speakerdata.at("B").at("voiceprint").repr(), "[1.0]");
}

TEST(Redo, LaterEquationsSeeEarlierRewrites) {
    // Every entry's rule reads the first entry's text: the second entry is forced to the language
    // the first entry's re-transcription said.
    Call call({said("pt", "en"), said("x", "en"), said("nova", "pt"), said("y", "nova")},
              Value::list({piece(0, 1, 0, "A"), piece(1, 2, 0, "A")}));
    // Trace: entry 0's text "pt" differs from en, so call 2 re-transcribes it in pt and its text
    // becomes "nova". Entry 1 then reads "nova", which also differs from en, so call 3 uses
    // language nova.
    call.gate_and_redo(group({{"redo", true}, {"condition", "1"}, {"$condition", "$dialog.0.text"}}));
    ASSERT_EQ(call.model.calls().size(), 4u);
    EXPECT_EQ(call.model.calls()[2].options.at("language"), Value("pt"));
    EXPECT_EQ(call.model.calls()[3].options.at("language"), Value("nova"));
    EXPECT_EQ(call.dialog[1].at("forcelanguage"), Value("nova"));
}

// Trace: "TRUE" forces the main language de, since entry 1 lasts 2 s and entry 0 only 1 s. Call 2
// answers with no segments, so entry 0 keeps its first-pass fields and uuid.
TEST(Redo, ReTranscriptionWithoutSegmentsKeepsTheEntry) {
    Call call({said("TRUE", "en"), said("de", "de"), Transcription{{}, {"de", 0.5}}},
              Value::list({piece(0, 1, 0, "A"), piece(1, 3, 0, "B")}));
    const Value before = call.dialog[0].deepcopy();
    call.gate_and_redo(group({{"redo", true}, {"condition", "1"}, {"$condition", "$dialog.[my].text"}}));
    ASSERT_EQ(call.model.calls().size(), 3u);  // the second entry's tag names its own language
    EXPECT_EQ(call.dialog[0].as_map().keys(), kFirstPassKeys);
    EXPECT_EQ(call.dialog[0].at("uuid"), before.at("uuid"));
    EXPECT_EQ(call.dialog[0].at("text"), Value("TRUE"));
}

TEST(Redo, TwoTagsForOneEntryEndTheRunAfterTheEarlierEntries) {
    // Entry 0 ("one") meets only the first equation and is redone in de, the longest entry's
    // language, by call 3. Entry 1 ("x") meets neither equation. Entry 2 ("two") meets both, and
    // its second condition tag makes redo fail before the "never" answer is ever used.
    Call call({said("one", "en"), said("x", "de"), said("two", "en"), said("de", "de"), said("never", "de")},
              Value::list({piece(0, 1, 0, "A"), piece(1, 4, 0, "B"), piece(4, 5, 0, "A")}));
    const Value redogroup = group({{"redo", true},
                                   {"condition", "1"},
                                   {"$condition", "$dialog.[my].text x !="},
                                   {"$second", "$dialog.[my].text two =="}});
    const auto failure = failure_of([&] { call.gate_and_redo(redogroup); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, 5);
    EXPECT_EQ(failure->detail, "Redo must have only one non . TAG named condition");
    // The first entry was decided and heard again in the main language before the third failed.
    ASSERT_EQ(call.model.calls().size(), 4u);
    EXPECT_EQ(call.model.calls()[3].options.at("language"), Value("de"));
    EXPECT_EQ(call.dialog[0].at("forcelanguage"), Value("de"));
}
