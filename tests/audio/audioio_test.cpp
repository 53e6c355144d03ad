#include "audio/audioio.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "audio/wav_writer.hpp"
#include "support/process.hpp"

using namespace veltrosan::audio;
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
        const AudioFile got = readaudio(dir.file(c.name));
        EXPECT_EQ(got.sample_rate, 22050) << c.name;
        EXPECT_EQ(got.channels(), c.columns.size()) << c.name;
        EXPECT_EQ(got.frames(), static_cast<std::int64_t>(c.columns[0].size())) << c.name;
        EXPECT_EQ(got.columns, c.columns) << c.name;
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
    EXPECT_EQ(readaudio(dir.file("long.wav")).columns, columns);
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
            readaudio(c.path);
            ADD_FAILURE() << c.path << " was read";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("cannot read audio file " + c.path + ": "), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}
