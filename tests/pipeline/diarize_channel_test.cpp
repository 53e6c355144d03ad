/*
 * Checks the per-channel diarization step and its helpers. The helpers covered are speaker naming
 * from a channel number and a label, two-decimal formatting, and pairwise overlap records. The
 * main subject is diarize_output_channel, which runs a supplied diarizer on one channel's samples
 * and prints progress lines chosen by the printplus level. It returns the channel's renamed
 * segments, adds the renamed voice profiles to a shared voiceprint map, and stores overlap records
 * under data["overlap"] keyed by channel. ScriptedDiarizer builds the ChannelDiarizer callback the
 * tests pass in, and it picks its answer by the length of the sample span. The voiceprint and data
 * Values are declared const, yet the tests expect them to hold what the call added, so results are
 * read back through them.
 */
#include "pipeline/diarize_channel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "console/printplus.hpp"
#include "pipeline/overlap_turns.hpp"
#include "support/process.hpp"

using namespace veltrosan;
using overlaptest::Turn;
using overlaptest::turn_list;
using veltrosan::pipeline::channel_overlaps;
using veltrosan::pipeline::channel_speaker_name;
using veltrosan::pipeline::diarize_output_channel;
using veltrosan::testing::CaptureStdout;

namespace {

// A diarizer that answers each channel with its prepared result and records what it was given.
struct ScriptedDiarizer {
    // Keyed by span length, so a test chooses a channel's result by how many samples it passes.
    // std::map::at throws std::out_of_range for a length with no prepared answer.
    std::map<std::size_t, diarization::Diarization> answers;  // by number of samples
    // Only the data pointer is kept, so a test can check that the diarizer got the caller's own
    // buffer.
    std::vector<const float*> seen_samples;
    std::vector<Value> seen_config;

    // The lambda captures this, so the ScriptedDiarizer must outlive every call of the returned
    // function. Each call appends one entry to both seen vectors.
    pipeline::ChannelDiarizer fn() {
        return [this](std::span<const float> x, const Value& config) {
            seen_samples.push_back(x.data());
            seen_config.push_back(config);
            return answers.at(x.size());
        };
    }
};

// Gives diarize_output_channel a fresh data map whose "overlap" map starts empty, so each test
// sees only its own overlap keys.
Value new_data() { return Value::map({{"channel", Value::map()}, {"overlap", Value::map()}}); }

}  // namespace

// The channel number is padded to at least two digits and the label is appended as given. A
// three-digit channel is not cut, so 100 with "01" gives "SPEAKER_10001".
TEST(SpeakerName, ChannelPaddedToTwoDigitsThenLabel) {
    const std::vector<std::pair<std::int64_t, std::string>> in = {
        {0, "00"}, {0, "01"}, {1, "03"}, {12, "00"}, {100, "01"}};
    const std::vector<std::string> want = {"SPEAKER_0000", "SPEAKER_0001", "SPEAKER_0103", "SPEAKER_1200",
                                           "SPEAKER_10001"};
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(channel_speaker_name(in[i].first, in[i].second), want[i]);
}

TEST(TwoDecimals, RoundsTheExactBinaryValue) {
    EXPECT_EQ(pipeline::two_decimals(2.1), "2.10");
    EXPECT_EQ(pipeline::two_decimals(0.0), "0.00");
    EXPECT_EQ(pipeline::two_decimals(0.125), "0.12");  // an exact tie goes to the even digit
    EXPECT_EQ(pipeline::two_decimals(0.375), "0.38");
    EXPECT_EQ(pipeline::two_decimals(2.675), "2.67");  // stored just below 2.675
    EXPECT_EQ(pipeline::two_decimals(1e20), "100000000000000000000.00");
}

// Every pair i < j is compared in list order, not just neighbours. An overlap runs from the later
// start to the earlier end, and speaker1 is the earlier turn in the list. The overlap must have
// positive length, so touching turns give nothing. Durations are left unrounded, e.g. 5.0 - 4.6 =
// 0.40000000000000036. A speaker overlapping itself still counts.
TEST(ChannelOverlaps, PairCases) {
    struct Case {
        const char* what;
        std::vector<Turn> turns;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no turns", {}, "[]"},
        {"a single turn", {{1.0, 2.0, "A"}}, "[]"},
        {"touching turns", {{1.0, 2.0, "A"}, {2.0, 3.0, "B"}}, "[]"},
        {"apart", {{1.0, 2.0, "A"}, {2.5, 3.0, "B"}}, "[]"},
        {"partial overlap, unrounded duration",
         {{4.2, 5.0, "A"}, {4.6, 7.1, "B"}},
         "[{'start': 4.6, 'end': 5.0, 'duration': 0.40000000000000036, 'speaker1': 'A', 'speaker2': 'B'}]"},
        {"B inside A",
         {{10.0, 20.0, "A"}, {12.0, 13.5, "B"}},
         "[{'start': 12.0, 'end': 13.5, 'duration': 1.5, 'speaker1': 'A', 'speaker2': 'B'}]"},
        {"equal starts, A longer",
         {{1.0, 3.0, "A"}, {1.0, 2.0, "B"}},
         "[{'start': 1.0, 'end': 2.0, 'duration': 1.0, 'speaker1': 'A', 'speaker2': 'B'}]"},
        {"equal starts, B longer",
         {{1.0, 2.0, "A"}, {1.0, 3.0, "B"}},
         "[{'start': 1.0, 'end': 2.0, 'duration': 1.0, 'speaker1': 'A', 'speaker2': 'B'}]"},
        {"identical turns of one speaker",
         {{1.0, 2.0, "A"}, {1.0, 2.0, "A"}},
         "[{'start': 1.0, 'end': 2.0, 'duration': 1.0, 'speaker1': 'A', 'speaker2': 'A'}]"},
        // The later turn in the list starting earlier: A's start opens the stretch.
        {"B starts first and ends inside A",
         {{2.0, 5.0, "A"}, {1.0, 3.0, "B"}},
         "[{'start': 2.0, 'end': 3.0, 'duration': 1.0, 'speaker1': 'A', 'speaker2': 'B'}]"},
        {"B starts first and covers A",
         {{2.0, 3.0, "A"}, {1.0, 5.0, "B"}},
         "[{'start': 2.0, 'end': 3.0, 'duration': 1.0, 'speaker1': 'A', 'speaker2': 'B'}]"},
        {"three mutual overlaps in pair order",
         {{0.0, 5.0, "A"}, {1.0, 6.0, "B"}, {2.0, 7.0, "C"}},
         "[{'start': 1.0, 'end': 5.0, 'duration': 4.0, 'speaker1': 'A', 'speaker2': 'B'}, "
         "{'start': 2.0, 'end': 5.0, 'duration': 3.0, 'speaker1': 'A', 'speaker2': 'C'}, "
         "{'start': 2.0, 'end': 6.0, 'duration': 4.0, 'speaker1': 'B', 'speaker2': 'C'}]"},
        {"a pair that is not neighbours",
         {{0.0, 10.0, "A"}, {2.0, 3.0, "B"}, {4.0, 5.0, "C"}},
         "[{'start': 2.0, 'end': 3.0, 'duration': 1.0, 'speaker1': 'A', 'speaker2': 'B'}, "
         "{'start': 4.0, 'end': 5.0, 'duration': 1.0, 'speaker1': 'A', 'speaker2': 'C'}]"},
    };
    // Each case builds a channel-0 turn list and compares the repr text, which also fixes key
    // order and float formatting.
    for (const Case& c : cases) EXPECT_EQ(channel_overlaps(turn_list(0, c.turns)).repr(), c.want) << c.what;
}

// Labels "01", "00", "01" on channel 1 become SPEAKER_0101, SPEAKER_0100, SPEAKER_0101. The
// integer start 0 comes back as 0.0, and the profile element 1 comes back as 1.0. Only the pair
// (1, 2) overlaps, from 2.5 to 3.1, with duration 0.6000000000000001.
TEST(DiarizeOutputChannel, RecordsNamesVoiceprintsOverlapsAndLines) {
    ScriptedDiarizer diarizer;
    diarization::Diarization& dz = diarizer.answers[4];
    dz.cronologia_final = Value::list({Value::map({{"start", 0}, {"end", 3.1}, {"speaker", "01"}}),
                                       Value::map({{"start", 2.5}, {"end", 4.0}, {"speaker", "00"}}),
                                       Value::map({{"start", 4.0}, {"end", 5.25}, {"speaker", "01"}})});
    // Profiles in an order of their own, one element an integer.
    dz.banco_perfis_voz = Value::map({{"01", Value::list({0.5, 1})}, {"00", Value::list({-0.25, 0.125})}});

    const std::vector<float> samples(4, 0.5f);
    const Value config = Value::map({{"directory", "/models"}});
    const Value voiceprint = Value::map({{"SPEAKER_0000", Value::list({1.0})}});
    const Value data = new_data();

    set_terminal_width(200);
    // Level 4 adds the per-segment detail lines, which are index, start, end and duration to two
    // decimals, then the speaker name.
    printplus(4);
    // The capture must exist before the call so that everything printed during it is collected.
    CaptureStdout cap;
    const Value dziter = diarize_output_channel(1, samples, config, voiceprint, data, diarizer.fn());
    EXPECT_EQ(cap.text(),
              "Starting Diarization Channel 1..\n"
              "    Diarization Segments 3\n"
              "    Diarization Segments Detail:\n"
              "        1, 0.00, 3.10, 3.10, SPEAKER_0101\n"
              "        2, 2.50, 4.00, 1.50, SPEAKER_0100\n"
              "        3, 4.00, 5.25, 1.25, SPEAKER_0101\n"
              ".. Diarization Done\n");

    // The diarizer runs exactly once, on the caller's buffer itself and on the same config Value.
    ASSERT_EQ(diarizer.seen_samples.size(), 1u);
    EXPECT_EQ(diarizer.seen_samples[0], samples.data());
    EXPECT_TRUE(diarizer.seen_config[0].same(config));

    EXPECT_EQ(dziter.repr(),
              "[{'speaker': 'SPEAKER_0101', 'start': 0.0, 'end': 3.1, 'channel': 1}, "
              "{'speaker': 'SPEAKER_0100', 'start': 2.5, 'end': 4.0, 'channel': 1}, "
              "{'speaker': 'SPEAKER_0101', 'start': 4.0, 'end': 5.25, 'channel': 1}]");
    // The existing SPEAKER_0000 entry stays first. The new profiles follow in the profile map's
    // own order ("01" before "00"), not in segment order.
    EXPECT_EQ(voiceprint.repr(),
              "{'SPEAKER_0000': [1.0], 'SPEAKER_0101': [0.5, 1.0], 'SPEAKER_0100': [-0.25, 0.125]}");
    // The touching pair (2, 3) gives nothing.
    EXPECT_EQ(data.at("overlap").repr(),
              "{'1': [{'start': 2.5, 'end': 3.1, 'duration': 0.6000000000000001, "
              "'speaker1': 'SPEAKER_0101', 'speaker2': 'SPEAKER_0100'}]}");
}

// Level 0 prints nothing, level 1 prints only the start and done lines, and level 3 adds the
// segment count.
TEST(DiarizeOutputChannel, VerbosityPicksTheLines) {
    ScriptedDiarizer diarizer;
    diarizer.answers[1].cronologia_final =
        Value::list({Value::map({{"start", 0.52}, {"end", 3.1}, {"speaker", "01"}})});
    diarizer.answers[1].banco_perfis_voz = Value::map();
    const std::vector<float> samples(1, 0.0f);
    const std::vector<std::pair<int, std::string>> cases = {
        {0, ""},
        {1, "Starting Diarization Channel 0..\n.. Diarization Done\n"},
        {3, "Starting Diarization Channel 0..\n    Diarization Segments 1\n.. Diarization Done\n"},
    };
    // A fresh capture and a fresh data map per level keep each case's text and overlap keys apart.
    for (const auto& [verbose, want] : cases) {
        printplus(verbose);
        CaptureStdout cap;
        diarize_output_channel(0, samples, Value::map(), Value::map(), new_data(), diarizer.fn());
        EXPECT_EQ(cap.text(), want) << verbose;
    }
}

// All three calls share one voiceprint map and one data map, so names and overlap keys collect
// across channels.
TEST(DiarizeOutputChannel, ChannelsAccumulateAndSilentChannelsLeaveNoOverlapKey) {
    // Channel sizes pick the scripted answer: 1 sample = channel 0, 2 = channel 12, 3 = channel 100.
    ScriptedDiarizer diarizer;
    diarizer.answers[1].cronologia_final =
        Value::list({Value::map({{"start", 0.0}, {"end", 2.0}, {"speaker", "00"}}),
                     Value::map({{"start", 1.0}, {"end", 3.0}, {"speaker", "01"}})});
    diarizer.answers[1].banco_perfis_voz =
        Value::map({{"00", Value::list({0.1})}, {"01", Value::list({0.2})}});
    // Channel 12 gets an empty timeline. It still prints a count of 0 but adds no profiles and no
    // overlap key.
    diarizer.answers[2].cronologia_final = Value::list();
    diarizer.answers[2].banco_perfis_voz = Value::map();
    diarizer.answers[3].cronologia_final =
        Value::list({Value::map({{"start", 5.0}, {"end", 6.0}, {"speaker", "00"}}),
                     Value::map({{"start", 5.5}, {"end", 7.0}, {"speaker", "00"}})});
    diarizer.answers[3].banco_perfis_voz = Value::map({{"00", Value::list({0.3})}});

    const Value voiceprint = Value::map();
    const Value data = new_data();
    printplus(3);
    CaptureStdout cap;
    // In channel 0, turns 0.0-2.0 and 1.0-3.0 overlap from 1.0 to 2.0. This gives the record
    // checked below with speaker2 SPEAKER_0001.
    const Value ch0 =
        diarize_output_channel(0, std::vector<float>(1), Value::map(), voiceprint, data, diarizer.fn());
    const Value ch12 =
        diarize_output_channel(12, std::vector<float>(2), Value::map(), voiceprint, data, diarizer.fn());
    const Value ch100 =
        diarize_output_channel(100, std::vector<float>(3), Value::map(), voiceprint, data, diarizer.fn());
    const std::string out = cap.text();

    EXPECT_EQ(ch0.size(), 2u);
    EXPECT_EQ(ch12.size(), 0u);
    EXPECT_NE(
        out.find("Starting Diarization Channel 12..\n    Diarization Segments 0\n.. Diarization Done\n"),
        std::string::npos);
    // Channel 100 with label "00" gives SPEAKER_10000.
    EXPECT_EQ(ch100[0].at("speaker").as_text(), "SPEAKER_10000");
    // Keys appear in insertion order across the calls. Channel 12 adds none.
    EXPECT_EQ(voiceprint.as_map().keys(),
              (std::vector<std::string>{"SPEAKER_0000", "SPEAKER_0001", "SPEAKER_10000"}));
    // Only channels that produced at least one overlap get a key.
    EXPECT_EQ(data.at("overlap").as_map().keys(), (std::vector<std::string>{"0", "100"}));
    EXPECT_EQ(data.at("overlap").at("0")[0].at("speaker2").as_text(), "SPEAKER_0001");
    // One speaker overlapping itself still gives a record.
    EXPECT_EQ(data.at("overlap").at("100")[0].at("speaker1").as_text(), "SPEAKER_10000");
    EXPECT_EQ(data.at("overlap").at("100")[0].at("speaker2").as_text(), "SPEAKER_10000");
}
