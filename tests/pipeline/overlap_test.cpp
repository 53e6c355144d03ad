/*
 * Checks overlap_correction and sort_turns. overlap_correction takes one channel's turn list and a
 * settings group (dooverlap, allowed, apply, segmentmin, finalallowed). It cuts turns that overlap
 * by more than allowed and prints a resolution line for each truncation, split, or removal. It
 * returns the channel's resulting pieces and also appends them to a shared turn2 list. correct()
 * runs one channel with stdout captured. resolution_lines and pieces reduce the printed text and
 * the result to short strings the case table compares. sort_turns reorders turn2 by start while
 * keeping the existing order of equal starts.
 */
#include "pipeline/overlap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/printplus.hpp"
#include "pipeline/overlap_turns.hpp"
#include "support/process.hpp"

using namespace veltrosan;
using overlaptest::Turn;
using overlaptest::turn_list;
using veltrosan::pipeline::overlap_correction;
using veltrosan::pipeline::sort_turns;
using veltrosan::testing::CaptureStdout;

namespace {

// These defaults apply when a case gives no settings. Designated initializers such as {.apply =
// 1.0} change one field and keep the rest.
struct Settings {
    bool dooverlap = true;
    double allowed = 0.2;
    double apply = 0.1;
    double segmentmin = 0.5;
};

// finalallowed stays at 0.2 in every test here.
Value group(const Settings& s) {
    return Value::map({{"dooverlap", s.dooverlap},
                       {"allowed", s.allowed},
                       {"apply", s.apply},
                       {"segmentmin", s.segmentmin},
                       {"finalallowed", 0.2}});
}

struct Outcome {
    Value turn1;
    std::string printed;
};

// Verbosity 4 prints everything. turn2 defaults to a fresh empty list, and a test that passes its
// own list can see the pieces appended to it.
Outcome correct(std::int64_t cn, const std::vector<Turn>& turns, const Settings& s = {},
                const Value& turn2 = Value::list(), int verbose = 4) {
    set_terminal_width(200);
    printplus(verbose);
    CaptureStdout cap;
    Value turn1 = overlap_correction(cn, turn_list(cn, turns), group(s), turn2);
    return {turn1, cap.text()};
}

// The resolution lines of a run: the lines indented by two steps.
std::vector<std::string> resolution_lines(const std::string& printed) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Walks the text one newline-terminated line at a time. The printed text in these tests always
    // ends with a newline.
    while (pos < printed.size()) {
        std::size_t end = printed.find('\n', pos);
        const std::string line = printed.substr(pos, end - pos);
        // Exactly eight leading spaces marks a resolution line. Detail rows have twelve spaces,
        // and the "Segments Detail:" header also has eight, so it is excluded by name.
        if (line.starts_with("        ") && !line.starts_with("         ") &&
            line != "        Segments Detail:") {
            out.push_back(line.substr(8));
        }
        pos = end + 1;
    }
    return out;
}

// Pieces as "start-end speaker" with "+" marking a continuation, times in their shortest form.
std::vector<std::string> pieces(const Value& turn1) {
    std::vector<std::string> out;
    // str() gives the shortest form, so 2.1 prints as "2.1", not "2.10". A true "cont" flag marks
    // a piece split off an earlier turn.
    for (const Value& p : turn1.as_list()) {
        out.push_back(p.at("start").str() + "-" + p.at("end").str() + " " + p.at("speaker").as_text() +
                      (p.at("cont").as_bool() ? " +" : ""));
    }
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace

// A 0-10, B 2-4 and C 3-12 with allowed 0.2 and apply 0.1. A is cut to 0.0-2.1 (B's start plus
// apply), and a remainder 3.9-10.0 is made (B's end minus apply). C is cut to 3.0-4.0 with a
// remainder 9.9-12.0, and B is cut to 2.0-3.1. The detail rows list index, start, end, duration,
// channel, speaker and the cont flag.
TEST(OverlapCorrection, WorkedExampleLinesAndPieces) {
    const Value turn2 = Value::list();
    const Outcome got = correct(
        0, {{0.0, 10.0, "SPEAKER_0000"}, {2.0, 4.0, "SPEAKER_0001"}, {3.0, 12.0, "SPEAKER_0002"}}, {}, turn2);
    EXPECT_EQ(got.printed,
              "Starting overlap Process Channel 0..\n"
              "        1, 3.90, 10.00, 6.10, SPEAKER_0000 - SUB SEGMENT CREATED\n"
              "        1, 0.00, 2.10, 2.10, SPEAKER_0000 - SUB SEGMENT TRUNCATED\n"
              "        3, 9.90, 12.00, 2.10, SPEAKER_0002 - SUB SEGMENT CREATED\n"
              "        3, 3.00, 4.00, 1.00, SPEAKER_0002 - SUB SEGMENT TRUNCATED\n"
              "        2, 2.00, 3.10, 1.10, SPEAKER_0001 - SUB SEGMENT TRUNCATED\n"
              "    Number of Segments 5\n"
              "        Segments Detail:\n"
              "            1, 0.00, 2.10, 2.10, 0, SPEAKER_0000, False\n"
              "            2, 3.90, 10.00, 6.10, 0, SPEAKER_0000, True\n"
              "            3, 2.00, 3.10, 1.10, 0, SPEAKER_0001, False\n"
              "            4, 3.00, 4.00, 1.00, 0, SPEAKER_0002, False\n"
              "            5, 9.90, 12.00, 2.10, 0, SPEAKER_0002, True\n"
              "..overlap Process Done\n");
    // Key order, kinds and unrounded sums (2.1 from 2.0 + 0.1).
    EXPECT_EQ(got.turn1[0].repr(),
              "{'start': 0.0, 'end': 2.1, 'channel': 0, 'speaker': 'SPEAKER_0000', 'cont': False}");
    // turn2 received the same five entries as the returned list, in the same order.
    ASSERT_EQ(turn2.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(turn2[i].same(got.turn1[i]));

    // After sorting, the remainders 3.9 and 9.9 move to their place by start.
    sort_turns(turn2);
    std::vector<double> starts;
    for (const Value& p : turn2.as_list()) starts.push_back(p.at("start").as_float());
    EXPECT_EQ(starts, (std::vector<double>{0.0, 2.0, 3.0, 3.9, 9.9}));
}

// An overlap equal to allowed is left alone. Pieces shorter than segmentmin (0.5) that come from a
// cut are dropped, while a turn left whole is reported but kept. With dooverlap false, only
// zero-length turns are dropped. Remainders carry " +" and follow their turn's head.
TEST(OverlapCorrection, Cases) {
    struct Case {
        const char* what;
        std::vector<Turn> turns;
        Settings settings;
        Lines lines;
        Lines pieces;
    };
    const std::vector<Case> cases = {
        {"overlap of exactly allowed (4.8 + 0.2 is 5.0)",
         {{0.0, 5.0, "A"}, {4.8, 8.0, "B"}},
         {},
         {},
         {"0.0-5.0 A", "4.8-8.0 B"}},
        {"overlap below allowed", {{0.0, 5.0, "A"}, {4.9, 8.0, "B"}}, {}, {}, {"0.0-5.0 A", "4.9-8.0 B"}},
        {"turns that do not meet", {{0.0, 1.0, "A"}, {2.0, 3.0, "B"}}, {}, {}, {"0.0-1.0 A", "2.0-3.0 B"}},
        {"identical turns of one speaker: the earlier one is emptied",
         {{1.0, 4.0, "A"}, {1.0, 4.0, "A"}},
         {},
         {"1, 1.00, 1.10, 0.10, A - SUB SEGMENT TRUNCATED",
          "1, 1.00, 1.00, 0.00, A - SUB SEGMENT REMOVED by SEGMENTMIN"},
         {"1.0-4.0 A"}},
        {"later turn reaching further empties a short head (A2)",
         {{0.0, 10.0, "A"}, {0.3, 12.0, "B"}},
         {},
         {"1, 0.00, 0.40, 0.40, A - SEGMENT TRUNCATED",
          "1, 0.00, 0.30, 0.30, A - SEGMENT REMOVED by SEGMENTMIN"},
         {"0.3-12.0 B"}},
        {"remainder shorter than segmentmin is not kept",
         {{0.0, 10.0, "A"}, {2.0, 9.7, "B"}},
         {},
         {"1, 0.00, 2.10, 2.10, A - SUB SEGMENT TRUNCATED"},
         {"0.0-2.1 A", "2.0-9.7 B"}},
        {"short head emptied, remainder kept: the remainder is the turn's first entry",
         {{0.0, 10.0, "A"}, {0.3, 5.0, "B"}},
         {},
         {"1, 4.90, 10.00, 5.10, A - SUB SEGMENT CREATED", "1, 0.00, 0.40, 0.40, A - SUB SEGMENT TRUNCATED",
          "1, 0.00, 0.30, 0.30, A - SUB SEGMENT REMOVED by SEGMENTMIN"},
         {"4.9-10.0 A", "0.3-5.0 B"}},
        {"a short turn stays whole even inside another",
         {{0.0, 10.0, "A"}, {3.0, 3.4, "S"}},
         {},
         {"2, 3.00, 3.40, 0.40, S - REMOVED by SEGMENTMIN"},
         {"0.0-10.0 A", "3.0-3.4 S"}},
        {"a short turn is emptied by a later turn",
         {{0.0, 0.4, "S"}, {0.1, 5.0, "B"}},
         {},
         {"1, 0.00, 0.40, 0.40, S - REMOVED by SEGMENTMIN", "1, 0.00, 0.20, 0.20, S - SEGMENT TRUNCATED",
          "1, 0.00, 0.10, 0.10, S - SEGMENT REMOVED by SEGMENTMIN"},
         {"0.1-5.0 B"}},
        {"apply larger than allowed lengthens the cut turn",
         {{0.0, 3.0, "A"}, {2.5, 6.0, "B"}},
         {.apply = 1.0},
         {"1, 0.00, 3.50, 3.50, A - SEGMENT TRUNCATED"},
         {"0.0-3.5 A", "2.5-6.0 B"}},
        {"the new turn starts before a remainder and ends inside it (B2)",
         {{0.0, 10.0, "A"}, {2.0, 4.0, "B"}, {3.0, 9.0, "C"}},
         {},
         {"1, 3.90, 10.00, 6.10, A - SUB SEGMENT CREATED", "1, 0.00, 2.10, 2.10, A - SUB SEGMENT TRUNCATED",
          "3, 3.00, 4.00, 1.00, C - SEGMENT TRUNCATED", "2, 2.00, 3.10, 1.10, B - SUB SEGMENT TRUNCATED"},
         {"0.0-2.1 A", "3.9-10.0 A +", "2.0-3.1 B", "3.0-4.0 C"}},
        {"the new turn's head is emptied, its remainder is its first entry (B1)",
         {{0.0, 10.0, "A"}, {2.0, 4.0, "B"}, {3.5, 12.0, "C"}},
         {},
         {"1, 3.90, 10.00, 6.10, A - SUB SEGMENT CREATED", "1, 0.00, 2.10, 2.10, A - SUB SEGMENT TRUNCATED",
          "3, 9.90, 12.00, 2.10, C - SUB SEGMENT CREATED", "3, 3.50, 4.00, 0.50, C - SUB SEGMENT TRUNCATED",
          "3, 3.50, 3.90, 0.40, C - SEGMENT REMOVED by SEGMENTMIN"},
         {"0.0-2.1 A", "3.9-10.0 A +", "2.0-4.0 B", "9.9-12.0 C"}},
        {"a turn emptied completely contributes nothing (B2 removal)",
         {{0.0, 10.0, "A"}, {2.0, 4.0, "B"}, {3.5, 9.0, "C"}},
         {},
         {"1, 3.90, 10.00, 6.10, A - SUB SEGMENT CREATED", "1, 0.00, 2.10, 2.10, A - SUB SEGMENT TRUNCATED",
          "3, 3.50, 4.00, 0.50, C - SEGMENT TRUNCATED",
          "3, 3.50, 3.90, 0.40, C - SEGMENT REMOVED by SEGMENTMIN"},
         {"0.0-2.1 A", "3.9-10.0 A +", "2.0-4.0 B"}},
        {"no correction: every turn whole, short ones reported, empty ones dropped",
         {{0.0, 10.0, "A"}, {2.0, 4.0, "B"}, {5.0, 5.3, "C"}, {6.0, 6.0, "D"}},
         {.dooverlap = false},
         {"3, 5.00, 5.30, 0.30, C - REMOVED by SEGMENTMIN", "4, 6.00, 6.00, 0.00, D - REMOVED by SEGMENTMIN"},
         {"0.0-10.0 A", "2.0-4.0 B", "5.0-5.3 C"}},
        // Two remainders split off one earlier turn in a single visit (possible once `apply` is large
        // against `segmentmin`): both are kept, in the order they were made.
        {"two pieces split off one turn before they are appended",
         {{4.0, 8.0, "S0"}, {5.0, 6.0, "S1"}, {5.0, 5.5, "S2"}},
         {.apply = 1.0},
         {"1, 5.00, 8.00, 3.00, S0 - SUB SEGMENT CREATED", "1, 4.00, 6.00, 2.00, S0 - SUB SEGMENT TRUNCATED",
          "1, 4.50, 6.00, 1.50, S0 - SUB SEGMENT CREATED", "1, 4.00, 6.00, 2.00, S0 - SUB SEGMENT TRUNCATED",
          "1, 4.50, 8.00, 3.50, S0 - SUB SEGMENT CREATED", "1, 5.00, 6.00, 1.00, S0 - SUB SEGMENT TRUNCATED",
          "1, 5.00, 5.00, 0.00, S0 - SUB SEGMENT REMOVED by SEGMENTMIN",
          "2, 4.50, 6.00, 1.50, S1 - SUB SEGMENT CREATED", "2, 5.00, 6.00, 1.00, S1 - SUB SEGMENT TRUNCATED",
          "2, 5.00, 5.00, 0.00, S1 - SUB SEGMENT REMOVED by SEGMENTMIN"},
         {"4.0-6.0 S0", "4.5-6.0 S0 +", "4.5-8.0 S0 +", "4.5-6.0 S1", "5.0-5.5 S2"}},
    };
    // Each case runs on channel 0 at verbosity 4, with a fresh turn2.
    for (const Case& c : cases) {
        const Outcome got = correct(0, c.turns, c.settings);
        EXPECT_EQ(resolution_lines(got.printed), c.lines) << c.what;
        EXPECT_EQ(pieces(got.turn1), c.pieces) << c.what;
    }
}

// With no turns, only the header and a count of 0 are printed. The entry already in turn2 stays,
// and nothing is added to it.
TEST(OverlapCorrection, ChannelWithoutTurns) {
    const Value turn2 = Value::list({Value::map({{"start", 1.0}})});
    const Outcome got = correct(3, {}, {}, turn2);
    EXPECT_EQ(got.printed,
              "Starting overlap Process Channel 3..\n"
              "    Number of Segments 0\n"
              "        Segments Detail:\n"
              "..overlap Process Done\n");
    EXPECT_EQ(got.turn1.size(), 0u);
    EXPECT_EQ(turn2.size(), 1u);
}

// Levels are shifted against diarize_output_channel here: level 1 prints nothing, level 2 prints
// start and done, and level 3 adds the count.
TEST(OverlapCorrection, VerbosityPicksTheLines) {
    const std::vector<Turn> turns = {{0.0, 10.0, "A"}, {2.0, 4.0, "B"}};
    EXPECT_EQ(correct(1, turns, {}, Value::list(), 1).printed, "");
    EXPECT_EQ(correct(1, turns, {}, Value::list(), 2).printed,
              "Starting overlap Process Channel 1..\n..overlap Process Done\n");
    EXPECT_EQ(correct(1, turns, {}, Value::list(), 3).printed,
              "Starting overlap Process Channel 1..\n    Number of Segments 3\n..overlap Process Done\n");
}

// Only start is compared. Channel 0's turn at 1.0 was appended first, so it stays ahead of channel
// 1's two turns at 1.0. With dooverlap false, those two keep their own order.
TEST(SortTurns, EqualStartsKeepChannelThenChannelOrder) {
    const Value turn2 = Value::list();
    correct(0, {{1.0, 3.0, "SPEAKER_0000"}, {5.0, 6.0, "SPEAKER_0000"}}, {}, turn2);
    // Without correction both turns of channel 1 start at 1.0 and stay in their order.
    correct(1, {{0.0, 0.8, "SPEAKER_0100"}, {1.0, 4.0, "SPEAKER_0101"}, {1.0, 2.0, "SPEAKER_0102"}},
            {.dooverlap = false}, turn2);
    sort_turns(turn2);
    std::vector<std::string> order;
    for (const Value& p : turn2.as_list())
        order.push_back(p.at("speaker").as_text() + "@" + p.at("start").str());
    EXPECT_EQ(order, (std::vector<std::string>{"SPEAKER_0100@0.0", "SPEAKER_0000@1.0", "SPEAKER_0101@1.0",
                                               "SPEAKER_0102@1.0", "SPEAKER_0000@5.0"}));
}

// Starts (i * 7) % 5 take only the values 0 to 4, so each value repeats 40 times. Since n rises
// with i, equal starts must come out with n increasing.
TEST(SortTurns, IsStableOnLongLists) {
    // Enough entries that an unstable sort would reorder equal starts.
    const Value turn2 = Value::list();
    for (int i = 0; i < 200; ++i) {
        turn2.push_back(Value::map({{"start", static_cast<double>((i * 7) % 5)}, {"n", i}}));
    }
    sort_turns(turn2);
    for (std::size_t i = 1; i < turn2.size(); ++i) {
        const Value& a = turn2[i - 1];
        const Value& b = turn2[i];
        ASSERT_LE(a.at("start").as_float(), b.at("start").as_float());
        if (a.at("start").as_float() == b.at("start").as_float()) {
            ASSERT_LT(a.at("n").as_int(), b.at("n").as_int());
        }
    }
}
