// Input files as they come from the field, through the brenvoll program: audio whose header
// announces more than the file holds, audio holding samples that are no numbers, and a tokens file
// laid out as the exporters of the multilingual speech models write it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "audio/wav_writer.hpp"
#include "e2e/e2e_helpers.hpp"

using namespace e2e;
using veltrosan::Value;
using veltrosan::testing::ProcessResult;

namespace {

const std::string kName = "L01_A1234_C5678_2024-01-15";

// The call record and the dialog of a result, which depend on the audio alone.
Value heard(const Workspace& ws) {
    const Value result = masked(read_json(ws.dir.file(kResult)));
    return Value::list({result.at("call"), result.at("dialog")});
}

}  // namespace

// A FLAC file's STREAMINFO block may announce up to 2^36 - 1 frames. Such a call is processed for
// the frames it holds, exactly as the undamaged file, in an address space of 16 GiB: far less than
// the announced frames would take as float32 (64 GiB and 256 GiB per channel).
TEST(InputFiles, FlacAnnouncingMoreFramesThanItHoldsIsProcessedForWhatItHolds) {
    const std::string call = "calls/" + kName + ".flac";
    Workspace intact(config_yaml(standin_models()));
    veltrosan::testing::write_wav(intact.dir.file(call), two_speaker_call(), 16000,
                                  SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    ProcessResult r = intact.run({call, "out", "-t", "UTC", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Value expected = heard(intact);
    EXPECT_EQ(read_json(intact.dir.file(kResult)).at("origin").at("durationorig"), Value(8.0));

    for (const std::uint64_t claim : {std::uint64_t{1} << 34, (std::uint64_t{1} << 36) - 1}) {
        Workspace ws(config_yaml(standin_models()));
        veltrosan::testing::write_wav(ws.dir.file(call), two_speaker_call(), 16000,
                                      SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        veltrosan::testing::announce_flac_frames(ws.dir.file(call), claim);
        const std::string limit = "--as=" + std::to_string(std::uint64_t{16} << 30);
        r = ws.run({limit, "--", VELTROSAN_PROGRAM, call, "out", "-t", "UTC", "-v", "1"}, {},
                   "/usr/bin/prlimit");
        ASSERT_EQ(r.status, 0) << claim << "\n" << r.out << r.err;
        EXPECT_EQ(heard(ws), expected) << claim;
    }
}

// One second of samples that are no numbers in a five-second call ends the run at loading, naming
// the file and the first such sample, before resampling, diarization or any result.
TEST(InputFiles, SamplesThatAreNoFiniteNumbersEndTheRunAtLoading) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const float bad : {nan, inf, -inf}) {
        Workspace ws(config_yaml(standin_models()));
        const std::string call = "calls/" + kName + ".wav";
        Columns columns(2, std::vector<float>(5 * 44100, 0.25f));
        for (std::size_t i = 2 * 44100; i < 3 * 44100; ++i) columns[1][i] = bad;
        veltrosan::testing::write_wav(ws.dir.file(call), columns, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "2"});
        EXPECT_EQ(r.status, 1) << bad << "\n" << r.out;
        const std::string refusal = "audio file " + call + " holds a sample that is not a finite number " +
                                    "(NaN or infinite) in channel 1 at frame 88200";
        EXPECT_EQ(r.err, "brenvoll: unexpected failure: std::runtime_error: " + refusal + "\n") << bad;
        const std::string loading = "Loading Audio File..\n";
        EXPECT_EQ(r.out.substr(r.out.size() - loading.size()), loading) << bad << "\n" << r.out;
        EXPECT_TRUE(ws.files("out").empty()) << bad;
    }
}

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
