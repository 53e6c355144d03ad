// Input files as they come from the field, through the brenvoll program: a tokens file laid out as
// the exporters of the multilingual speech models write it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/e2e_helpers.hpp"

using namespace e2e;
using veltrosan::Value;
using veltrosan::testing::ProcessResult;

namespace {

const std::string kName = "L01_A1234_C5678_2024-01-15";
const std::string kResult = "out/L01_A1234_C5678_2024-01-15T00:00:00+00:00_0.bvx";

}  // namespace

// The stand-in speech model's tokens file ends its base vocabulary as the exported multilingual
// ones do, with "= N": the token of no bytes. The program loads it and hears the call as before.
TEST(InputFiles, TokensFileEndingWithTheTokenOfNoBytesServesTheCall) {
    std::ifstream tokens(standin_models() + "/whisper/small/small-tokens.txt");
    std::string line, last;
    while (std::getline(tokens, line)) last = line;
    EXPECT_EQ(last, "= 269");

    Workspace ws(config_yaml(standin_models()));
    const std::string call = ws.add_call(kName + ".wav", two_speaker_call());
    const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Value dialog = read_json(ws.dir.file(kResult)).at("dialog")[0];
    ASSERT_EQ(dialog.size(), 4u);
    for (const Value& entry : dialog.as_list()) {
        EXPECT_EQ(entry.at("text"), Value("Hello there")) << entry.repr();
    }
}
