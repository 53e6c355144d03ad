/*
 * Tests failexit, which prints "Error N: " with N's table text and a "Details:" line with the
 * detail to stdout, then ends the process with N. It also tests error_text, which looks that table
 * up, and set_failexit_hook, which lets a caller take over the exit. Since failexit ends the
 * process, most cases run console_driver as a child and compare its status, stdout and stderr. The
 * hook test replaces the exit with a throw so it can run in process. Details and unexpected
 * failures are shown on one line, with control characters escaped.
 */
#include "console/error.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

using veltrosan::testing::driver_path;
using veltrosan::testing::ProcessOptions;
using veltrosan::testing::run_process;

TEST(Failexit, PrintsCodeTextAndDetailAndExitsWithCode) {
    // The arguments are code and detail, and an optional trailing verbosity. With the default, the
    // driver's "before" line precedes the error.
    auto r = run_process({driver_path("console_driver"), "failexit", "3", "Error, Input File or Path Error"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(
        r.out,
        "before\nError 3: Process File or Path Access Error\nDetails:  Error, Input File or Path Error\n");
    EXPECT_EQ(r.err, "");
}

TEST(Failexit, PrintsAtVerbosityZeroAndIntoAFile) {
    ProcessOptions to_file;
    // Stdout goes to a file instead of a pipe; the same text must arrive there in full.
    to_file.stdout_to_file = true;
    // At verbosity 0 the "before" line is gone, but the error lines still print.
    auto r = run_process({driver_path("console_driver"), "failexit", "7", "bad value", "0"}, to_file);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "Error 7: Config Wrong Parameter\nDetails:  bad value\n");
}

TEST(Failexit, CodeZeroNumberDetailAndUnknownCode) {
    // "#int" has the driver pass the number 42 as the detail. Code 0 is a table entry too and
    // exits with status 0.
    auto zero = run_process({driver_path("console_driver"), "failexit", "0", "#int", "0"});
    EXPECT_EQ(zero.status, 0);
    EXPECT_EQ(zero.out, "Error 0: Sucess\nDetails:  42\n");

    // 17 has no table entry, so nothing reaches stdout. An uncaught std::invalid_argument leaves
    // one stderr line and status 1.
    auto unknown = run_process({driver_path("console_driver"), "failexit", "17", "x", "0"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err.rfind("console_driver: unexpected failure: std::invalid_argument: ", 0), 0u)
        << unknown.err;
    EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 1);
}

TEST(Failexit, TableTexts) {
    EXPECT_EQ(veltrosan::error_text(4), "Process File Mal-Formmated");
    EXPECT_EQ(veltrosan::error_text(16), "DB Wrong Acess");
    // A negative code is outside the table and throws std::out_of_range.
    EXPECT_THROW(veltrosan::error_text(-1), std::out_of_range);
}

TEST(Failexit, HookLetsTestsCatchTheExit) {
    struct Exit {
        int code;
        std::string detail;
    };
    // The hook gets the code and the detail as text. Throwing from it skips the exit, while the
    // lines are already printed, as cap shows.
    veltrosan::set_failexit_hook([](int code, const std::string& detail) { throw Exit{code, detail}; });
    veltrosan::testing::CaptureStdout cap;
    try {
        veltrosan::failexit(9, veltrosan::Value("x"));
    } catch (const Exit& e) {
        EXPECT_EQ(e.code, 9);
        EXPECT_EQ(e.detail, "x");
    }
    // Clears the hook so later code gets the real exit again.
    veltrosan::set_failexit_hook(nullptr);
    EXPECT_EQ(cap.text(), "Error 9: Data Read Wrong Attempt\nDetails:  x\n");
}

// Details and failure descriptions quote file names and values from files: whatever they hold, the
// console gets one line with no terminal control in it.
TEST(Failexit, ControlCharactersInDetailsAndFailuresShowAsEscapes) {
    // ESC, BEL, tab, CR and LF are shown as escapes. The two-byte UTF-8 form of U+009B is shown as
    // "\x9b", and the stray byte 0xFF as "\xff". Printable text stays as it is.
    const std::string outside = "name\x1b]0;title\x07\x1b[2J\tend\r\n\xC2\x9B" + std::string("31m \xFF.wav");
    const std::string shown = "name\\x1b]0;title\\x07\\x1b[2J\\tend\\r\\n\\x9b31m \\xff.wav";
    auto fatal = run_process(
        {driver_path("console_driver"), "failexit", "6", "Error, Wrong Date parameter " + outside});
    EXPECT_EQ(fatal.status, 6);
    EXPECT_EQ(fatal.out, "before\nError 6: Process File Wrong Name\nDetails:  Error, Wrong Date parameter " +
                             shown + "\n");

    // A std::runtime_error that escapes the driver gets the same escaping on stderr, with status
    // 1.
    auto unforeseen = run_process({driver_path("console_driver"), "throw", "cannot read " + outside});
    EXPECT_EQ(unforeseen.status, 1);
    EXPECT_EQ(unforeseen.err,
              "console_driver: unexpected failure: std::runtime_error: cannot read " + shown + "\n");

    // A refused input gets the program's own error line, after what the console held.
    auto refused =
        run_process({driver_path("console_driver"), "refuse", "cannot read audio file " + outside});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "before\n");
    EXPECT_EQ(refused.err, "console_driver: error: cannot read audio file " + shown + "\n");
}
