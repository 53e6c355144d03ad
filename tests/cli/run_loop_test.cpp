/*
 * Tests the loop that processes every entry of an input directory, and the optional -e move of
 * each finished input. Each test runs run_driver in a fresh temporary directory. It checks which
 * directory entries count as inputs and that the listing is taken only once. It checks that a
 * failure stops the loop after the inputs already done, and that a result name can be produced
 * only once per run. It also checks that a move never replaces anything already in the move
 * directory and runs only after that input's result is written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_helpers.hpp"

using namespace veltrosan::testing;
namespace fs = std::filesystem;

namespace {

// Expected result name for an input stem, for example "L01_A_C_2024-01-15" gives
// "L01_A_C_2024-01-15T00:00:00+00:00_0.bvx".
std::string result_name(const std::string& stem) { return stem + "T00:00:00+00:00_0.bvx"; }

}  // namespace

TEST(RunLoop, DirectoryTakesRegularFilesAndLinksToThemOnly) {
    TempDir dir;
    fs::create_directories(dir.file("in/sub"));
    fs::create_directories(dir.file("elsewhere"));
    fs::create_directory(dir.file("out"));
    dir.write("in/L01_A_C_2024-01-15.wav", "a");
    dir.write("in/.L02_A_C_2024-01-16.wav", "b");  // dot-files are inputs too
    dir.write("in/sub/L09_A_C_2024-01-19.wav", "not visited: no recursion");
    dir.write("elsewhere/target.wav", "c");
    // The target is resolved from in/, so it reaches elsewhere/target.wav, a regular file, and
    // this link is processed.
    fs::create_symlink("../elsewhere/target.wav", dir.file("in/L03_A_C_2024-01-17.wav"));
    // These two links, the one to a directory and the dangling one, give no input, and neither
    // does the file inside sub.
    fs::create_symlink("sub", dir.file("in/L04_A_C_2024-01-18.wav"));      // link to a directory
    fs::create_symlink("missing", dir.file("in/L05_A_C_2024-01-20.wav"));  // dangling link

    auto r = run_driver({"in", "out", "-v", "0"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Three empty reports, for .L02, L01 and the link L03; the six entries of in/ give three
    // inputs.
    EXPECT_EQ(r.out, "\n\n\n");  // one report per processed file
    EXPECT_EQ(list_dir(dir.file("out")),
              (std::vector<std::string>{result_name(".L02_A_C_2024-01-16"), result_name("L01_A_C_2024-01-15"),
                                        result_name("L03_A_C_2024-01-17")}));
    const std::string linked = read_text(dir.file("out/" + result_name("L03_A_C_2024-01-17")));
    // The result records the link's path as the input, not the path of its target.
    EXPECT_EQ(result_field(linked, "infile"), "in/L03_A_C_2024-01-17.wav");
}

TEST(RunLoop, EmptyDirectoryAndResultsWrittenIntoTheInputDirectory) {
    TempDir dir;
    fs::create_directories(dir.file("empty"));
    fs::create_directories(dir.file("only/subdir"));
    fs::create_directory(dir.file("out"));
    // "only" holds nothing but a subdirectory, so like "empty" it yields no input: status 0, no
    // output, no results.
    for (const char* in : {"empty", "only"}) {
        auto r = run_driver({in, "out"}, dir.path());
        EXPECT_EQ(r.status, 0) << in << r.err;
        EXPECT_EQ(r.out, "") << in;
    }
    EXPECT_TRUE(list_dir(dir.file("out")).empty());

    // The listing is taken once: results written into the input directory are not inputs.
    fs::create_directory(dir.file("both"));
    dir.write("both/L01_A_C_2024-01-15.wav", "a");
    dir.write("both/L02_A_C_2024-01-16.wav", "b");
    // Input and output are the same directory; the four entries are the two recordings and their
    // two results, so no result was taken as a further input.
    auto r = run_driver({"both", "both", "-v", "0"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(list_dir(dir.file("both")).size(), 4u);
}

TEST(RunLoop, SecondOfThreeFailing) {
    TempDir dir;
    fs::create_directory(dir.file("in"));
    fs::create_directory(dir.file("out"));
    fs::create_directory(dir.file("done"));
    const std::vector<std::string> stems = {"L01_A_C_2024-01-15", "L02_A_C_2024-01-16", "L03_A_C_2024-01-17"};
    for (const auto& s : stems) dir.write("in/" + s + ".wav", s);

    // The environment entry makes the second processed input fail, which ends the run with status
    // 4.
    auto r = run_driver({"in", "out", "-e", "done", "-v", "0"}, dir.path(), {"VELTROSAN_TEST_FAIL_AT=2"});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    // Whatever order the directory lists them in: the first is written and moved, the failing one
    // stays without a result, the third is never touched.
    const auto results = list_dir(dir.file("out"));
    const auto moved = list_dir(dir.file("done"));
    const auto left = list_dir(dir.file("in"));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(moved.size(), 1u);
    // Dropping ".wav" (4 characters) from the moved name gives its stem, whose result name must be
    // the single result, so the moved input is the one that was written.
    EXPECT_EQ(result_name(moved[0].substr(0, moved[0].size() - 4)), results[0]);
    ASSERT_EQ(left.size(), 2u);
    const std::string failed_line = "Details:  test pipeline failed on in/";
    const auto at = r.out.find(failed_line);
    ASSERT_NE(at, std::string::npos) << r.out;
    // All stems have the same length, so the stem length plus 4 for ".wav" cuts exactly the failed
    // file name out of the detail. That name must be one of the two inputs left behind.
    const std::string failed = r.out.substr(at + failed_line.size(), stems[0].size() + 4);
    EXPECT_NE(std::find(left.begin(), left.end(), failed), left.end());
    EXPECT_EQ(r.out.substr(0, at), "\n\nError 4: Process File Mal-Formmated\n");
}

TEST(RunLoop, TwoInputsWithOneResultNameStopBeforeTheSecond) {
    TempDir dir;
    fs::create_directory(dir.file("in"));
    fs::create_directory(dir.file("out"));
    dir.write("in/L01_A_C_2024-01-15.wav", "first");
    // The .wav and .mp3 inputs share a stem and so map to the same result name. The second one is
    // refused with status 3 before anything is written for it.
    dir.write("in/L01_A_C_2024-01-15.mp3", "second");
    auto r = run_driver({"in", "out", "-v", "0"}, dir.path());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // The detail names the result by output directory and stem with its timestamp, without the
    // "_0.bvx" ending.
    EXPECT_EQ(r.out,
              "\n\nError 3: Process File or Path Access Error\nDetails:  Error, FileOut "
              "out/L01_A_C_2024-01-15T00:00:00+00:00 is already a result of this run!\n");
    EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{result_name("L01_A_C_2024-01-15")});
}

TEST(FileMove, MovesIntoTheMoveDirectoryUnderTheFileName) {
    TempDir dir;
    fs::create_directories(dir.file("rec/day"));
    fs::create_directory(dir.file("out"));
    fs::create_directory(dir.file("done"));
    dir.write("rec/day/L01_A_C_2024-01-15.wav", "audio");

    // Without -e the file stays.
    auto r = run_driver({"rec/day/L01_A_C_2024-01-15.wav", "out", "-v", "0"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.file("rec/day/L01_A_C_2024-01-15.wav")));

    // A leading "./" and a trailing slash are accepted on the move directory. The file arrives
    // there under its bare file name, without rec/day.
    r = run_driver({"rec/day/L01_A_C_2024-01-15.wav", "out", "-e", "./done/", "-v", "0"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\n");
    EXPECT_FALSE(fs::exists(dir.file("rec/day/L01_A_C_2024-01-15.wav")));
    EXPECT_EQ(read_text(dir.file("done/L01_A_C_2024-01-15.wav")), "audio");
}

TEST(FileMove, MissingMoveDirectoryEndsAfterTheFirstResult) {
    TempDir dir;
    fs::create_directory(dir.file("out"));
    dir.write("L01_A_C_2024-01-15.wav", "audio");
    dir.write("plain", "a file");
    // A missing path and a regular file are both refused as the move directory. The refusal comes
    // after the result is written, and the input stays where it was.
    for (const char* move : {"nowhere", "plain"}) {
        auto r = run_driver({"L01_A_C_2024-01-15.wav", "out", "-e", move, "-v", "0"}, dir.path());
        EXPECT_EQ(r.status, 3) << move;
        EXPECT_EQ(r.out,
                  std::string("\nError 3: Process File or Path Access Error\nDetails:  Error, PathMove ") +
                      move + " is not a valide Path!\n");
        EXPECT_TRUE(fs::exists(dir.file("out/" + result_name("L01_A_C_2024-01-15"))));
        EXPECT_TRUE(fs::exists(dir.file("L01_A_C_2024-01-15.wav")));
    }
}

TEST(FileMove, MoveDirectoryThatAlreadyHoldsTheFileIsNoConflict) {
    // The file is its own target: there is nothing to move and nothing another file could lose.
    TempDir dir;
    fs::create_directory(dir.file("in"));
    fs::create_directory(dir.file("out"));
    dir.write("in/L01_A_C_2024-01-15.wav", "a");
    dir.write("L02_A_C_2024-01-16.wav", "b");
    // In both runs the move directory already holds the input: "in/" for the directory run, "."
    // for a file in the working directory. Each run prints one report, ends with 0 and leaves both
    // inputs unchanged, and out collects two results over the two runs.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"in", "out", "-e", "in/", "-v", "0"},
                                               {"L02_A_C_2024-01-16.wav", "out", "-e", ".", "-v", "0"}}) {
        auto r = run_driver(args, dir.path());
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "\n") << args[0];
    }
    EXPECT_EQ(read_text(dir.file("in/L01_A_C_2024-01-15.wav")), "a");
    EXPECT_EQ(read_text(dir.file("L02_A_C_2024-01-16.wav")), "b");
    EXPECT_EQ(list_dir(dir.file("out")).size(), 2u);
}

TEST(FileMove, NeverReplacesAFileInTheMoveDirectory) {
    TempDir dir;
    fs::create_directory(dir.file("out"));
    // A directory named like the second recording inside done is used by the second run below.
    fs::create_directories(dir.file("done/L02_A_C_2024-01-16.wav"));
    dir.write("L01_A_C_2024-01-15.wav", "new recording");
    dir.write("done/L01_A_C_2024-01-15.wav", "archived recording");
    dir.write("L02_A_C_2024-01-16.wav", "other");

    // done already holds a file named L01_A_C_2024-01-15.wav: the run ends with 3, both files keep
    // their content, and the result exists because it is written before the move.
    auto r = run_driver({"L01_A_C_2024-01-15.wav", "out", "-e", "done", "-v", "0"}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              "\nError 3: Process File or Path Access Error\nDetails:  Error, PathMove done already holds "
              "L01_A_C_2024-01-15.wav, the file was not moved!\n");
    EXPECT_EQ(read_text(dir.file("done/L01_A_C_2024-01-15.wav")), "archived recording");
    EXPECT_EQ(read_text(dir.file("L01_A_C_2024-01-15.wav")), "new recording");
    EXPECT_TRUE(fs::exists(dir.file("out/" + result_name("L01_A_C_2024-01-15"))));

    // A directory of that name in the move directory is not replaced either.
    r = run_driver({"L02_A_C_2024-01-16.wav", "out", "-e", "done", "-v", "0"}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(fs::is_directory(dir.file("done/L02_A_C_2024-01-16.wav")));
    EXPECT_EQ(read_text(dir.file("L02_A_C_2024-01-16.wav")), "other");
}
