#include "audio/audioio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/damaged_audio.hpp"
#include "audio/timed_reading.hpp"
#include "audio/wav_writer.hpp"
#include "support/process.hpp"

using namespace veltrosan::audio;
using veltrosan::testing::announce_flac_frames;
using veltrosan::testing::make_damaged_audio;
using veltrosan::testing::TempDir;
using veltrosan::testing::write_wav;

namespace {

// Columns as libsndfile itself reads the file, at its normalised scale.
std::vector<std::vector<float>> libsndfile_columns(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) throw std::runtime_error("libsndfile cannot open " + path);
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    std::vector<std::vector<float>> columns(static_cast<std::size_t>(info.channels));
    for (std::size_t c = 0; c < columns.size(); ++c) {
        for (sf_count_t i = 0; i < got; ++i)
            columns[c].push_back(interleaved[static_cast<std::size_t>(i) * columns.size() + c]);
    }
    return columns;
}

// A call of `seconds` at 16 kHz, a tone in noise on each channel from the first frame on, on the
// 16-bit grid.
std::vector<std::vector<float>> generated_call(int seconds) {
    std::vector<std::vector<float>> call(2, std::vector<float>(static_cast<std::size_t>(seconds) * 16000));
    std::uint64_t state = 12345;
    for (std::size_t c = 0; c < call.size(); ++c) {
        for (std::size_t i = 0; i < call[c].size(); ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double noise = static_cast<double>(state >> 40) / 16777216.0 - 0.5;
            const double v =
                0.3 * std::sin(0.05 * static_cast<double>(i) * static_cast<double>(c + 1)) + 0.05 * noise;
            call[c][i] = static_cast<float>(std::round(v * 32768.0) / 32768.0);
        }
    }
    return call;
}

std::vector<std::vector<float>> first_frames(std::vector<std::vector<float>> columns, std::size_t frames) {
    for (auto& column : columns) column.resize(frames);
    return columns;
}

// `name` in `dir`, and what the reader says of it where its stream breaks off as the damage script
// found it.
std::pair<std::string, std::string> breaks_off(const TempDir& dir, const veltrosan::Value& facts,
                                               const std::string& name, const std::string& reason) {
    const veltrosan::Value& where = facts.at(name);
    return {name, "audio file " + dir.file(name) + " breaks off after " +
                      std::to_string(where.at("frames_before").as_int()) + " frames (" + reason + ") with " +
                      std::to_string(where.at("bytes_left").as_int()) + " bytes left"};
}

// `reader` gives the two 16 kHz `columns` of `name`, whole and one at a time, and the frame count
// its header announces.
void expect_two_channels_at_16k(const AudioReader& reader, const std::vector<std::vector<float>>& columns,
                                std::optional<std::int64_t> announced, const std::string& name) {
    EXPECT_EQ(reader.sample_rate(), 16000) << name;
    EXPECT_EQ(reader.channels(), 2u) << name;
    EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(columns[0].size())) << name;
    EXPECT_EQ(reader.announced_frames(), announced) << name;
    EXPECT_EQ(reader.columns(), columns) << name;
    EXPECT_EQ(reader.column(1), columns[1]) << name;
}

// Each file of `dir` is refused with exactly its message.
void expect_refused(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [name, refusal] : cases) {
        try {
            AudioReader reader(dir.file(name));
            ADD_FAILURE() << name << " was read: " << reader.frames() << " frames";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), refusal);
        }
    }
}

}  // namespace

TEST(ReadAudio, KeepsEveryChannelAsItsOwnColumnAtFullScaleOne) {
    TempDir dir;
    // Values exact in 16-bit PCM (multiples of 1/32768 from -1) and any float value in float files.
    const std::vector<std::vector<float>> columns{{0.5f, -1.0f, 0.25f, 0.0f},
                                                  {0.0f, 0.125f, -0.5f, 32767.0f / 32768},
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
        for (std::size_t c = 0; c < 3; ++c)
            columns[c][i] =
                static_cast<float>(static_cast<int>((i * 7 + c * 1000) % 60000) - 30000) / 32768.0f;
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
        EXPECT_EQ(reader.announced_frames(), claim == 0 ? std::nullopt : std::optional<std::int64_t>(claim))
            << claim;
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

// FLAC and Ogg Vorbis have decoders of their own, chosen by the file's first bytes; what they give
// is what libsndfile gives for the same file, sample for sample.
TEST(ReadAudio, EveryFormatReadsAsLibsndfileReadsItWhateverTheFileIsCalled) {
    TempDir dir;
    const auto call = generated_call(1);
    struct Case {
        const char* name;
        int format;
        std::vector<std::vector<float>> columns;
        std::optional<std::int64_t> announced;
    } cases[] = {
        {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, call, 16000},
        {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, {call[1]}, 16000},
        {"pcm8.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, call, 16000},
        {"flac.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, call, 16000},
        {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, call, std::nullopt},
        {"vorbis.flac", SF_FORMAT_OGG | SF_FORMAT_VORBIS, call, std::nullopt},
        {"wav.flac", SF_FORMAT_WAV | SF_FORMAT_PCM_16, call, 16000},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        write_wav(path, c.columns, 16000, c.format);
        const auto expected = libsndfile_columns(path);
        ASSERT_FALSE(expected[0].empty()) << c.name;
        const AudioReader reader(path);
        EXPECT_EQ(reader.sample_rate(), 16000) << c.name;
        EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(expected[0].size())) << c.name;
        EXPECT_EQ(reader.announced_frames(), c.announced) << c.name;
        EXPECT_EQ(reader.columns(), expected) << c.name;
        EXPECT_EQ(reader.column(c.columns.size() - 1), expected.back()) << c.name;
    }
}

// Ogg Opus decodes at the rate its OpusHead names where libopus decodes at it, as libsndfile decodes
// it: a call written at 16 kHz by libsndfile is read at 16 kHz, sample for sample as libsndfile reads
// it, whatever the file is called.
TEST(ReadAudio, OggOpusIsReadAtTheRateItWasMadeFrom) {
    TempDir dir;
    const auto call = generated_call(1);
    for (const char* name : {"call.opus", "call.ogg", "call.wav"}) {
        const std::string path = dir.file(name);
        write_wav(path, call, 16000, SF_FORMAT_OGG | SF_FORMAT_OPUS);
        const auto at_16k = libsndfile_columns(path);
        ASSERT_EQ(at_16k[0].size(), 16000u) << name;
        const AudioReader reader(path);
        EXPECT_EQ(reader.sample_rate(), 16000) << name;
        EXPECT_EQ(reader.frames(), 16000) << name;
        EXPECT_EQ(reader.announced_frames(), std::nullopt) << name;
        EXPECT_TRUE(reader.warnings().empty()) << name;
        EXPECT_EQ(reader.columns(), at_16k) << name;
    }
}

// Damaged headers and page positions and a file cut short: every frame the stream holds is read,
// and the header's claim is kept beside the count for the caller to compare.
TEST(ReadAudio, FlacAndOggVorbisAreReadToTheEndOfTheirStream) {
    TempDir dir;
    const auto call = generated_call(3);
    const veltrosan::Value facts = make_damaged_audio(dir.path(), call, 16000);
    const auto flac = libsndfile_columns(dir.file("call.flac"));
    const auto vorbis = libsndfile_columns(dir.file("call.ogg"));
    ASSERT_EQ(flac, call);
    ASSERT_EQ(vorbis[0].size(), call[0].size());
    const auto cut = static_cast<std::size_t>(facts.at("cut_short.flac").at("frames_before").as_int());
    struct Case {
        const char* name;
        std::vector<std::vector<float>> columns;
        std::optional<std::int64_t> announced;
    } cases[] = {
        {"announces_1000.flac", flac, 1000},
        {"damaged_positions.ogg", vorbis, std::nullopt},
        {"cut_short.flac", first_frames(flac, cut), 48000},
        {"first_100_bytes.flac", first_frames(flac, 0), 48000},
        {"tagged.flac", flac, 48000},  // what follows the last frame is no audio, and no break
    };
    for (const Case& c : cases) {
        const AudioReader reader(dir.file(c.name));
        expect_two_channels_at_16k(reader, c.columns, c.announced, c.name);
    }
}

// Frames after a break in the stream cannot be placed in time: the file is refused with the frames
// before the break and the bytes after them.
TEST(ReadAudio, StreamsThatBreakOffAreRefusedWithWhereTheyBreak) {
    TempDir dir;
    const veltrosan::Value facts = make_damaged_audio(dir.path(), generated_call(3), 16000);
    expect_refused(dir,
                   {
                       breaks_off(dir, facts, "garbage_inside.flac", "lost sync"),
                       breaks_off(dir, facts, "damaged_frame.flac", "a frame whose checksum does not match"),
                       breaks_off(dir, facts, "missing_page.ogg", "a gap in the data"),
                       breaks_off(dir, facts, "missing_page.opus", "a gap in the data"),
                   });
}

// A WAV file's data chunk announces its frames: its size over the block align. A file cut short,
// also in the middle of a frame, is read for its whole frames and announces more; a recorder that
// stopped before closing its file left sizes of 0 (or 0xFFFFFFFF, which a writer to a pipe leaves
// and which announce nothing, as do RF64's ds64 sizes of 0 beside the data chunk's mark of a size
// unknown) with every frame following, and those frames are read to the end of
// the file, where a frame cut short is named. Sizes that hold an empty data chunk followed by
// another chunk hold no frame.
TEST(ReadAudio, WavFilesCutShortOrWithoutTheirSizesAreReadForEveryWholeFrame) {
    TempDir dir;
    const auto call = generated_call(3);
    const veltrosan::Value facts = make_damaged_audio(dir.path(), call, 16000);
    for (const char* name : {"call.wav", "call_rifx.wav", "call_rf64.wav"}) {
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.frames(), 48000) << name;
        EXPECT_EQ(reader.announced_frames(), 48000) << name;
        EXPECT_EQ(reader.columns(), call) << name;
    }
    for (const char* name :
         {"cut_short.wav", "cut_mid_frame.wav", "sizes_0.wav", "sizes_0_rifx.wav", "sizes_0_rf64.wav",
          "sizes_ffffffff.wav", "sizes_of_header.wav", "sizes_0_no_frame.wav", "empty_data_then_list.wav"}) {
        const std::string cut_frame =
            name == std::string("sizes_0_no_frame.wav") ? "ends in the middle of a frame after 0 frames" : "";
        const veltrosan::Value& expected = facts.at(name);
        const auto frames = static_cast<std::size_t>(expected.at("frames_before").as_int());
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.sample_rate(), 16000) << name;
        EXPECT_EQ(reader.channels(), 2u) << name;
        EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(frames)) << name;
        EXPECT_EQ(reader.announced_frames(), expected.at("announced").as_int()) << name;
        EXPECT_EQ(reader.columns(), first_frames(call, frames)) << name;
        EXPECT_EQ(reader.column(1), first_frames(call, frames)[1]) << name;
        EXPECT_EQ(reader.warnings(),
                  cut_frame.empty() ? std::vector<std::string>{} : std::vector<std::string>{cut_frame})
            << name;
    }
}

// Every container whose header announces its frames, whatever its sample format (WAV with fact and
// PEAK chunks ahead of its data among them): cut short, it is read for the whole frames it holds,
// as libsndfile reads it, and announces the frames of its header.
TEST(ReadAudio, ContainersCutShortAnnounceTheFramesOfTheirHeader) {
    TempDir dir;
    const auto call = generated_call(3);
    const std::vector<std::pair<const char*, int>> formats{
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW},
        {"pcm24.wavex", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {"rifx.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG},
        {"rf64.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"sowt.aifc", SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE},
        {"float.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {"alaw.aifc", SF_FORMAT_AIFF | SF_FORMAT_ALAW},
    };
    for (const auto& [name, format] : formats) {
        const std::string path = dir.file(name);
        write_wav(path, call, 16000, format);
        const AudioReader whole(path);
        EXPECT_EQ(whole.frames(), 48000) << name;
        EXPECT_EQ(whole.announced_frames(), 48000) << name;

        std::filesystem::resize_file(path, std::filesystem::file_size(path) * 6 / 10);
        const auto expected = libsndfile_columns(path);
        ASSERT_LT(expected[0].size(), 48000u) << name;
        const AudioReader cut(path);
        EXPECT_EQ(cut.frames(), static_cast<std::int64_t>(expected[0].size())) << name;
        EXPECT_EQ(cut.announced_frames(), 48000) << name;
        EXPECT_EQ(cut.columns(), expected) << name;
    }
}

// An Ogg Vorbis or Opus stream ends with a page that says so. Without it the file was cut short:
// what its whole pages hold is read, and a warning says where it ends.
TEST(ReadAudio, OggVorbisAndOpusWithoutTheirEndOfStreamPageAreReadWithAWarning) {
    TempDir dir;
    const veltrosan::Value facts = make_damaged_audio(dir.path(), generated_call(3), 16000);
    for (const char* name : {"call.ogg", "damaged_positions.ogg", "call.opus"}) {
        EXPECT_TRUE(AudioReader(dir.file(name)).warnings().empty()) << name;
    }
    for (const char* suffix : {".ogg", ".opus"}) {
        const auto whole = libsndfile_columns(dir.file(std::string("call") + suffix));
        for (const char* cut : {"cut_50", "cut_90", "cut_at_page"}) {
            const std::string name = cut + std::string(suffix);
            const auto frames = static_cast<std::size_t>(facts.at(name).at("frames_before").as_int());
            ASSERT_GT(frames, 0u) << name;
            ASSERT_LT(frames, whole[0].size()) << name;
            const AudioReader reader(dir.file(name));
            EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(frames)) << name;
            EXPECT_EQ(reader.announced_frames(), std::nullopt) << name;
            EXPECT_EQ(reader.warnings(),
                      std::vector<std::string>{"ends without its end-of-stream page after " +
                                               std::to_string(frames) + " frames"})
                << name;
            EXPECT_EQ(reader.columns(), first_frames(whole, frames)) << name;
        }
    }
}

// Links of an Ogg Vorbis or Opus file one after the other, each ended by its end-of-stream page, are
// one call. A link of another channel count or rate, a gap inside a link and a link cut short before
// the next begins break the stream.
TEST(ReadAudio, ChainedOggVorbisAndOpusAreReadLinkAfterLink) {
    TempDir dir;
    const veltrosan::Value facts = make_damaged_audio(dir.path(), generated_call(3), 16000);
    for (const char* suffix : {".ogg", ".opus"}) {
        auto twice = AudioReader(dir.file(std::string("call") + suffix)).columns();
        const std::size_t once = twice[0].size();
        ASSERT_EQ(once, 48000u) << suffix;
        for (auto& column : twice) column.insert(column.end(), column.begin(), column.end());
        const std::string name = std::string("chained") + suffix;
        const AudioReader chained(dir.file(name));
        EXPECT_EQ(chained.frames(), static_cast<std::int64_t>(2 * once)) << name;
        EXPECT_EQ(chained.columns(), twice) << name;
        EXPECT_EQ(chained.column(1), twice[1]) << name;
        EXPECT_TRUE(chained.warnings().empty()) << name;
    }

    const std::string other = "a chained stream of another channel count or rate";
    expect_refused(dir, {
                            breaks_off(dir, facts, "chained_other_rate.ogg", other),
                            breaks_off(dir, facts, "chained_other_channels.ogg", other),
                            breaks_off(dir, facts, "chained_missing_page.ogg", "a gap in the data"),
                            breaks_off(dir, facts, "chained_first_link_cut.ogg", "a gap in the data"),
                            breaks_off(dir, facts, "chained_other_channels.opus", other),
                            breaks_off(dir, facts, "chained_missing_page.opus", "a gap in the data"),
                            breaks_off(dir, facts, "chained_first_link_cut.opus", "a gap in the data"),
                        });
}

// A later link whose first pages are lost (its first page, also one whose lengths run past the end of
// the file, which never completes, the last of its header pages, or all but its first page, with a
// whole link after it) cannot begin, and the pages after it cannot be placed in time: the links
// before it are read whole, with a warning that names the frames read and the bytes after them,
// whatever the codec. A file cut inside a later link's header pages is a file cut short.
TEST(ReadAudio, LinksBeforeAChainedLinkWhoseFirstPagesAreLostAreReadWithAWarning) {
    TempDir dir;
    const veltrosan::Value facts = make_damaged_audio(dir.path(), generated_call(3), 16000);
    const auto lost = [&](const std::string& name) {
        const veltrosan::Value& where = facts.at(name);
        return "breaks off after " + std::to_string(where.at("frames_before").as_int()) +
               " frames (a chained link whose first pages are lost); the " +
               std::to_string(where.at("bytes_left").as_int()) + " bytes after them are not processed";
    };
    struct Case {
        std::string name;
        std::vector<std::vector<float>> columns;
        std::string warning;
    };
    std::vector<Case> cases{{"chained_second_head_lost.oga", libsndfile_columns(dir.file("call.flac")),
                             lost("chained_second_head_lost.oga")}};
    for (const std::string suffix : {".ogg", ".opus"}) {
        const auto once = AudioReader(dir.file("call" + suffix)).columns();
        for (const std::string damage : {"chained_second_head_lost", "chained_second_head_past_end",
                                         "chained_second_headers_lost", "chained_second_head_only"}) {
            cases.push_back({damage + suffix, once, lost(damage + suffix)});
        }
        cases.push_back(
            {"chained_cut_after_second_head" + suffix, once,
             "ends without its end-of-stream page after " + std::to_string(once[0].size()) + " frames"});
    }
    for (const Case& c : cases) {
        try {
            const AudioReader reader(dir.file(c.name));
            EXPECT_EQ(reader.warnings(), std::vector<std::string>{c.warning}) << c.name;
            EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(c.columns[0].size())) << c.name;
            EXPECT_EQ(reader.columns(), c.columns) << c.name;
            EXPECT_EQ(reader.column(1), c.columns[1]) << c.name;
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << c.name << " was refused: " << e.what();
        }
    }
}

// Bytes that form no Ogg page (pages whose checksums fail, bytes of no page at all) before the
// audio stream's first page or among its pages may have held audio of the call: the pages around
// them are read, with a warning that counts them. After the last page, bytes that begin a page (a
// link damaged or cut inside its first page) and bytes that are no tag (a link whose every page
// start is damaged) are counted alike, while a tag appended holds no audio and gets no word.
TEST(ReadAudio, BytesThatFormNoOggPageAreNamedWithTheirCount) {
    TempDir dir;
    const veltrosan::Value facts = make_damaged_audio(dir.path(), generated_call(3), 16000);
    const auto counted = [&](const std::string& name, const std::string& before, const std::string& after) {
        return before + std::to_string(facts.at(name).at("unplaced").as_int()) + after +
               ", which are not processed";
    };
    struct Case {
        std::string name;
        std::vector<std::vector<float>> columns;
        std::vector<std::string> warnings;
    };
    std::vector<Case> cases{
        {"junk_between_pages.oga",
         libsndfile_columns(dir.file("call.flac")),
         {counted("junk_between_pages.oga", "holds ", " bytes among its Ogg pages that form no page")}}};
    for (const std::string suffix : {".ogg", ".opus"}) {
        const auto once = AudioReader(dir.file("call" + suffix)).columns();
        auto twice = once;
        for (auto& column : twice) column.insert(column.end(), column.begin(), column.end());
        const std::string ends = " bytes that begin an Ogg page but form none";
        cases.push_back({"chained_first_link_damaged" + suffix,
                         once,
                         {counted("chained_first_link_damaged" + suffix, "begins with ",
                                  " bytes that form no Ogg page")}});
        cases.push_back({"chained_junk_between" + suffix,
                         twice,
                         {counted("chained_junk_between" + suffix, "holds ",
                                  " bytes among its Ogg pages that form no page")}});
        cases.push_back({"chained_second_link_damaged" + suffix,
                         once,
                         {counted("chained_second_link_damaged" + suffix, "ends with ", ends)}});
        cases.push_back({"chained_second_starts_damaged" + suffix,
                         once,
                         {counted("chained_second_starts_damaged" + suffix, "ends with ",
                                  " bytes that form no Ogg page")}});
        cases.push_back({"chained_cut_in_second_head" + suffix,
                         once,
                         {counted("chained_cut_in_second_head" + suffix, "ends with ", ends)}});
        cases.push_back({"id3v1_appended" + suffix, once, {}});
    }
    for (const Case& c : cases) {
        try {
            const AudioReader reader(dir.file(c.name));
            EXPECT_EQ(reader.warnings(), c.warnings) << c.name;
            EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(c.columns[0].size())) << c.name;
            EXPECT_EQ(reader.columns(), c.columns) << c.name;
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << c.name << " was refused: " << e.what();
        }
    }
}

// An Ogg Vorbis call followed by 1 MB or 10 MB of APEv2 footers stacked on one another, each a tag of
// its own, is read as the call without a word, and what follows its last page is looked at once: in
// well under a few seconds.
TEST(ReadAudio, ThousandsOfTagsAfterTheLastOggPageAreReadOnce) {
    TempDir dir;
    write_wav(dir.file("call.ogg"), generated_call(3), 16000, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const std::string ogg = dir.read("call.ogg");
    const auto call = AudioReader(dir.file("call.ogg")).columns();
    std::string footer = "APETAGEX";
    for (const std::uint32_t field : {2000u, 32u, 0u, 0u}) {
        for (int i = 0; i < 4; ++i) footer += static_cast<char>(field >> (8 * i));
    }
    footer += std::string(8, '\0');
    for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{10} << 20}) {
        std::string tagged = ogg;
        for (std::size_t i = 0; i < bytes / footer.size(); ++i) tagged += footer;
        const std::string name = std::to_string(bytes) + ".ogg";
        dir.write(name, tagged);
        const auto reading = veltrosan::testing::timed_reading(dir.file(name));
        EXPECT_EQ(reading.columns, call) << name;
        EXPECT_EQ(reading.warnings, std::vector<std::string>{}) << name;
        EXPECT_LT(reading.seconds, 3.0) << name;
    }
}

// A recorder that died after its first pages leaves them followed by whatever the file held, here
// 24 MiB that form no page: the walk passes over them without keeping them, in a process whose
// address space may grow by 16 MiB only. After the first page alone the file is refused, naming
// them; between the headers and the audio they are named and the call read.
TEST(ReadAudio, BytesThatFormNoOggPageArePassedOverWithoutBeingKept) {
    TempDir dir;
    const auto call = generated_call(3);
    veltrosan::testing::write_ogg_opus(dir.file("call.opus"), call, 16000, 0x0905);
    const std::string opus = dir.read("call.opus");
    const auto page_end = [&](std::size_t at) {
        const auto segments = static_cast<unsigned char>(opus[at + 26]);
        std::size_t end = at + 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) end += static_cast<unsigned char>(opus[at + 27 + i]);
        return end;
    };
    const std::size_t head_end = page_end(0), tags_end = page_end(head_end);
    std::string junk(std::size_t{24} << 20, '\0');
    std::uint64_t state = 2024;
    for (char& byte : junk) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = static_cast<char>(state >> 56);
    }
    dir.write("dead.opus", opus.substr(0, head_end) + junk);
    dir.write("gap.opus", opus.substr(0, tags_end) + junk + opus.substr(tags_end));
    const std::string count = std::to_string(junk.size());

    const auto load = [&](const std::string& name) {
        return veltrosan::testing::run_process(
            {veltrosan::testing::driver_path("audio_driver"), dir.file(name), "16"});
    };
    const auto dead = load("dead.opus");
    EXPECT_EQ(dead.status, 1);
    EXPECT_EQ(dead.err,
              "audio_driver: error: cannot read audio file " + dir.file("dead.opus") +
                  ": its Opus headers cannot be read (its stream ends before its OpusTags packet), and " +
                  count + " of its bytes form no Ogg page\n");
    const auto gap = load("gap.opus");
    EXPECT_EQ(gap.status, 0) << gap.err;
    const AudioReader reader(dir.file("gap.opus"));
    EXPECT_EQ(reader.warnings(),
              std::vector<std::string>{"holds " + count +
                                       " bytes among its Ogg pages that form no page, which "
                                       "are not processed"});
    EXPECT_EQ(reader.columns(), AudioReader(dir.file("call.opus")).columns());
}

// FLAC behind an ID3v2 tag and FLAC in Ogg, also behind an ID3v2 tag, are read by the same decoder as
// any FLAC file: to the end of the stream whatever STREAMINFO announces. What only the whole stream
// tells comes as warnings: an Ogg stream without its end-of-stream page, audio that does not match
// STREAMINFO's MD5 signature.
TEST(ReadAudio, TaggedAndOggFlacAreReadToTheEndOfTheirStream) {
    TempDir dir;
    const veltrosan::Value facts = make_damaged_audio(dir.path(), generated_call(3), 16000);
    const auto flac = libsndfile_columns(dir.file("call.flac"));
    const std::string md5 = "decodes to audio whose MD5 signature does not match its STREAMINFO block";
    const auto cut = static_cast<std::size_t>(facts.at("cut_at_page.oga").at("frames_before").as_int());
    struct Case {
        const char* name;
        std::vector<std::vector<float>> columns;
        std::int64_t announced;
        std::vector<std::string> warnings;
    } cases[] = {
        {"id3_announces_1000.flac", flac, 1000, {}},
        {"call.oga", flac, 48000, {}},
        {"id3_call.oga", flac, 48000, {}},
        {"announces_1000.oga", flac, 1000, {}},
        {"cut_at_page.oga",
         first_frames(flac, cut),
         48000,
         {md5, "ends without its end-of-stream page after " + std::to_string(cut) + " frames"}},
    };
    for (const Case& c : cases) {
        const AudioReader reader(dir.file(c.name));
        EXPECT_EQ(reader.warnings(), c.warnings) << c.name;
        expect_two_channels_at_16k(reader, c.columns, c.announced, c.name);
    }
}

// An ID3v2 tag some taggers put before any file hides neither Ogg Vorbis nor Ogg Opus: the audio
// behind it is read whole, as the file without the tag.
TEST(ReadAudio, OggVorbisAndOpusBehindAnId3v2TagAreReadWhole) {
    TempDir dir;
    make_damaged_audio(dir.path(), generated_call(3), 16000);
    for (const char* name : {"call.ogg", "call.opus"}) {
        const AudioReader untagged(dir.file(name));
        const std::string tagged = "id3_" + std::string(name);
        try {
            const AudioReader reader(dir.file(tagged));
            EXPECT_EQ(reader.sample_rate(), untagged.sample_rate()) << tagged;
            EXPECT_EQ(reader.columns(), untagged.columns()) << tagged;
            EXPECT_TRUE(reader.warnings().empty()) << tagged;
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << tagged << " was refused: " << e.what();
        }
    }
}

// libFLAC checks the decoded audio against STREAMINFO's MD5 signature: a file whose every frame and
// checksum is intact but whose signature does not match its audio is read whole with a warning, as
// is a file cut short (which also ends inside a frame); a sound file of any sample size is read
// without one.
TEST(ReadAudio, FlacWhoseAudioDoesNotMatchItsMd5SignatureIsReadWithAWarning) {
    TempDir dir;
    const auto call = generated_call(3);
    const veltrosan::Value facts = make_damaged_audio(dir.path(), call, 16000);
    write_wav(dir.file("pcm24.flac"), call, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    write_wav(dir.file("pcm8.flac"), call, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_S8);
    const std::string md5 = "decodes to audio whose MD5 signature does not match its STREAMINFO block";
    const std::string cut = "ends in the middle of a frame after " +
                            std::to_string(facts.at("cut_short.flac").at("frames_before").as_int()) +
                            " frames";
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"call.flac", {}},
        {"pcm24.flac", {}},
        {"pcm8.flac", {}},
        {"md5_mismatch.flac", {md5}},
        {"cut_short.flac", {md5, cut}},
    };
    for (const auto& [name, warnings] : cases) {
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.warnings(), warnings) << name;
        EXPECT_EQ(reader.columns(), libsndfile_columns(dir.file(name))) << name;
    }
}

// Whole frames cut out of a FLAC stream at frame boundaries, or written twice, leave no lost sync and
// no bad checksum: the frame numbers tell, and the audio after them cannot be placed in time. Behind
// an ID3v2 tag the bytes left count to the end of the file as ever; a tag followed by no readable
// STREAMINFO is refused, and so are the links of a chained Ogg FLAC file.
TEST(ReadAudio, FlacFramesMissingOrRepeatedAreBreaks) {
    TempDir dir;
    const veltrosan::Value facts = make_damaged_audio(dir.path(), generated_call(3), 16000);
    expect_refused(
        dir, {
                 breaks_off(dir, facts, "frame_missing.flac", "a gap in the frame numbers"),
                 breaks_off(dir, facts, "frames_missing_no_total.flac", "a gap in the frame numbers"),
                 breaks_off(dir, facts, "id3_frames_missing.flac", "a gap in the frame numbers"),
                 breaks_off(dir, facts, "frame_repeated.flac", "a frame number that goes back"),
                 breaks_off(dir, facts, "missing_page.oga", "a gap in the data"),
                 {"id3_streaminfo_cut.flac", "cannot read audio file " + dir.file("id3_streaminfo_cut.flac") +
                                                 ": it has no FLAC stream information"},
                 {"chained.oga", "cannot read audio file " + dir.file("chained.oga") +
                                     ": it holds chained Ogg FLAC links, which are not read"},
             });
}
