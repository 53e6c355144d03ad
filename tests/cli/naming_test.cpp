#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_helpers.hpp"
#include "core/unicode.hpp"

using namespace veltrosan::testing;

namespace {

const std::string kIso = "T00:00:00+00:00";

struct NamingCase {
    std::string file;               // input file name, given as a bare name
    std::vector<std::string> args;  // options
    std::string result;             // expected result base name in out/ (empty: failure)
    std::string detail;             // expected code-6 detail (with an empty result)
};

// Runs one case in a fresh directory and checks the result file or the fatal exit.
void check_case(const NamingCase& c) {
    TempDir dir;
    dir.write(c.file, "audio");
    std::filesystem::create_directory(dir.file("out"));
    std::vector<std::string> args = {c.file, "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_driver(args, dir.path());
    std::string where = c.file;
    for (const auto& a : c.args) where += " " + a;
    if (c.result.empty()) {
        EXPECT_EQ(r.status, 6) << where << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "Error 6: Process File Wrong Name\nDetails:  " + c.detail + "\n") << where;
        EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{}) << where;
    } else {
        EXPECT_EQ(r.status, 0) << where << "\n" << r.out << r.err;
        EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{c.result + "_0.bvx"}) << where;
    }
}

}  // namespace

TEST(InputNaming, DefaultMode) {
    const std::vector<NamingCase> cases = {
        {"L01_A1234_C5678_2024-01-15.wav", {}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        {"L01_A1234_C5678_2024-01-15.wav", {"-l", "X"}, "X_A1234_C5678_2024-01-15" + kIso, ""},
        {"L01_A1234_C5678_2024-01-15.wav", {"-d", "2024-02-01"}, "L01_A1234_C5678_2024-02-01" + kIso, ""},
        {"A1234_C5678_2024-01-15.wav", {"-l", "X"}, "X_A1234_C5678_2024-01-15" + kIso, ""},
        {"P_C5678_2024-01-15.wav", {"-l", "X", "-a", "Y"}, "X_Y_C5678_2024-01-15" + kIso, ""},
        {"P_Q_2024-01-15.wav", {"-l", "X", "-r", "Z"}, "X_P_Z_2024-01-15" + kIso, ""},
        {"P_Q_R.wav", {"-d", "2024-01-15", "-r", "Z"}, "P_Q_Z_2024-01-15" + kIso, ""},
        {"P_Q.wav", {"-d", "2024-01-15", "-r", "Z", "-a", "Y"}, "P_Y_Z_2024-01-15" + kIso, ""},
        {"P_C5678.wav", {"-d", "2024-01-15", "-l", "X", "-a", "Y"}, "X_Y_C5678_2024-01-15" + kIso, ""},
        {"P_2024-01-15.wav", {"-l", "X", "-a", "Y", "-r", "Z"}, "X_Y_Z_2024-01-15" + kIso, ""},
        {"L01__C5678_2024-01-15.wav", {}, "L01__C5678_2024-01-15" + kIso, ""},
        {"L01_A1234_C5678_2024-01-15.wav", {"-f", ""}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        {"L01_A_C_2023-05-12 10:20.wav", {"-t", "Europe/Berlin"}, "L01_A_C_2023-05-12T10:20:00+02:00", ""},
        {"L01_A_C_20240115-102030.wav", {}, "L01_A_C_2024-01-15T10:20:30+00:00", ""},
        {"L01_A_C_15.01.24.wav", {}, "L01_A_C_2024-01-15" + kIso, ""},
        {"L01_A1234_C5678_X.wav", {}, "", "Error, Wrong Date parameter X!"},
        {"L01_A1234_C5678_2024-03.wav", {}, "", "Error, Wrong Date parameter 2024-03!"},
        {"L01_A_C_2024-01-15.wav", {"-t", "/etc/localtime"}, "", "Error, Wrong Date parameter 2024-01-15!"},
    };
    for (const auto& c : cases) check_case(c);
}

TEST(InputNaming, AllForcedMode) {
    const std::vector<std::string> forced = {"-l", "X", "-a", "Y", "-r", "Z"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = forced;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::vector<NamingCase> cases = {
        // The name is not looked at, -f and -s are not read.
        {"noextension", with({"-d", "2024-01-15"}), "X_Y_Z_2024-01-15" + kIso, ""},
        {"a_b_c_d_e_f.wav", with({"-d", "2024-01-15", "-f", "xx", "-s", "#"}), "X_Y_Z_2024-01-15" + kIso, ""},
        {"any.wav", with({"-d", "2024-13-45"}), "", "Error, Wrong Date parameter 2024-13-45"},
    };
    for (const auto& c : cases) check_case(c);
}

TEST(InputNaming, FormatMode) {
    const std::vector<NamingCase> cases = {
        {"L01_2024-01-15_A1234_C5678.wav", {"-f", "ldac"}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        {"L01_2024-01-15_A1234_C5678.wav", {"-f", "ld"}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        {"L01_A1234_C5678.wav", {"-f", "la"}, "", "Error, no Date parameter given!"},
        {"L01_A1234_C5678.wav", {"-f", "la", "-d", "2024-01-15"}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        {"L01_X_2024-01-15.wav", {"-f", "l", "-a", "Y", "-r", "Z"}, "L01_Y_Z_2024-01-15" + kIso, ""},
        {"L01_X_Q.wav", {"-f", "l", "-a", "Y", "-r", "Z"}, "", "Error, Wrong Date parameter Q"},
        {"C5678_A1234.wav",
         {"-f", "ca", "-l", "X", "-d", "2024-01-15"},
         "X_A1234_C5678_2024-01-15" + kIso,
         ""},
        {"L01__C5678_2024-01-15.wav", {"-f", "lacd"}, "", "Error, no agent parameter given!"},
        {"_A_C_2024-01-15.wav", {"-f", "lacd"}, "", "Error, no Line parameter given!"},
        {"L01_A__2024-01-15.wav", {"-f", "lacd"}, "", "Error, no Customer parameter given!"},
        {"L01_A_C_.wav", {"-f", "lacd"}, "", "Error, no Date parameter given!"},
        {"L01_A_C.wav",
         {"-f", "lacd", "-d", "2024-01-15"},
         "",
         "Error, Filename has incorrect number of parameters!"},
        {"L01_A_C_2024-01-15.wav", {"-f", "lx"}, "", "Error, Wrong format caracter x!"},
        {"L01_A_C_2024-01-15.wav", {"-f", "LA"}, "", "Error, Wrong format caracter L!"},
        {"L01_A_C_2024-01-15.wav", {"-f", "l\xc3\xa9"}, "", "Error, Wrong format caracter \xc3\xa9!"},
        {"L01_A_C_2024-01-15.wav", {"-f", "lal"}, "", "Error, Wrong Format duplication l"},
        {"L01_A_C_2024-01-15.wav", {"-f", "aax"}, "", "Error, Wrong Format duplication a"},
    };
    for (const auto& c : cases) check_case(c);
}

TEST(InputNaming, ForcedFieldsMayNotLeaveTheOutputDirectory) {
    const std::vector<NamingCase> cases = {
        {"L01_A_C_2024-01-15.wav", {"-l", "../x"}, "", "Error, Wrong Line parameter ../x!"},
        {"L01_A_C_2024-01-15.wav", {"-a", "a/b"}, "", "Error, Wrong agent parameter a/b!"},
        {"L01_A_C_2024-01-15.wav",
         {"-r", "/abs", "-l", "X", "-a", "Y", "-d", "2024-01-15"},
         "",
         "Error, Wrong Customer parameter /abs!"},
        {"L01_A_C_2024-01-15.wav", {"-l", ".."}, ".._A_C_2024-01-15" + kIso, ""},
    };
    for (const auto& c : cases) check_case(c);
}

TEST(InputNaming, ReportAndPaths) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("rec/day"));
    dir.write("rec/day/P_C5678.wav", "audio");
    std::filesystem::create_directory(dir.file("out"));
    auto r =
        run_driver({"./rec//day/P_C5678.wav", "out/", "-d", "2024-01-15", "-l", "X", "-a", "Y"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The report shows the date as written, before conversion.
    EXPECT_EQ(r.out,
              "Parameters recognized\n    Line: X    Agent: Y    Customer: C5678    Date: 2024-01-15\n");
    const std::string text = read_text(dir.file("out/X_Y_C5678_2024-01-15T00:00:00+00:00_0.bvx"));
    EXPECT_EQ(result_field(text, "infile"), "rec/day/P_C5678.wav");
    EXPECT_EQ(result_field(text, "outfile"), "out/X_Y_C5678_2024-01-15T00:00:00+00:00");

    // An item longer than the terminal wraps on its own.
    const std::string long_line(100, 'L');
    dir.write(long_line + "_A_C_2024-01-15.wav", "audio");
    r = run_driver({long_line + "_A_C_2024-01-15.wav", "."}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Parameters recognized\n    Line: " + long_line.substr(0, 70) + "\n    " +
                         long_line.substr(70) + "    Agent: A    Customer: C    Date: 2024-01-15\n");
    EXPECT_TRUE(std::filesystem::exists(dir.file(long_line + "_A_C_2024-01-15T00:00:00+00:00_0.bvx")));
}

// Texts taken from a file name reach the console with their control characters escaped; the
// result file's name keeps them as they are.
TEST(InputNaming, ControlCharactersFromTheNameShowAsEscapes) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("in"));
    std::filesystem::create_directory(dir.file("out"));
    const std::string name = "L\x1b[31m01_A\tB_C\x07\xC2\x9Bm_2024-01-15";
    dir.write("in/" + name + ".wav", "audio");
    auto r = run_driver({"in/" + name + ".wav", "out"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "Parameters recognized\n    Line: L\\x1b[31m01    Agent: A\\tB    Customer: C\\x07\\x9bm"
              "    Date: 2024-01-15\n");
    EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{name + "T00:00:00+00:00_0.bvx"});

    // The same in the fatal lines: a date part that is none, and a second file of one result name.
    dir.write("in/L01_A_C_\x1b[2J.wav", "audio");
    r = run_driver({"in/L01_A_C_\x1b[2J.wav", "out"}, dir.path());
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "Error 6: Process File Wrong Name\nDetails:  Error, Wrong Date parameter \\x1b[2J!\n");
    std::filesystem::remove(dir.file("in/L01_A_C_\x1b[2J.wav"));
    dir.write("in/" + name + ".mp3", "audio");
    r = run_driver({"in", "out"}, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(
        r.out.find("Details:  Error, FileOut out/L\\x1b[31m01_A\\tB_C\\x07\\x9bm_2024-01-15T00:00:00+00:00 "
                   "is already a result of this run!\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

    // And in the usage line, which quotes the arguments.
    r = run_program({"in", "out", "\x1b[2J"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("error: unrecognized arguments: \\x1b[2J\n"), std::string::npos) << r.err;
}

// A name that is not valid UTF-8 (a Latin-1 letter, a lone 0x9B, 0xFF 0xFE, a cut-short or an
// overlong sequence): the result's file name keeps the bytes, so it sits beside its input; the
// fields become text with one U+FFFD per byte that is not part of valid UTF-8; a warning names the
// input with those bytes escaped, as the rest of the console shows them.
TEST(InputNaming, NameThatIsNoUtf8KeepsItsBytesInTheResultNameAndGivesTextFields) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string name;   // without extension
        std::string shown;  // the name as the console shows it
        std::string text;   // the name as a text of the result
        std::string main;   // the naming fields as the pipeline gets them
    };
    const std::vector<Case> cases = {
        {"L01_Jos\xE9_C5678_2024-01-15", "L01_Jos\\xe9_C5678_2024-01-15", "L01_Jos" + r + "_C5678_2024-01-15",
         "'line': 'L01', 'agent': 'Jos" + r + "', 'customer': 'C5678'"},
        {"L\x9Bx_A_C_2024-01-15", "L\\x9bx_A_C_2024-01-15", "L" + r + "x_A_C_2024-01-15",
         "'line': 'L" + r + "x', 'agent': 'A', 'customer': 'C'"},
        {"L01_A_C\xFF\xFE_2024-01-15", "L01_A_C\\xff\\xfe_2024-01-15", "L01_A_C" + r + r + "_2024-01-15",
         "'line': 'L01', 'agent': 'A', 'customer': 'C" + r + r + "'"},
        {"L01_A_C\xE2\x82_2024-01-15", "L01_A_C\\xe2\\x82_2024-01-15", "L01_A_C" + r + r + "_2024-01-15",
         "'line': 'L01', 'agent': 'A', 'customer': 'C" + r + r + "'"},
        {"L01_A\xC0\xAF_C_2024-01-15", "L01_A\\xc0\\xaf_C_2024-01-15", "L01_A" + r + r + "_C_2024-01-15",
         "'line': 'L01', 'agent': 'A" + r + r + "', 'customer': 'C'"},
    };
    const std::string driver = std::filesystem::canonical(driver_path("brenvoll_driver")).string();
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::create_directory(dir.file("in"));
        std::filesystem::create_directory(dir.file("out"));
        dir.write("in/" + c.name + ".wav", "audio");
        const auto run = run_driver({"in/" + c.name + ".wav", "out"}, dir.path());
        ASSERT_EQ(run.status, 0) << c.shown << "\n" << run.out << run.err;
        EXPECT_EQ(list_dir(dir.file("out")), std::vector<std::string>{c.name + kIso + "_0.bvx"}) << c.shown;
        const std::string text = read_text(dir.file("out/" + c.name + kIso + "_0.bvx"));
        EXPECT_EQ(result_field(text, "main"), "{'date': '2024-01-15T00:00:00+00:00', " + c.main + "}")
            << c.shown;
        EXPECT_EQ(result_field(text, "infile"), "in/" + c.name + ".wav") << c.shown;  // opened as it is
        EXPECT_EQ(result_field(text, "command"), driver + " in/" + c.text + ".wav out") << c.shown;
        // Once, before the fields; wrapped to the console's width like every line.
        const std::size_t fields = run.out.find("Parameters recognized\n");
        ASSERT_NE(fields, std::string::npos) << run.out;
        std::string warning = run.out.substr(0, fields);
        std::replace(warning.begin(), warning.end(), '\n', ' ');
        EXPECT_EQ(warning, "Warning, name of input in/" + c.shown +
                               ".wav is not valid UTF-8, the result shows each invalid byte as U+FFFD! ");
        EXPECT_EQ(run.out.find("Warning", fields), std::string::npos) << run.out;
        EXPECT_EQ(veltrosan::unicode::invalid_utf8_at(run.out), std::string::npos) << run.out;
    }
}

TEST(InputNaming, UnknownZoneEndsAsUnexpectedFailure) {
    TempDir dir;
    dir.write("L01_A_C_2024-01-15T10:00+01:00.wav", "audio");
    std::filesystem::create_directory(dir.file("out"));
    for (const char* zone : {"europe/berlin", "Nowhere/City"}) {
        auto r = run_driver({"L01_A_C_2024-01-15T10:00+01:00.wav", "out", "-t", zone}, dir.path());
        EXPECT_EQ(r.status, 1) << zone;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("brenvoll: unexpected failure: veltrosan::config::UnknownTimeZone: unknown time zone: ") + zone + "\n");
    }
}

TEST(FileNameSplitting, SeparatorsAndRanges) {
    const std::vector<NamingCase> cases = {
        // Underscore first: the hyphens of the date stay.
        {"L01_A1234_C5678_2024-01-15.wav", {}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        // Six candidates give one part each, the hyphen gives four.
        {"L01-A1234-C5678-20240115.wav", {}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        {"a_b_c_d_e.wav", {}, "", "Error, Filename has incorrect number of parameters!"},
        // Range 3 to 4: the point in the stem separates.
        {"a_b.c.d.wav", {"-d", "2024-01-15"}, "a_b_c_d_2024-01-15" + kIso, ""},
        {"rec.part.x.gz", {"-d", "2024-01-15"}, "rec_part_x_2024-01-15" + kIso, ""},
        // Range 1 to 4: an absent separator gives the whole stem.
        {"call.wav", {"-l", "X", "-a", "Y", "-d", "2024-01-15"}, "X_Y_call_2024-01-15" + kIso, ""},
        // No point at all: the whole name is the stem.
        {"L01_A1234_C5678_2024-01-15", {}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        {"L01--A1234--C5678--20240115.wav", {"-s--"}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        {"L01--A1234--C5678--20240115.wav", {"--separator=--"}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        {"L01_A1234_C5678_2024-01-15.wav", {"-s", ""}, "L01_A1234_C5678_2024-01-15" + kIso, ""},
        // Another separator would fit, but -s is the only one tried.
        {"20240115+L01+A1234+C_5_6_7_8.wav", {"-f", "dlac"}, "L01_A1234_C_5_6_7_8_2024-01-15" + kIso, ""},
        {"20240115+L01+A1234+C_5_6_7_8.wav",
         {"-f", "dlac", "-s", "_"},
         "",
         "Error, Filename has incorrect number of parameters!"},
    };
    for (const auto& c : cases) check_case(c);
}
