/*
 * Tests calcdialog, which fills a call record with its turn totals, duration-weighted means,
 * per-language and per-speaker summaries and rounded overlap records, and returns the call's main
 * language; they also test speakersplit, which splits a speaker label into a name and a trailing
 * number. Each calcdialog test builds the call record from call_record, turns from TurnSpec
 * through turn, and overlap entries through overlap_item, then passes the record, a speaker map
 * and the dialog list. expect_int and expect_float check the kind of a figure as well as its
 * value, because the tests tell integer zeros from float zeros.
 */
#include "audio/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

namespace {

using veltrosan::Value;
using veltrosan::audio::calcdialog;
using veltrosan::audio::speakersplit;

// Every key calcdialog writes, in the order KeyOrdersOfTheRecords requires it to keep; the integer
// zeros are what EmptyDialogKeepsIntegerZeros expects to find again after an empty dialog.
Value call_record() {
    return Value::map({{"channel", Value::map()},
                       {"turns", 0},
                       {"volumeorig", Value::map()},
                       {"gaincorr", Value::map()},
                       {"volumecorr", Value::map()},
                       {"durationtranscription", 0},
                       {"language", Value::map()},
                       {"mainlanguage", ""},
                       {"nospeechprob", 0},
                       {"logprob", 0},
                       {"comratio", 0},
                       {"trust", 0},
                       {"wordnumber", 0},
                       {"overlap", Value::map()}});
}

struct TurnSpec {
    std::string speaker = "SPEAKER_00";
    std::string language = "en";
    double start = 0.0;
    double end = 1.0;
    double nospeechprob = 0.1;
    double logprob = -0.3;
    double comratio = 1.5;
    double langprob = 0.9;
    double volumeorig = 0.2;
    double volumecorr = 0.3;
    int wordnumber = 4;
    Value overlap = Value::list();
};

// duration is derived from end minus start. gaintranscription, volumetranscription and text are
// fixed so the fixround test can check that 0.12345 is rounded, the integer 1 stays an integer and
// the text is left alone.
Value turn(const TurnSpec& t) {
    return Value::map({{"uuid", "u"},
                       {"channel", 0},
                       {"start", t.start},
                       {"end", t.end},
                       {"volumeorig", t.volumeorig},
                       {"volumecorr", t.volumecorr},
                       {"gaintranscription", 1},
                       {"volumetranscription", 0.12345},
                       {"duration", t.end - t.start},
                       {"language", t.language},
                       {"langprob", t.langprob},
                       {"nospeechprob", t.nospeechprob},
                       {"logprob", t.logprob},
                       {"comratio", t.comratio},
                       {"trust", 0},
                       {"distortion", 0.0},
                       {"speaker", t.speaker},
                       {"wordnumber", t.wordnumber},
                       {"overlap", t.overlap},
                       {"initial_prompt", ""},
                       {"text", "words"}});
}

// A turn's overlap entry names the other speaker under "speaker", while the call's overlap records
// use speaker1 and speaker2.
Value overlap_item(double start, double end, const std::string& other) {
    return Value::map({{"start", start}, {"end", end}, {"duration", end - start}, {"speaker", other}});
}

// as_int is reached only after the kind check passes, so a float where an integer is expected
// fails once, printing its repr.
void expect_int(const Value& v, std::int64_t want, const std::string& what) {
    EXPECT_TRUE(v.is_int()) << what << " is " << v.repr();
    if (v.is_int()) {
        EXPECT_EQ(v.as_int(), want) << what;
    }
}

// The comparison is exact, so each expected value must be the very double the rounding yields,
// such as the literal 0.123.
void expect_float(const Value& v, double want, const std::string& what) {
    EXPECT_TRUE(v.is_float()) << what << " is " << v.repr();
    if (v.is_float()) {
        EXPECT_EQ(v.as_float(), want) << what;
    }
}

// The turn runs from 1.25 to 3.5, so its duration is 2.25; over one turn each mean is the turn's
// own figure at three decimals: 0.12345 gives 0.123, -0.45678 gives -0.457 and 1.66666 gives
// 1.667.
TEST(Calcdialog, SingleTurnMeansAreItsOwnFiguresRounded) {
    Value data = call_record();
    Value speakers = Value::map();
    TurnSpec t{.start = 1.25, .end = 3.5, .nospeechprob = 0.12345, .logprob = -0.45678, .comratio = 1.66666};
    t.langprob = 0.98765;
    t.volumeorig = 0.0625;
    t.volumecorr = 0.31415;
    Value dialog = Value::list({turn(t)});
    EXPECT_EQ(calcdialog(data, speakers, dialog), "en");

    expect_int(data["turns"], 1, "turns");
    expect_int(data["wordnumber"], 4, "wordnumber");
    expect_float(data["nospeechprob"], 0.123, "nospeechprob");
    expect_float(data["logprob"], -0.457, "logprob");
    // 100 times exp(-0.457) is about 63.318, which at two decimals is 63.32; the trust follows the
    // rounded logprob.
    expect_float(data["trust"], 63.32, "trust");
    expect_float(data["comratio"], 1.667, "comratio");
    expect_float(data["durationtranscription"], 2.25, "durationtranscription");
    const Value& lang = data["language"]["en"];
    expect_int(lang["turns"], 1, "language turns");
    expect_float(lang["duration"], 2.25, "language duration");
    expect_float(lang["langprob"], 0.988, "langprob");

    const Value& s = speakers["SPEAKER_00"];
    expect_int(s["turns"], 1, "speaker turns");
    expect_float(s["volumeorig"], 0.062, "volumeorig");  // exact half goes to the even digit
    expect_float(s["volumecorr"], 0.314, "volumecorr");
    expect_float(s["logprob"], -0.457, "speaker logprob");
    expect_float(s["trust"], data["trust"].as_float(), "speaker trust");
    expect_float(s["language"]["en"]["langprob"], 0.988, "speaker langprob");
}

// For SPEAKER_00 the turns of 1 s and 3 s weight nospeechprob to (0.2 + 3 × 0.6) / 4 = 0.5 and
// langprob to (0.5 + 3 × 0.9) / 4 = 0.8; SPEAKER_01's single second counts only in the call mean.
TEST(Calcdialog, MeansAreWeightedByDuration) {
    Value data = call_record();
    Value speakers = Value::map();
    Value dialog =
        Value::list({turn({.end = 1.0, .nospeechprob = 0.2, .langprob = 0.5}),
                     turn({.start = 1.0, .end = 4.0, .nospeechprob = 0.6, .langprob = 0.9}),
                     turn({.speaker = "SPEAKER_01", .start = 5.0, .end = 6.0, .nospeechprob = 0.0})});
    calcdialog(data, speakers, dialog);
    expect_float(speakers["SPEAKER_00"]["nospeechprob"], 0.5, "speaker mean");
    expect_float(speakers["SPEAKER_00"]["language"]["en"]["langprob"], 0.8, "speaker langprob");
    expect_float(speakers["SPEAKER_01"]["nospeechprob"], 0.0, "other speaker");
    expect_float(data["nospeechprob"], 0.4, "call mean");  // (0.2 + 1.8 + 0) / 5
    expect_int(data["turns"], 3, "turns");
    // Word counts are plain sums: three turns of four words give 12, SPEAKER_00's two turns give
    // 8.
    expect_int(data["wordnumber"], 12, "wordnumber");
    expect_int(speakers["SPEAKER_00"]["wordnumber"], 8, "speaker wordnumber");
    expect_float(speakers["SPEAKER_00"]["duration"], 4.0, "speaker duration");
}

// Each case is one default turn, so the call's and the speaker's figures are the turn's own,
// rounded.
TEST(Calcdialog, RoundingExamplesAndTrust) {
    struct Case {
        double logprob;
        double comratio;
        double want_logprob;
        double want_trust;
        double want_comratio;
    };
    // 100·exp(-0.002) gives 99.8 and 100·exp(0) gives 100; a comratio of -0.0001 rounds to a
    // negative zero.
    const std::vector<Case> cases = {
        // The trust comes from the rounded -0.2 (the unrounded mean would give 81.83).
        {-0.20049, 0.0625, -0.2, 81.87, 0.062},
        {-0.0015, 1.0005, -0.002, 99.8, 1.0},
        {0.0, -0.0001, 0.0, 100.0, -0.0},
    };
    for (const Case& c : cases) {
        Value data = call_record();
        Value speakers = Value::map();
        Value dialog = Value::list({turn({.logprob = c.logprob, .comratio = c.comratio})});
        calcdialog(data, speakers, dialog);
        expect_float(data["logprob"], c.want_logprob, "logprob");
        expect_float(data["trust"], c.want_trust, "trust");
        expect_float(data["comratio"], c.want_comratio, "comratio");
        // EXPECT_EQ holds for -0.0 against 0.0, so only signbit shows that the rounding keeps the
        // sign.
        EXPECT_EQ(std::signbit(data["comratio"].as_float()), std::signbit(c.want_comratio));
        expect_float(speakers["SPEAKER_00"]["trust"], c.want_trust, "speaker trust");
    }
}

// The main language has the longest total duration, and among equal totals the first to appear
// wins. In the first two cases 2.0001 and 2.0004 both count as equal, and the order of the turns
// decides; in the third, en's two turns give 2.0 against de's 1.5.
TEST(Calcdialog, MainLanguageIsTheLongestFirstAmongEquals) {
    struct Case {
        std::vector<std::pair<std::string, double>> turns;  // language, duration
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{"en", 2.0001}, {"de", 2.0004}}, "en"},
        {{{"de", 2.0004}, {"en", 2.0001}}, "de"},
        {{{"en", 1.0}, {"de", 1.5}, {"en", 1.0}}, "en"},
        {{{"en", 1.0}, {"fr", 0.5}, {"de", 1.5}}, "de"},
    };
    for (const Case& c : cases) {
        Value data = call_record();
        Value speakers = Value::map();
        Value dialog = Value::list();
        double at = 0.0;
        for (const auto& [lang, dur] : c.turns) {
            dialog.push_back(turn({.language = lang, .start = at, .end = at + dur}));
            at += dur;
        }
        EXPECT_EQ(calcdialog(data, speakers, dialog), c.want);
        // The call's language map keeps the order in which languages first appear.
        EXPECT_EQ(data["language"].as_map().keys().front(), c.turns.front().first);
    }
}

// The call's overlap record holds figures at five decimals so the test can see them rounded in
// place.
TEST(Calcdialog, OverlapSummaries) {
    Value data = call_record();
    data.as_map().set("overlap",
                      Value::map({{"0", Value::list({Value::map({{"start", 1.23456},
                                                                 {"end", 2.0625},
                                                                 {"duration", 0.82794},
                                                                 {"speaker1", "SPEAKER_00"},
                                                                 {"speaker2", "SPEAKER_01"}})})}}));
    Value speakers = Value::map();
    Value dialog = Value::list({
        turn({.speaker = "A", .end = 3.0, .overlap = Value::list({overlap_item(1.0, 1.2004, "B")})}),
        turn({.speaker = "B",
              .start = 1.0,
              .end = 2.0,
              .overlap = Value::list({overlap_item(1.0, 1.2004, "A"), overlap_item(1.5, 1.75, "C")})}),
        turn({.speaker = "A",
              .start = 3.0,
              .end = 4.0,
              .overlap = Value::list({overlap_item(3.0, 3.1, "B")})}),
        turn({.speaker = "C", .start = 4.0, .end = 5.0}),
    });
    calcdialog(data, speakers, dialog);

    // A's items last 0.2004 s and 0.1 s: two turns, 0.3004 s, which rounds to 0.3. The summary
    // keys come in the order turns, duration, speaker.
    const Value& a = speakers["A"]["overlap"];
    EXPECT_EQ(a.as_map().keys(), (std::vector<std::string>{"turns", "duration", "speaker"}));
    expect_int(a["turns"], 2, "A overlap turns");
    expect_float(a["duration"], 0.3, "A overlap duration");
    expect_int(a["speaker"]["B"]["turns"], 2, "A with B turns");
    expect_float(a["speaker"]["B"]["duration"], 0.3, "A with B duration");
    // B overlaps A for 0.2004 s and C for 0.25 s, 0.4504 s in all, which gives 0.45; the
    // per-speaker entries keep the order in which the other speakers first appear.
    const Value& b = speakers["B"]["overlap"];
    expect_int(b["turns"], 2, "B overlap turns");
    EXPECT_EQ(b["speaker"].as_map().keys(), (std::vector<std::string>{"A", "C"}));
    expect_float(b["speaker"]["A"]["duration"], 0.2, "B with A duration");
    expect_float(b["duration"], 0.45, "B overlap duration");
    // No overlap items: an empty map, not a summary of zeros.
    EXPECT_TRUE(speakers["C"]["overlap"].is_map());
    EXPECT_EQ(speakers["C"]["overlap"].size(), 0u);

    // 1.23456 gives 1.235, 2.0625 is an exact half and goes to 2.062, 0.82794 gives 0.828; the
    // speaker names are left as they were.
    const Value& rec = data["overlap"]["0"][0];
    expect_float(rec["start"], 1.235, "overlap start");
    expect_float(rec["end"], 2.062, "overlap end");
    expect_float(rec["duration"], 0.828, "overlap duration");
    EXPECT_EQ(rec["speaker1"], Value("SPEAKER_00"));
}

// Turns of 0.0004 s round to zero duration, so this test can tell rounded turns from the unrounded
// figures that feed the sums.
TEST(Calcdialog, FixroundDecidesWhetherTurnsAreRounded) {
    auto make_dialog = [] {
        return Value::list({turn({.start = 0.0004,
                                  .end = 0.0008,
                                  .nospeechprob = 0.12345,
                                  .overlap = Value::list({overlap_item(0.00041, 0.00079, "B")})}),
                            turn({.start = 0.0008, .end = 0.0012}), turn({.start = 0.0012, .end = 0.0016})});
    };
    auto make_data = [] {
        Value data = call_record();
        data.as_map().set(
            "overlap", Value::map({{"1", Value::list({Value::map(
                                             {{"start", 0.0625}, {"end", 0.1875}, {"duration", 0.125}})})}}));
        return data;
    };
    for (bool fixround : {false, true}) {
        SCOPED_TRACE(fixround);
        Value data = make_data();
        Value speakers = Value::map();
        Value dialog = make_dialog();
        // deepcopy takes a snapshot; a plain copy of a Value shares its map, as
        // RecomputationRefillsTheSameSpeakerMap shows, so it would change along with the dialog.
        const Value before = dialog.deepcopy();
        calcdialog(data, speakers, dialog, fixround);
        // The sums take the unrounded durations either way: 3 x 0.0004 s, not 3 x 0.0 s.
        expect_float(data["durationtranscription"], 0.001, "durationtranscription");
        // The call's overlap records are rounded every time.
        expect_float(data["overlap"]["1"][0]["start"], 0.062, "overlap start");
        // 0.1875 is an exact half and goes to the even 0.188.
        expect_float(data["overlap"]["1"][0]["end"], 0.188, "overlap end");
        expect_float(data["overlap"]["1"][0]["duration"], 0.125, "overlap duration");

        const Value& first = dialog[0];
        if (!fixround) {
            EXPECT_EQ(dialog, before);
            expect_float(first["nospeechprob"], 0.12345, "unrounded turn");
            continue;
        }
        // With fixround each turn's own figures are rounded in place: start 0.0004 becomes 0.0,
        // end 0.0008 becomes 0.001, and the item times become 0.0 as well, with the turn's key
        // order unchanged.
        expect_float(first["start"], 0.0, "start");
        expect_float(first["end"], 0.001, "end");
        expect_float(first["duration"], 0.0, "duration");
        expect_float(first["nospeechprob"], 0.123, "nospeechprob");
        expect_float(first["volumetranscription"], 0.123, "volumetranscription");
        expect_int(first["gaintranscription"], 1, "gaintranscription");
        expect_float(first["overlap"][0]["start"], 0.0, "item start");
        expect_float(first["overlap"][0]["duration"], 0.0, "item duration");
        EXPECT_EQ(first["text"], Value("words"));
        EXPECT_EQ(first.as_map().keys(), before[0].as_map().keys());
    }
}

// calcdialog writes into the keys the call record already has, so their order stays the same; in
// each speaker record, uuid and trust come after the figures.
TEST(Calcdialog, KeyOrdersOfTheRecords) {
    Value data = call_record();
    const std::vector<std::string> data_keys = data.as_map().keys();
    Value speakers = Value::map();
    Value dialog = Value::list({turn({.overlap = Value::list({overlap_item(0.0, 0.5, "X")})})});
    calcdialog(data, speakers, dialog);
    EXPECT_EQ(data.as_map().keys(), data_keys);
    EXPECT_EQ(
        speakers["SPEAKER_00"].as_map().keys(),
        (std::vector<std::string>{"turns", "duration", "volumeorig", "volumecorr", "language", "nospeechprob",
                                  "logprob", "comratio", "wordnumber", "overlap", "uuid", "trust"}));
    const std::vector<std::string> lang_keys = {"turns", "duration", "langprob"};
    EXPECT_EQ(data["language"]["en"].as_map().keys(), lang_keys);
    EXPECT_EQ(speakers["SPEAKER_00"]["language"]["en"].as_map().keys(), lang_keys);
    EXPECT_EQ(speakers["SPEAKER_00"]["overlap"]["speaker"]["X"].as_map().keys(),
              (std::vector<std::string>{"turns", "duration"}));
}

// speakers is a const handle, yet calcdialog fills it and held sees the same map: the map is
// shared, not the handle.
TEST(Calcdialog, RecomputationRefillsTheSameSpeakerMap) {
    Value data = call_record();
    const Value speakers = Value::map();
    const Value held = speakers;  // the caller's other handle, as the call record holds it
    Value dialog = Value::list(
        {turn({.speaker = "A", .language = "en"}), turn({.speaker = "B", .start = 1.0, .end = 2.0})});
    calcdialog(data, speakers, dialog, false);
    const std::string first_uuid = speakers["A"]["uuid"].as_text();
    // A key added by the caller must be gone after the second run, so the speaker records are
    // rebuilt and not updated.
    speakers["A"].as_map().set("voiceprint", Value::list({0.1, 0.2}));
    data.as_map().set("mainlanguage", "en");

    // The redo replaces the second turn and keeps the first.
    dialog[1] = turn({.speaker = "A", .language = "de", .start = 1.0, .end = 3.5, .wordnumber = 7});
    // A now speaks en for 1 s and de for 2.5 s, so de is returned; B has no turn left and drops
    // out of the map.
    EXPECT_EQ(calcdialog(data, speakers, dialog, true), "de");
    EXPECT_TRUE(held.same(speakers));
    EXPECT_EQ(held.as_map().keys(), std::vector<std::string>{"A"});
    expect_int(data["turns"], 2, "turns");
    expect_int(data["wordnumber"], 11, "wordnumber");
    expect_int(held["A"]["turns"], 2, "speaker turns");
    EXPECT_FALSE(held["A"].contains("voiceprint"));
    const std::string uuid = held["A"]["uuid"].as_text();
    // The rebuilt record gets a fresh random UUID in the version-4 form that the pattern checks.
    EXPECT_NE(uuid, first_uuid);
    EXPECT_TRUE(std::regex_match(
        uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(data["mainlanguage"], Value("en"));  // the caller stores the returned language itself
}

TEST(Calcdialog, EmptyDialogKeepsIntegerZeros) {
    Value data = call_record();
    Value speakers = Value::map();
    // A computation with turns first, so the empty one must really reset.
    calcdialog(data, speakers, Value::list({turn({})}));
    // An empty dialog returns an empty language and puts back integer zeros, though the call
    // before it had left floats.
    EXPECT_EQ(calcdialog(data, speakers, Value::list()), "");
    for (const char* key :
         {"turns", "nospeechprob", "logprob", "comratio", "trust", "wordnumber", "durationtranscription"}) {
        expect_int(data[key], 0, key);
    }
    EXPECT_EQ(data["language"].size(), 0u);
    EXPECT_EQ(speakers.size(), 0u);
}

// A's turn lasts zero seconds, so its duration-weighted means have no divisor and come out as
// float zeros.
TEST(Calcdialog, ZeroDurationsGiveZeroFigures) {
    Value data = call_record();
    Value speakers = Value::map();
    Value dialog = Value::list({turn({.speaker = "A", .language = "en", .start = 2.0, .end = 2.0}),
                                turn({.speaker = "B", .language = "de", .start = 3.0, .end = 5.0})});
    // de wins with 2 s against A's 0 s of en.
    EXPECT_EQ(calcdialog(data, speakers, dialog, true), "de");
    const Value& a = speakers["A"];
    for (const char* key : {"volumeorig", "volumecorr", "nospeechprob", "logprob", "comratio", "trust"}) {
        expect_float(a[key], 0.0, key);
    }
    expect_float(a["duration"], 0.0, "duration");
    expect_float(a["language"]["en"]["langprob"], 0.0, "speaker langprob");
    expect_float(data["language"]["en"]["langprob"], 0.0, "call langprob");
    // B's two seconds at 0.9 give the de langprob on their own.
    expect_float(data["language"]["de"]["langprob"], 0.9, "other language");

    // Every turn without duration: the call figures have no divisor either.
    Value silent = Value::list({turn({.start = 1.0, .end = 1.0})});
    // The main language is still the turn's en though its duration is zero, and the figures are
    // float zeros, where an empty dialog gives integer zeros.
    EXPECT_EQ(calcdialog(data, speakers, silent), "en");
    for (const char* key : {"nospeechprob", "logprob", "comratio", "trust", "durationtranscription"}) {
        expect_float(data[key], 0.0, key);
    }
    expect_int(data["turns"], 1, "turns");
}

// speakersplit trims surrounding whitespace, including the ideographic space and tabs, and takes
// the trailing run of digits, Unicode digits among them, as the number and the rest as the name.
// Only the last run counts ("x12y34" gives "x12y" and "34"), inner spaces stay in the name ("a 1 "
// gives "a "), and a label with a line break inside comes back whole and untrimmed as the name,
// with no number.
TEST(Speakersplit, Table) {
    struct Case {
        std::string label;
        std::string name;
        std::string number;
    };
    const std::vector<Case> cases = {
        {"SPEAKER_0101", "SPEAKER_", "0101"},
        {"  agent7 ", "agent", "7"},
        {"\u3000agent7\t", "agent", "7"},
        {"42", "", "42"},
        {"x12y34", "x12y", "34"},
        {"customer", "customer", ""},
        {"", "", ""},
        {"spk\u0663\u0661", "spk", "\u0663\u0661"},  // Arabic-Indic digits are digits too
        {"a 1 ", "a ", "1"},
        {" a\nb7 ", " a\nb7 ", ""},
        {"ab7\n", "ab", "7"},
    };
    for (const Case& c : cases) {
        const auto [name, number] = speakersplit(c.label);
        EXPECT_EQ(name, c.name) << c.label;
        EXPECT_EQ(number, c.number) << c.label;
    }
}

}  // namespace
