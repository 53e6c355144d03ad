/*
 * Checks the command line's handling of its input and output paths by running the program in a
 * temporary directory that holds one entry of each kind: a recording, a plain file, two
 * directories, a FIFO, a dangling link and a link to a directory. Each failing argument set must
 * end with status 3. It must print the fatal lines on standard output and nothing on standard
 * error. Passing sets must get through to the run and write a result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_helpers.hpp"

using namespace veltrosan::testing;

namespace {

// Inputs and outputs of every kind the checks tell apart.
struct PathFixture {
    TempDir dir;
    PathFixture() {
        dir.write("L01_A_C_2024-01-15.wav", "audio");
        dir.write("plain", "not a directory");
        std::filesystem::create_directory(dir.file("indir"));
        std::filesystem::create_directory(dir.file("out"));
        // A FIFO is neither a regular file nor a directory, so it fails both as an input and as an
        // output path.
        mkfifo(dir.file("fifo").c_str(), 0600);
        // The link itself exists but its target does not, and the cases expect it to be reported
        // like a missing input.
        std::filesystem::create_symlink("nowhere", dir.file("dangling"));
        // The relative target resolves next to the link, so outlink leads to the out directory.
        std::filesystem::create_symlink("out", dir.file("outlink"));
    }
};

// Builds the exact standard output of a code-3 failure; note the two spaces after "Details:".
std::string fatal3(const std::string& detail) {
    return "Error 3: Process File or Path Access Error\nDetails:  " + detail + "\n";
}

}  // namespace

TEST(PathChecks, EachFailingCheckEndsWithCodeThreeInOrder) {
    PathFixture fx;
    struct Case {
        std::vector<std::string> args;
        std::string detail;
    };
    // The detail repeats each argument as typed, so "./sub/../nope.wav" is not normalised. A
    // directory input given with -d is refused before the missing output directory is looked at.
    const std::vector<Case> cases = {
        // The input check comes first even when the output is missing too.
        {{"nope.wav", "nodir"}, "Error, FileIn nope.wav is not a valide Path or File!"},
        {{"./sub/../nope.wav", "out"}, "Error, FileIn ./sub/../nope.wav is not a valide Path or File!"},
        {{"dangling", "out"}, "Error, FileIn dangling is not a valide Path or File!"},
        {{"indir", "nodir", "-d", "2024-01-15"}, "Error, Input path found, no -date allowed!"},
        {{"fifo", "out"}, "Error, Input File or Path Error"},
        {{"L01_A_C_2024-01-15.wav", "nodir/"}, "Error, PathOut nodir/ is not a valide Path!"},
        {{"L01_A_C_2024-01-15.wav", "plain"}, "Error, PathOut plain must be a Path, not a File!"},
        {{"L01_A_C_2024-01-15.wav", "fifo"}, "Error, PathOut fifo must be a Path!"},
        {{"indir", "fifo"}, "Error, PathOut fifo must be a Path!"},
    };
    for (const auto& c : cases) {
        // The fixture directory is the working directory, so the relative names in the cases
        // resolve inside it.
        auto r = run_program(c.args, fx.dir.path());
        EXPECT_EQ(r.status, 3) << c.detail;
        EXPECT_EQ(r.out, fatal3(c.detail));
        EXPECT_EQ(r.err, "");
    }
    // The fatal lines are printed at verbosity 0 as well.
    auto quiet = run_program({"nope.wav", "out", "-v", "0"}, fx.dir.path());
    EXPECT_EQ(quiet.out, fatal3("Error, FileIn nope.wav is not a valide Path or File!"));
}

TEST(PathChecks, PassingChecksReachTheRun) {
    PathFixture fx;
    // An empty -d with a directory counts as absent; links are followed.
    auto r = run_driver({"indir", "outlink", "-d", ""}, fx.dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    // The output is given through the link with a trailing slash, and the single result lands in
    // out itself.
    r = run_driver({"L01_A_C_2024-01-15.wav", "outlink/", "-v", "0"}, fx.dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(list_dir(fx.dir.file("out")),
              std::vector<std::string>{"L01_A_C_2024-01-15T00:00:00+00:00_0.bvx"});
}
