/*
 * Checks the console printing helpers against fixed expectations: word wrapping with indentation
 * and with break points at blanks and hyphens, level filtering against the verbosity set by
 * printplus, joining of values into one line, the pending-cell column listing flushed by printfl,
 * display width of text, and escaping of control characters and invalid UTF-8. The printed helper
 * sets the terminal width and verbosity before capturing stdout, so each check sees a known width
 * whatever the real terminal is. One check runs a driver in a pseudo terminal to see a progress
 * line written before the process exits.
 */
#include "console/printplus.hpp"

#include <gtest/gtest.h>


#include "support/cputime.hpp"
#include "support/process.hpp"

using namespace veltrosan;
using veltrosan::testing::CaptureStdout;

namespace {

// Runs `body` at a fixed width and verbosity and returns what it printed.
template <typename F>
std::string printed(int width, int verbose, F body) {
    // The width is set before capture starts, so wrapping and column layout depend only on the
    // arguments and not on the terminal running the tests.
    set_terminal_width(width);
    printplus(verbose);
    CaptureStdout cap;
    body();
    return cap.text();
}

}  // namespace

TEST(Wrap, Rules) {
    struct Case {
        std::string text;
        int width;
        int ident;
        std::string want;
    };
    // In the first case the fifteen-letter word does not fit after "ab " at width 10, so it is cut
    // to fill that line: "ab abcdefg" is ten characters and the other eight letters go on the next
    // line.
    const std::vector<Case> cases = {
        {"ab abcdefghijklmno", 10, 0, "ab abcdefg\nhijklmno"},
        {"alpha beta gamma delta epsilon", 20, 1, "    alpha beta gamma\n    delta epsilon"},
        {"  two blanks lead  ", 80, 0, "  two blanks lead"},
        {"one\ntwo", 80, 0, "one two"},
        {" \n \n ", 80, 0, ""},
        {"", 80, 2, ""},
        {"ab\tc", 80, 0, "ab      c"},
        {"ab cd", 8, 2, "        a\n        b\n        c\n        d"},
        {"well-known text-wrapping", 12, 0, "well-known\ntext-\nwrapping"},
        {"aaaa-bbbbbbbbbb", 8, 0, "aaaa-bbb\nbbbbbbb"},
        {"under_score_words", 8, 0, "under_sc\nore_word\ns"},
        {"one--two three", 6, 0, "one--\ntwo\nthree"},
        {"x-1 ab-cd", 80, 0, "x-1 ab-cd"},
        // An underscore counts as a letter around a hyphen, a digit does not.
        {"q ab_-cd", 6, 0, "q ab_-\ncd"},
        {"q ab1-cd", 6, 0, "q\nab1-cd"},
        {"q a_--b", 5, 0, "q a_\n--b"},
        {"a b c", 1, 0, "a\nb\nc"},
        // A long word cut on a full line: the blanks before it end that line and are dropped.
        {"ab xxxxxxx", 3, 0, "ab\nxxx\nxxx\nx"},
        {"   xxxxxxx", 3, 0, "xxx\nxxx\nx"},
        {"ab  xxxxxxx", 8, 1, "    ab\n    xxxx\n    xxx"},
    };
    for (const auto& c : cases) {
        // ident counts steps of four blanks, so ident 2 gives eight blanks, used for the first
        // line and for every later line alike.
        std::string indent(static_cast<std::size_t>(c.ident) * 4, ' ');
        EXPECT_EQ(wraptext(c.text, c.width, indent, indent), c.want) << c.text;
    }
}

TEST(Wrap, LongWordIsCutInLinearTime) {
    // One word of four million letters; cutting it line by line must not copy the rest each time.
    const std::string word(4'000'000, 'x');
    std::string out;
    const double seconds = veltrosan::testing::thread_cpu_seconds([&] { out = wraptext(word, 80, "", ""); });
    // Worked number: 4,000,000 letters at 80 per line make 50,000 lines joined by 49,999 newlines,
    // which is size plus size / 80 minus one.
    EXPECT_EQ(out.size(), word.size() + word.size() / 80 - 1);
    EXPECT_EQ(out.substr(0, 81), std::string(80, 'x') + "\n");
    // The bound is on CPU time of this thread, so a slow or busy machine does not by itself fail
    // the check.
    EXPECT_LT(seconds, 3.0);
}

TEST(Printft, LevelsFilterMessages) {
    // The verbosity is 4 until printplus is called.
    std::string before = printed(80, verbosity(), [] {
        printft({"four"}, {.level = 4});
        printft({"five"}, {.level = 5});
    });
    EXPECT_EQ(before, "four\n");
    std::string out = printed(80, 2, [] {
        // With verbosity 2, levels 0 to 2 print and levels 3 and 4 are dropped, the same for
        // printft and printvb.
        for (int level = 0; level <= 4; ++level) printft({"ft", level}, {.level = level});
        for (int level = 0; level <= 4; ++level) printvb({"vb", level}, {.level = level});
    });
    EXPECT_EQ(out, "ft 0\nft 1\nft 2\nvb 0\nvb 1\nvb 2\n");
}

TEST(Printft, JoinsIndentsAndContinuesLines) {
    std::string out = printed(80, 4, [] {
        // An empty list prints only the line end; the ident adds no blanks to an otherwise empty
        // line, as the leading "\n" of the expected output shows.
        printft({}, {.ident = 2});
        printft({"a", 3, "b", 1.0, Value()});
        // An empty end leaves the line open, so the next call continues it; each piece still gets
        // its own four-blank indent, giving "    x    y    z".
        printft({"x"}, {.ident = 1, .end = ""});
        printft({"y"}, {.ident = 1, .end = ""});
        printft({"z"}, {.ident = 1});
    });
    EXPECT_EQ(out, "\na 3 b 1.0 None\n    x    y    z\n");
}

TEST(Printvb, WritesCarriageReturnAsGiven) {
    std::string out = printed(80, 3, [] {
        // The carriage return is written as given; the next message continues the open line after
        // a blank.
        printvb({"\r    12%"}, {.level = 3, .end = ""});
        printft({"\rnext"}, {.level = 3});
    });
    EXPECT_EQ(out, "\r    12% next\n");
}

TEST(ColumnListing, Layouts) {
    struct Case {
        int width;
        int ident;
        std::vector<std::string> cells;
        std::string want;
    };
    const std::string long30(30, 'w');
    // At width 80 the longest cell, epsilon, has seven characters and every cell is padded to
    // eight; at width 30 with ident 1, 26 columns remain, room for three cells per row.
    const std::vector<Case> cases = {
        {80, 0, {"alpha", "beta", "gamma", "delta", "epsilon"},
         "alpha   beta    gamma   delta   epsilon \n"},
        {30, 1, {"alpha", "beta", "gamma", "delta", "epsilon"},
         "    alpha   beta    gamma   \n    delta   epsilon \n"},
        {20, 1, {long30, "ab"},
         "    " + long30.substr(0, 16) + "\n    " + long30.substr(16, 12) + "\n    " + long30.substr(28) +
             "\n    ab              \n"},
        {20, 0, {"abc  ", "def"}, "abc def   \n"},
        {20, 0, {"only"}, "only \n"},
        {20, 0, {""}, " \n"},
        {20, 0, {"日本語字", "x"}, "日本語字  x         \n"},
    };
    for (const auto& c : cases) {
        std::string out = printed(c.width, 4, [&] {
            // printld only queues cells; printfl with the case's ident and level 1 lays them out
            // in columns and writes them.
            for (const auto& cell : c.cells) printld(cell);
            printfl(c.ident, 1);
        });
        EXPECT_EQ(out, c.want) << c.cells.front();
    }
}

TEST(ColumnListing, NothingPendingOrLevelTooHigh) {
    std::string out = printed(40, 2, [] {
        printfl(1, 1);
        printld("dropped");
        // Level 3 is above verbosity 2, so the pending "dropped" cell is discarded rather than
        // written; the earlier printfl had nothing pending and printed nothing.
        printfl(0, 3);
        printld("kept");
        printfl(0, 1);
    });
    EXPECT_EQ(out, "kept \n");
}

TEST(ColumnListing, DisplayWidth) {
    EXPECT_EQ(visuallen("abc"), 3);
    EXPECT_EQ(visuallen("日本語字"), 8);
    // The combining accent adds no width, and the tab counts as one column in the next check.
    EXPECT_EQ(visuallen("e\u0301"), 1);
    EXPECT_EQ(visuallen("a\tb"), 3);
    EXPECT_EQ(visuallen(""), 0);
}

TEST(Console, ProgressLineShowsBeforeTheProcessEnds) {
    veltrosan::testing::ProcessOptions tty;
    tty.pseudo_terminal = true;
    // A pseudo terminal makes the driver's stdout a terminal, so the expected output covers how
    // output behaves there and not only when piped.
    auto r = veltrosan::testing::run_process({veltrosan::testing::driver_path("console_driver"), "progress"}, tty);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\r    50%done\n");
}

TEST(Visible, ControlCharactersAndStrayBytesBecomeEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"L01_A1234_C5678_2024-01-15.wav", "L01_A1234_C5678_2024-01-15.wav"},
        {"Olá ação 😀 €", "Olá ação 😀 €"},  // text stays text
        {"a\\x1b b", "a\\x1b b"},          // a backslash is no control character
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\t\n\r\x07\x08\x7f", "\\t\\n\\r\\x07\\x08\\x7f"},
        {"\xC2\x9BJ \xC2\x85", "\\x9bJ \\x85"},  // C1 controls, the CSI among them
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},        // U+00A0 prints
        {"\x9BJ", "\\x9bJ"},                     // a lone byte that is no UTF-8
        {"ok\xE2\x82", "ok\\xe2\\x82"},          // a cut sequence
        {"\xF0\x9F\x98\x80\xFF\xC3\xA7", "😀\\xffç"},
        {"", ""},
    };
    // Control characters, C1 controls and bytes that do not form valid UTF-8 become backslash
    // escapes, while printable text, including multibyte characters, stays unchanged.
    for (const auto& [text, shown] : cases) EXPECT_EQ(visible(text), shown) << text;
}
