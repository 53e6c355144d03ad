// Ogg Opus decoded at the rate it was made from where libopus decodes at it, else at 48000 Hz, with
// the pre-skip, end trimming and output gain of libopusfile, which the tests decode each file with to
// compare (libopusfile decodes at 48000 Hz only).
#include "audio/ogg_opus.hpp"

#include <gtest/gtest.h>
#include <opusfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "audio/audioio.hpp"
#include "audio/wav_writer.hpp"
#include "support/process.hpp"

using veltrosan::audio::AudioReader;
using veltrosan::testing::OpusHeadFields;
using veltrosan::testing::TempDir;
using veltrosan::testing::write_ogg_opus;

namespace {

using Columns = std::vector<std::vector<float>>;

// The file as libopusfile decodes it, at 48000 Hz.
Columns libopusfile_columns(const std::string& path) {
    int error = 0;
    const std::unique_ptr<OggOpusFile, void (*)(OggOpusFile*)> file(op_open_file(path.c_str(), &error),
                                                                    op_free);
    if (!file) throw std::runtime_error("libopusfile cannot open " + path);
    const auto channels = static_cast<std::size_t>(op_channel_count(file.get(), -1));
    Columns columns(channels);
    std::vector<float> pcm(5760 * channels);
    for (int got;
         (got = op_read_float(file.get(), pcm.data(), static_cast<int>(pcm.size()), nullptr)) != 0;) {
        if (got < 0) throw std::runtime_error("libopusfile cannot decode " + path);
        for (std::size_t f = 0; f < static_cast<std::size_t>(got); ++f) {
            for (std::size_t c = 0; c < channels; ++c) columns[c].push_back(pcm[f * channels + c]);
        }
    }
    return columns;
}

// `frames` of a tone in noise on each of `channels` channels.
Columns call_of(std::size_t channels, std::size_t frames = 32000) {
    Columns call = veltrosan::testing::tone_in_noise(static_cast<int>(frames / 16000) + 1, 0.05, 4711);
    while (call.size() < channels) call.push_back(call[call.size() - 2]);
    call.resize(channels);
    for (auto& column : call) column.resize(frames);
    return call;
}

}  // namespace

// Opus made from audio at 8, 12, 16 or 24 kHz is decoded at that rate: the call's own frames, as
// many as libopusfile gives at 48000 Hz over the ratio of the rates, in every channel mapping.
TEST(OggOpus, IsReadAtTheRateItWasMadeFromWhereLibopusDecodesAtIt) {
    const TempDir dir;
    struct Case {
        int rate;
        std::size_t channels;
    } cases[] = {{8000, 2}, {12000, 2}, {16000, 2}, {24000, 2}, {16000, 1}, {8000, 3}, {16000, 6}};
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.rate) + "_" + std::to_string(c.channels) + ".opus";
        const Columns call = call_of(c.channels);
        write_ogg_opus(dir.file(name), call, c.rate, 0x0905);
        const std::size_t at_48k = libopusfile_columns(dir.file(name))[0].size();
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.sample_rate(), c.rate) << name;
        EXPECT_EQ(reader.channels(), c.channels) << name;
        EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(call[0].size())) << name;
        EXPECT_EQ(static_cast<std::size_t>(reader.frames()) * static_cast<std::size_t>(48000 / c.rate),
                  at_48k)
            << name;
        EXPECT_TRUE(reader.warnings().empty()) << name;
    }
}

// Opus made from audio at a rate libopus does not decode at (44.1 kHz, 22.05 kHz), or at 48 kHz, is
// decoded at 48000 Hz, sample for sample as libopusfile decodes it: with the gain its OpusHead
// names applied, and its channels in the order their mapping gives.
TEST(OggOpus, IsReadAt48kHzOtherwiseAsLibopusfileReadsIt) {
    const TempDir dir;
    struct Case {
        std::string name;
        std::size_t channels;
        OpusHeadFields fields;
    } cases[] = {
        {"made_at_44100.opus", 2, {.input_rate = 44100}},
        {"made_at_22050.opus", 1, {.input_rate = 22050}},
        {"made_at_48000.opus", 2, {.input_rate = 48000}},
        {"rate_unknown.opus", 2, {.input_rate = 0}},
        {"gain_minus_6_db.opus", 2, {.input_rate = 44100, .output_gain = -6 * 256}},
        {"gain_plus_3_db.opus", 3, {.input_rate = 16000 + 1, .output_gain = 3 * 256}},
        {"five_one.opus", 6, {.input_rate = 44100}},
    };
    for (const Case& c : cases) {
        const Columns call = call_of(c.channels);
        write_ogg_opus(dir.file(c.name), call, 48000, 0x0905, c.fields);
        const Columns expected = libopusfile_columns(dir.file(c.name));
        const AudioReader reader(dir.file(c.name));
        EXPECT_EQ(reader.sample_rate(), 48000) << c.name;
        EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(call[0].size())) << c.name;
        EXPECT_EQ(reader.columns(), expected) << c.name;
        EXPECT_TRUE(reader.warnings().empty()) << c.name;
    }
}

// The links of a chained file made at different rates, two seconds each, are decoded at the first
// link's rate, as one call of the frames libopusfile gives at 48000 Hz over the ratio of the rates;
// at 48000 Hz, sample for sample as libopusfile decodes them.
TEST(OggOpus, ChainedLinksAreReadAtTheFirstLinksRate) {
    const TempDir dir;
    struct Link {
        int rate;
        std::uint32_t input_rate;
    };
    struct Case {
        Link first, second;
        int read_at;
    } cases[] = {
        {{16000, 16000}, {24000, 24000}, 16000},
        {{24000, 24000}, {8000, 8000}, 24000},
        {{48000, 44100}, {16000, 16000}, 48000},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::to_string(c.first.input_rate) + "_then_" + std::to_string(c.second.input_rate) + ".opus";
        for (const auto& [file, link, serial] :
             {std::tuple{"first.opus", c.first, 0x0905}, std::tuple{"second.opus", c.second, 0x0906}}) {
            write_ogg_opus(dir.file(file), call_of(2, 2 * static_cast<std::size_t>(link.rate)), link.rate,
                           serial, {.input_rate = link.input_rate});
        }
        dir.write(name, dir.read("first.opus") + dir.read("second.opus"));
        const Columns at_48k = libopusfile_columns(dir.file(name));
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.sample_rate(), c.read_at) << name;
        EXPECT_EQ(reader.frames(), 4 * c.read_at) << name;
        EXPECT_EQ(static_cast<std::size_t>(reader.frames()) * static_cast<std::size_t>(48000 / c.read_at),
                  at_48k[0].size())
            << name;
        if (c.read_at == 48000) {
            EXPECT_EQ(reader.columns(), at_48k) << name;
        }
        EXPECT_TRUE(reader.warnings().empty()) << name;
    }
}
