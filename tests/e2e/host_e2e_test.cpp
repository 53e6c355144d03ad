// A run as the machine it runs on sees it: nothing kept beside the result, and a limit the machine
// sets met with a clear failure instead of a silent end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_helpers.hpp"

using namespace e2e;
using veltrosan::testing::ProcessResult;
using veltrosan::testing::TempDir;

namespace {

const std::string kPrlimit = "/usr/bin/prlimit";

// Every path below `folder`, for a message that shows what was left there.
std::string listing(const std::string& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        text += entry.path().string() + "\n";
    }
    return text;
}

}  // namespace

TEST(Host, RunKeepsNothingInTheHomeOrTemporaryFolder) {
    // Both model engines run: the diarization pair and the speech model. The second run's
    // environment asks the engine runtime to keep its telemetry on.
    Workspace ws(config_yaml(standin_models()));
    const std::string call = ws.add_call(kCall, two_speaker_call());
    for (const std::string inherited : {"", "ORT_DISABLE_TELEMETRY=0"}) {
        SCOPED_TRACE(inherited);
        const TempDir home;
        const TempDir temporary;
        std::vector<std::string> env = {"HOME=" + home.path(), "TMPDIR=" + temporary.path()};
        if (!inherited.empty()) env.push_back(inherited);
        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "1"}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(listing(home.path()), "");
        EXPECT_EQ(listing(temporary.path()), "");
    }
    EXPECT_EQ(ws.files("out").size(), 1u);
}

TEST(Host, ResultCutShortByTheFileSizeLimitFailsClearlyAndLeavesNoPart) {
    Workspace ws(config_yaml(standin_models()));
    const std::string call = ws.add_call(kCall, two_speaker_call());
    // The limit is set in the child before the program starts, as a shell's ulimit -f would; the
    // result of this call is larger.
    const std::vector<std::string> args = {"--fsize=8192", "--", VELTROSAN_PROGRAM, call,
                                           "out", "-t", "UTC", "-v", "2"};
    const ProcessResult r = ws.run(args, {}, kPrlimit);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The writer's own failure, naming the result it could not write (not the temporary file it
    // wrote to, which is gone) and why.
    EXPECT_EQ(r.err, "brenvoll: unexpected failure: std::runtime_error: cannot write " + kResult +
                         ": File too large\n");
    EXPECT_NE(r.out.find("Saving Output File.."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Output File saved"), std::string::npos) << r.out;
    EXPECT_EQ(ws.files("out"), std::vector<std::string>{});
    EXPECT_EQ(ws.files("calls"), std::vector<std::string>{kCall});

    // The same call without the limit: its result is larger than the limit was.
    const ProcessResult whole = ws.run({call, "out", "-t", "UTC"});
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    const std::vector<std::string> results = ws.files("out");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_GT(std::filesystem::file_size(ws.dir.file("out/" + results[0])), 8192u);
}
