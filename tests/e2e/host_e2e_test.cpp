// A run as the machine it runs on sees it: nothing kept beside the result.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_helpers.hpp"

using namespace e2e;
using veltrosan::testing::ProcessResult;
using veltrosan::testing::TempDir;

namespace {

const std::string kCall = "L01_A1234_C5678_2024-01-15.wav";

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
