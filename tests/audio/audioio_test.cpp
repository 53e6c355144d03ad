#include "audio/audioio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/wav_writer.hpp"
#include "support/process.hpp"

using namespace veltrosan::audio;
using veltrosan::testing::announce_flac_frames;
using veltrosan::testing::TempDir;
using veltrosan::testing::write_wav;

TEST(ReadAudio, KeepsEveryChannelAsItsOwnColumnAtFullScaleOne) {
    TempDir dir;
    // Values exact in 16-bit PCM (multiples of 1/32768 from -1) and any float value in float files.
    const std::vector<std::vector<float>> columns{{0.5f, -1.0f, 0.25f, 0.0f}, {0.0f, 0.125f, -0.5f, 32767.0f / 32768},
                                                  {1.0f / 32768, 0.0f, 0.0f, -0.25f}};
    struct Case {
        const char* name;
        int format;
        std::vector<std::vector<float>> columns;
    } cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, columns},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {{0.1f, -0.7f, 1.5f}}},
        {"mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {columns[0]}},
    };
    for (const Case& c : cases) {
        write_wav(dir.file(c.name), c.columns, 22050, c.format);
        const AudioReader got(dir.file(c.name));
        EXPECT_EQ(got.sample_rate(), 22050) << c.name;
        EXPECT_EQ(got.channels(), c.columns.size()) << c.name;
        EXPECT_EQ(got.frames(), static_cast<std::int64_t>(c.columns[0].size())) << c.name;
        EXPECT_EQ(got.columns(), c.columns) << c.name;
        for (std::size_t ch = 0; ch < c.columns.size(); ++ch) {
            EXPECT_EQ(got.column(ch), c.columns[ch]) << c.name;
        }
    }
}

// Longer than one read block, with three channels, so that the spreading over columns is seen.
TEST(ReadAudio, LongFilesArriveWhole) {
    TempDir dir;
    const std::size_t frames = 200003;
    std::vector<std::vector<float>> columns(3, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < 3; ++c) columns[c][i] = static_cast<float>(static_cast<int>((i * 7 + c * 1000) % 60000) - 30000) / 32768.0f;
    }
    write_wav(dir.file("long.wav"), columns, 8000);
    const AudioReader reader(dir.file("long.wav"));
    EXPECT_EQ(reader.columns(), columns);
    EXPECT_EQ(reader.column(1), columns[1]);
    EXPECT_THROW(reader.column(3), std::out_of_range);
}

TEST(ReadAudio, UnreadableFilesCarryTheLibraryReason) {
    TempDir dir;
    dir.write("notes.wav", "this is no audio at all\n");
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("missing.wav"), "System error"},
        {dir.file("notes.wav"), "Format not recognised"},
    };
    for (const Case& c : cases) {
        try {
            AudioReader reader(c.path);
            ADD_FAILURE() << c.path << " was read";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("cannot read audio file " + c.path + ": "), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

// The frame count of a FLAC file comes from its STREAMINFO block, which a damaged or streamed file
// gets wrong (0 means unknown). Columns are sized by the frames that decode, whatever is announced.
TEST(ReadAudio, FramesAreWhatTheFileHoldsWhateverItsHeaderAnnounces) {
    TempDir dir;
    const std::vector<std::vector<float>> columns{std::vector<float>(4000, 0.25f),
                                                  std::vector<float>(4000, -0.5f)};
    for (const std::uint64_t claim :
         {std::uint64_t{0}, std::uint64_t{4} * 3600 * 16000, (std::uint64_t{1} << 36) - 1}) {
        const std::string path = dir.file("claim" + std::to_string(claim) + ".flac");
        write_wav(path, columns, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        announce_flac_frames(path, claim);
        const AudioReader reader(path);
        EXPECT_EQ(reader.frames(), 4000) << claim;
        EXPECT_EQ(reader.columns(), columns) << claim;
        EXPECT_EQ(reader.column(1), columns[1]) << claim;
    }
}

// A NaN or an infinity would spread over the whole channel in resampling: the file is refused when
// it is opened, with the place of the first such sample.
TEST(ReadAudio, RefusesSamplesThatAreNoFiniteNumbers) {
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float value;
        std::size_t channel, frame;
    } cases[] = {
        {"nan.wav", nan, 1, 150000},  // in the third read block
        {"inf.wav", inf, 0, 0},
        {"minus_inf.wav", -inf, 2, 199999},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<float>> columns(3, std::vector<float>(200000, 0.5f));
        columns[c.channel][c.frame] = c.value;
        write_wav(dir.file(c.name), columns, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        try {
            AudioReader reader(dir.file(c.name));
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::runtime_error& e) {
            const std::string place =
                "channel " + std::to_string(c.channel) + " at frame " + std::to_string(c.frame);
            EXPECT_EQ(std::string(e.what()),
                      "audio file " + dir.file(c.name) +
                          " holds a sample that is not a finite number (NaN or infinite) in " + place);
        }
    }
}

// Every column after the first pass comes from a pass of its own: a file that has changed meanwhile
// is refused rather than mixed.
TEST(ReadAudio, RefusesAFileThatChangesBetweenPasses) {
    TempDir dir;
    const std::string path = dir.file("call.wav");
    const std::vector<std::vector<float>> stereo{std::vector<float>(1000, 0.5f),
                                                 std::vector<float>(1000, 0.25f)};
    const std::vector<std::vector<std::vector<float>>> changes{
        {std::vector<float>(1001, 0.5f), std::vector<float>(1001, 0.25f)},  // longer
        {std::vector<float>(999, 0.5f), std::vector<float>(999, 0.25f)},    // shorter
        {std::vector<float>(1000, 0.5f)},                                   // another channel count
    };
    for (const auto& changed : changes) {
        write_wav(path, stereo, 16000);
        const AudioReader reader(path);
        write_wav(path, changed, 16000);
        const auto expect_refused = [&](const char* pass, const std::function<void()>& read) {
            try {
                read();
                ADD_FAILURE() << pass << " read " << changed.size() << " x " << changed[0].size();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "cannot read audio file " + path + ": it changed while it was read")
                    << pass;
            }
        };
        expect_refused("column", [&] { reader.column(0); });
        expect_refused("columns", [&] { reader.columns(); });
    }
}
