/*
 * Tests the program's command-line front end by running it as a child process and comparing its
 * exit status, standard output and standard error, using the helpers run_program, run_driver and
 * run_process. Help and version requests end with status 0 on standard output. Rejected command
 * lines end with status 2, printing the usage block and one error line on standard error. A -v or
 * -p value that is not an integer ends with status 1. Tests built on Workspace run the driver
 * inside a temporary directory and then read fields back from the result file the pipeline writes
 * there; the last test checks the restart that asks for huge pages.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_helpers.hpp"

using namespace veltrosan::testing;

namespace {

// The exact head of every help text; each rejected command line prints it verbatim before its
// error line on standard error.
const std::string kUsage =
    "usage: brenvoll [-h] [-l LINE] [-a AGENT] [-r CUSTOMER] [-d DATE]\n"
    "                [-t TIMEZONE] [-s SEPARATOR] [-f FORMAT] [-e MOVE]\n"
    "                [-v VERBOSE] [-p PROJECT] [-g TAG] [--version]\n"
    "                filein pathout\n";

// The underscores split the name into line, agent, customer and date. kReport is what the default
// verbosity prints once those four fields are recognized.
const std::string kFile = "L01_A1234_C5678_2024-01-15.wav";
const std::string kReport =
    "Parameters recognized\n    Line: L01    Agent: A1234    Customer: C5678    Date: 2024-01-15\n";

// A working directory with one well-named input file and an output directory.
struct Workspace {
    // Removed with the Workspace, so each test starts from a fresh directory.
    TempDir dir;
    // Tests pass kFile and "out" as paths relative to dir.path(), so both must exist before the
    // driver runs.
    Workspace() {
        dir.write(kFile, "audio");
        std::filesystem::create_directory(dir.file("out"));
    }
};

}  // namespace

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
    auto version = run_program({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "brenvoll 0.1.1\n");
    EXPECT_EQ(version.err, "");

    auto help = run_program({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.substr(0, kUsage.size()), kUsage);
    // For options whose flag column is too wide, the help puts the description on its own indented
    // line, and only that line is checked.
    for (const char* line :
         {"\nbrenvoll 0.1.1\n\npositional arguments:\n", "  filein                Input File or Path\n",
          "  pathout               Output Path\n",
          "  -h, --help            show this help message and exit\n",
          "  -l LINE, --line LINE  Force Receive Line (optional)\n",
          "  -a AGENT, --agent AGENT\n                        Force agent (optional)\n",
          "  -r CUSTOMER, --customer CUSTOMER\n                        Force Customer (optional)\n",
          "  -d DATE, --date DATE  Force Date of Contact (optional)\n",
          "                        Timezone only if naive Date (optional)\n",
          "                        Define Separator (optional)\n",
          "                        Define Format (optional)\n",
          "  -e MOVE, --move MOVE  Move source file to Path (optional)\n",
          "                        Verbose level (optional)\n",
          "                        Project name (optional)\n",
          "  -g TAG, --tag TAG     Alternative to tag.yaml file (optional)\n",
          "  --version             show program's version number and exit\n"}) {
        // Streaming the fragment names the one that is missing when the search fails.
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    }

    // Acted on when met: without the positionals, abbreviated, or before words the parser would reject.
    // At the head of a group of short options it acts the same way.
    const std::vector<std::vector<std::string>> help_forms = {{"--help"},
                                                              {"--he"},
                                                              {"onlyone", "-h"},
                                                              {"-h", "--bogus", "a", "b", "c"},
                                                              {"-hv", "3"},
                                                              {"in.wav", "out", "-hv3"},
                                                              {"-hh"}};
    for (const std::vector<std::string>& args : help_forms) {
        auto r = run_program(args);
        // Status 0 shows that help wins over rejected words such as "--bogus" or a lone
        // positional.
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out.substr(0, kUsage.size()), kUsage) << args[0];
    }
    // "--vers" is an unambiguous prefix of --version, unlike "--ver", which the error cases show
    // also matches --verbose. Version is acted on even before a rejected option.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--vers"}, {"x", "--version"}, {"--version", "--bogus"}}) {
        auto r = run_program(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "brenvoll 0.1.1\n");
    }
}

// On rejection stdout stays empty, and stderr is exactly kUsage, then "brenvoll: error: ", then
// the message.
TEST(CommandLine, RejectedCommandLinesGoToStandardErrorWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // "-v" followed by "-l" counts as a missing value because "-l" reads as an option. Unknown
    // words are gathered into one message. An ambiguous "--ver" is rejected even after -h, unlike
    // the unknown "--bogus" among the help forms.
    const std::vector<Case> cases = {
        {{}, "the following arguments are required: filein, pathout"},
        {{"in.wav"}, "the following arguments are required: pathout"},
        {{"in.wav", "out", "third"}, "unrecognized arguments: third"},
        {{"in.wav", "out", "--bogus", "-x"}, "unrecognized arguments: --bogus -x"},
        {{"in.wav", "out", "-l"}, "argument -l/--line: expected one argument"},
        {{"in.wav", "out", "--verbose"}, "argument -v/--verbose: expected one argument"},
        {{"in.wav", "out", "-v", "-l", "x"}, "argument -v/--verbose: expected one argument"},
        {{"--ver", "in.wav", "out"}, "ambiguous option: --ver could match --verbose, --version"},
        {{"-h", "--ver"}, "ambiguous option: --ver could match --verbose, --version"},
        {{"--help=yes"}, "argument -h/--help: ignored explicit argument 'yes'"},
    };
    for (const auto& c : cases) {
        auto r = run_program(c.args);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_EQ(r.out, "") << c.error;
        EXPECT_EQ(r.err, kUsage + "brenvoll: error: " + c.error + "\n");
    }
}

TEST(CommandLine, OptionValueFormsAndAbbreviations) {
    // Every form runs in this same directory, so each run needs the input file to still be in
    // place.
    Workspace ws;
    // Every form sets the verbosity to 0: the report shrinks to its one empty line.
    const std::vector<std::vector<std::string>> forms = {
        {"-v", "0"},     {"-v0"},      {"-v=0"},      {"--verbose", "0"},    {"--verbose=0"},
        {"--verb", "0"}, {"--verb=0"}, {"-v", " 0 "}, {"-v", "2", "-v", "0"}};
    // The last form shows that a later -v overrides an earlier one, and " 0 " shows that
    // surrounding spaces are accepted.
    for (const auto& form : forms) {
        std::vector<std::string> args = {kFile, "out"};
        // Putting the options between the two positionals checks that parsing does not require
        // options to come last.
        args.insert(args.begin() + 1, form.begin(), form.end());  // between the positionals
        auto r = run_driver(args, ws.dir.path());
        EXPECT_EQ(r.status, 0) << form[0] << r.err;
        EXPECT_EQ(r.out, "\n") << form[0];
    }
    // An empty -v keeps verbosity 2.
    auto r = run_driver({"-v", "", kFile, "out"}, ws.dir.path());
    EXPECT_EQ(r.out, kReport);
    // A value that starts with a hyphen but reads as a negative number is a value.
    r = run_driver({kFile, "out", "-v", "-1"}, ws.dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // A verbosity below zero prints the same single empty line as 0.
    EXPECT_EQ(r.out, "\n");
}

// The input and output here do not exist, yet the status is 1 rather than a path or naming error,
// so the integer check runs first. "-v3.0" shows that a decimal is refused as well.
TEST(CommandLine, VerboseOrProjectThatIsNoIntegerEndsWithStatusOneBeforePathChecks) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"missing.wav", "missing", "-v", "x"},
                                               {"missing.wav", "missing", "-p", "12a"},
                                               {"a", "b", "-v3.0"}}) {
        auto r = run_program(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("unexpected failure"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("no integer"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, RunWideValuesReachThePipeline) {
    Workspace ws;
    // The command field records this canonical driver path, followed by the arguments joined with
    // single spaces.
    const std::string driver = std::filesystem::canonical(driver_path("brenvoll_driver")).string();
    // The result name is the four fields with the date expanded to midnight and an offset, plus
    // the suffix "_0.bvx".
    const std::string result = "out/L01_A1234_C5678_2024-01-15T00:00:00+00:00_0.bvx";

    auto r = run_driver({kFile, "out", "-p", "12", "--tag", "mytags"}, ws.dir.path());
    // ASSERT stops here, because every check below reads a file that exists only after a
    // successful run.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = read_text(ws.dir.file(result));
    EXPECT_EQ(result_field(text, "command"), driver + " " + kFile + " out -p 12 --tag mytags");
    EXPECT_EQ(result_field(text, "project"), "12");
    EXPECT_EQ(result_field(text, "tag"), "mytags");
    EXPECT_EQ(result_field(text, "operation"), "brenvoll 0.1.1");
    EXPECT_EQ(result_field(text, "dispatcher"), "1");
    // The input was given as a bare name and is recorded with a "./" prefix.
    EXPECT_EQ(result_field(text, "infile"), "./" + kFile);
    EXPECT_EQ(result_field(text, "filein"), "./" + kFile);
    // outfile is the result path without its "_0.bvx" suffix.
    EXPECT_EQ(result_field(text, "outfile"), "out/L01_A1234_C5678_2024-01-15T00:00:00+00:00");
    // The pipeline receives the fields as a dictionary written in Python style, with the date
    // already expanded.
    EXPECT_EQ(result_field(text, "main"),
              "{'date': '2024-01-15T00:00:00+00:00', 'line': 'L01', 'agent': 'A1234', 'customer': 'C5678'}");
    EXPECT_EQ(r.out, kReport);

    // -p absent or empty: the empty text; -g absent: none.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{kFile, "out"}, {kFile, "out", "-p", ""}}) {
        r = run_driver(args, ws.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        text = read_text(ws.dir.file(result));
        // The result keeps apart an empty project, shown as '', and an absent tag, shown as None.
        EXPECT_EQ(result_field(text, "project"), "''");
        EXPECT_EQ(result_field(text, "tag"), "None");
    }
}

// Words that are not valid UTF-8 do what their bytes say (a forced field names the result file,
// the move directory is found), and reach the result as text: one U+FFFD per such byte.
TEST(CommandLine, WordsThatAreNoUtf8KeepTheirBytesForFilesAndBecomeText) {
    Workspace ws;
    // The byte 0xFF makes this directory name invalid UTF-8; it is the target of -e below.
    std::filesystem::create_directory(ws.dir.file("d\xFF"));
    const std::string driver = std::filesystem::canonical(driver_path("brenvoll_driver")).string();
    const auto r = run_driver({kFile, "out", "-l", "X\xE9", "-e", "d\xFF"}, ws.dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string result = "out/X\xE9_A1234_C5678_2024-01-15T00:00:00+00:00_0.bvx";
    ASSERT_TRUE(std::filesystem::exists(ws.dir.file(result)));
    // The source file was moved into the directory whose name holds that raw byte.
    EXPECT_TRUE(std::filesystem::exists(ws.dir.file("d\xFF/" + kFile)));
    const std::string text = read_text(ws.dir.file(result));
    // The UTF-8 encoding of U+FFFD, which stands in for each invalid byte in the result's text.
    const std::string r1 = "\xEF\xBF\xBD";
    EXPECT_EQ(result_field(text, "command"), driver + " " + kFile + " out -l X" + r1 + " -e d" + r1);
    EXPECT_EQ(result_field(text, "main"), "{'date': '2024-01-15T00:00:00+00:00', 'line': 'X" + r1 +
                                              "', 'agent': 'A1234', 'customer': 'C5678'}");
    // The input's own name is valid: no warning, the forced field shown escaped.
    EXPECT_EQ(r.out,
              "Parameters recognized\n    Line: X\\xe9    Agent: A1234    Customer: C5678    Date: "
              "2024-01-15\n");
}

TEST(CommandLine, ProgramRunsTheFullPipeline) {
    // Its first stage reads the configuration files, which this working directory lacks.
    Workspace ws;
    // The same status 2 that rejected command lines use, but here the messages go to stdout and
    // stderr stays empty.
    auto r = run_program({kFile, "out"}, ws.dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kReport +
                         "Loading Veltrosan.yaml Config File..\n"
                         "Error 2: Config File Read Error\n"
                         "Details:  Error, Reading YAML File keys.yaml!\n");
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, RestartsOnceAskingForHugePagesAndKeepsEverythingElse) {
    const std::string driver = driver_path("restart_driver");
    const char* inherited = std::getenv("GLIBC_TUNABLES");
    // The expected value when a case sets nothing. Take the inherited GLIBC_TUNABLES as they are
    // if they already mention hugetlb; otherwise append ":glibc.malloc.hugetlb=1". With nothing
    // inherited, use the tunable alone.
    const std::string plain = inherited == nullptr ? "glibc.malloc.hugetlb=1"
                              : std::string(inherited).find("glibc.malloc.hugetlb") != std::string::npos
                                  ? std::string(inherited)
                                  : std::string(inherited) + ":glibc.malloc.hugetlb=1";
    struct Case {
        std::vector<std::string> env;
        std::string tunables;
    };
    // An empty env leaves the child with the test's own environment, which is why the first case
    // expects the plain value computed above.
    const std::vector<Case> cases = {
        {{}, plain},
        {{"GLIBC_TUNABLES=glibc.malloc.arena_max=2"}, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        // A setting the user made is theirs to keep.
        {{"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}, "glibc.malloc.hugetlb=0"},
    };
    for (const Case& c : cases) {
        ProcessOptions options;
        options.env = c.env;
        // An argument with a space, an empty one and "-v3" must survive the restart unchanged.
        const auto result = run_process({driver, "a b", "", "-v3"}, options);
        EXPECT_EQ(result.status, 0);
        // The restart driver prints the tunables it ended up with, then each argument on its own
        // line; the empty argument gives the empty line.
        EXPECT_EQ(result.out, c.tunables + "\na b\n\n-v3\n") << (c.env.empty() ? "" : c.env[0]);
    }
}
