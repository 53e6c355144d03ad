// MP3 as encoders and other tools leave it: the info frame lame writes before the audio (at MPEG 1,
// 2 and 2.5 rates, mono and stereo) or none, ID3v2 tags before and ID3v1 and APEv2 tags after, files
// joined byte for byte with cat, and streams cut inside a frame, overwritten, or joined to one of
// another rate or channel count. Each is read to the end of its frames, the encoder's delay and
// padding trimmed as the first info frame gives them, or refused where frames after a break cannot be
// placed in time.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audioio.hpp"
#include "audio/broken_streams.hpp"
#include "audio/flac_frames.hpp"
#include "audio/mp3_frames.hpp"
#include "support/process.hpp"

using veltrosan::audio::AudioReader;
using veltrosan::testing::expect_broken;
using veltrosan::testing::Mp3Parts;
using veltrosan::testing::TempDir;
namespace t = veltrosan::testing;

namespace {

using Columns = std::vector<std::vector<float>>;

constexpr int kRate = 16000;
constexpr std::int64_t kFrames = 3 * kRate;

// Three seconds at `rate` in `channels` channels, a tone in noise on each, on the 16-bit grid.
Columns call_at(int rate, std::size_t channels, std::uint64_t seed) {
    Columns call = t::tone_in_noise((3 * rate + kRate - 1) / kRate, 0.05, seed);
    call.resize(channels);
    for (std::vector<float>& column : call) column.resize(3 * static_cast<std::size_t>(rate));
    return call;
}

// An MP3 of a call at 16 kHz, at 48 kbit/s: frames of 216 bytes and 576 samples.
Mp3Parts encode(const Columns& call, bool info_frame = true) {
    return t::encode_mp3(call, kRate, 48, info_frame);
}

// The frames an MP3 holds where no info frame trims them.
std::int64_t untrimmed(const Mp3Parts& parts) {
    return static_cast<std::int64_t>(parts.frames.size() * parts.frame_samples);
}

const std::string kId3v1 =
    "TAG" + std::string("veltrosan test call").append(11, '\0') + std::string(95, '\0');

// An APEv2 tag of one item as taggers append it: with a header before the item, or with only the
// footer after it.
std::string apev2_tag(bool with_header) {
    const auto number = [](std::uint32_t n) {
        return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                           static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
    };
    const std::string item = number(4) + number(0) + "Title" + '\0' + "call";
    const auto block = [&](std::uint32_t flags) {
        return "APETAGEX" + number(2000) + number(static_cast<std::uint32_t>(item.size()) + 32) + number(1) +
               number(flags) + std::string(8, '\0');
    };
    return (with_header ? block(0xa0000000) : "") + item + block(with_header ? 0x80000000 : 0);
}

// The info frame of `parts` with the Xing fields alone, as encoders other than LAME write it: the
// LAME tag after them, which gives the delay and padding, left empty.
std::string without_lame_tag(const Mp3Parts& parts) {
    // The side information (17 bytes at 16 kHz in stereo), "Info", its flags, the frame and byte
    // counts, 100 bytes of seek table and a quality come before the LAME tag.
    constexpr std::size_t kLameTag = 4 + 17 + 4 + 4 + 4 + 4 + 100 + 4;
    std::string info = parts.info;
    std::fill(info.begin() + kLameTag, info.end(), '\0');
    return info;
}

// A VBRI frame, as Fraunhofer's encoders write it in place of a Xing frame, announcing the frames of
// `parts`: a silent frame with the tag 32 bytes after its header, version 1, the encoder's delay, a
// quality, the byte and frame counts and an empty seek table.
std::string vbri_frame(const Mp3Parts& parts) {
    const auto number = [](std::size_t n, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(n >> (8 * i) & 0xff);
        return out;
    };
    const std::string tag = "VBRI" + number(1, 2) + number(576, 2) + number(75, 2) +
                            number(parts.stream().size(), 4) + number(parts.frames.size(), 4) + number(0, 2) +
                            number(1, 2) + number(2, 2) + number(0, 2);
    std::string frame = parts.info.substr(0, 4) + std::string(parts.info.size() - 4, '\0');
    return frame.replace(36, tag.size(), tag);
}

// The correlation of `decoded` from `at` on with `source`, over the length of `source`.
double correlation(const std::vector<float>& decoded, std::size_t at, const std::vector<float>& source) {
    double both = 0, decoded_energy = 0, source_energy = 0;
    for (std::size_t i = 0; i < source.size() && at + i < decoded.size(); ++i) {
        both += decoded[at + i] * source[i];
        decoded_energy += decoded[at + i] * decoded[at + i];
        source_energy += source[i] * source[i];
    }
    return both / std::sqrt(decoded_energy * source_energy);
}

// A call's audio that a decoded file holds, from frame `at` on.
struct Piece {
    std::size_t at;
    Columns source;
};

// A file that is read, and what the reader gives for it.
struct Readable {
    std::string name;
    std::string bytes;
    std::int64_t frames;
    std::optional<std::int64_t> announced;
    std::vector<std::string> warnings;
    std::vector<Piece> pieces;
    int rate = kRate;
};

void expect_read(const TempDir& dir, const std::vector<Readable>& cases) {
    for (const Readable& c : cases) {
        dir.write(c.name, c.bytes);
        std::optional<AudioReader> read;
        try {
            read.emplace(dir.file(c.name));
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << c.name << " was refused: " << e.what();
            continue;
        }
        const AudioReader& reader = *read;
        const std::size_t channels = c.pieces[0].source.size();
        EXPECT_EQ(reader.sample_rate(), c.rate) << c.name;
        EXPECT_EQ(reader.channels(), channels) << c.name;
        EXPECT_EQ(reader.frames(), c.frames) << c.name;
        EXPECT_EQ(reader.announced_frames(), c.announced) << c.name;
        EXPECT_EQ(reader.warnings(), c.warnings) << c.name;
        if (reader.channels() != channels) continue;
        const Columns columns = reader.columns();
        for (const Piece& piece : c.pieces) {
            for (std::size_t channel = 0; channel < channels; ++channel) {
                EXPECT_GT(correlation(columns[channel], piece.at, piece.source[channel]), 0.95)
                    << c.name << ": channel " << channel << " from frame " << piece.at;
            }
        }
    }
}

// A stream captured from its middle, as `tail -c +1001` captures it, then tagged with `tag`, reads
// without a word as the stream from `first_whole`, its first whole frame, reads alone.
void expect_capture_reads_as_its_whole_frames(const TempDir& dir, const Mp3Parts& bare,
                                              const std::string& tag, std::size_t first_whole,
                                              const std::string& name) {
    dir.write(name + "_from_its_first_whole_frame.mp3", bare.stream(first_whole));
    dir.write(name + "_captured_then_tagged.mp3", tag + bare.stream().substr(1000));
    const AudioReader alone(dir.file(name + "_from_its_first_whole_frame.mp3"));
    const AudioReader captured(dir.file(name + "_captured_then_tagged.mp3"));
    EXPECT_EQ(captured.frames(), alone.frames()) << name;
    EXPECT_TRUE(captured.warnings().empty()) << name;
    EXPECT_EQ(captured.columns(), alone.columns()) << name;
}

}  // namespace

// A file with the info frame lame writes reads to exactly the frames the info frame announces, the
// encoder's delay and padding trimmed, whatever the rate and channels and whatever tags come before
// or after it; bytes after the last frame that hold no frame end it. An info frame without a LAME tag
// (Xing fields alone, or VBRI) announces what its frames decode to untrimmed but for the decoder's
// own delay where libmpg123 trims that. A file without an info frame announces nothing and reads as
// its frames decode, delay and padding included.
TEST(Mp3Streams, FileReadsToExactlyWhatItsInfoFrameAnnounces) {
    TempDir dir;
    const Columns stereo = call_at(kRate, 2, 11);
    const Columns mono_8000 = call_at(8000, 1, 12), stereo_48000 = call_at(48000, 2, 13);
    const Mp3Parts parts = encode(stereo), bare = encode(stereo, false);
    const std::string stream = parts.stream(), frames = bare.stream();
    const std::vector<Piece> whole{{0, stereo}};
    const std::vector<Piece> delayed{{bare.delay, stereo}};
    // Without the LAME tag's delay, only the 529 samples of the decoder's filters are trimmed.
    const std::int64_t xing_trimmed = untrimmed(parts) - 529;

    expect_read(dir,
                {
                    {"stereo_16000.mp3", stream, kFrames, kFrames, {}, whole},
                    {"mono_8000.mp3",
                     t::encode_mp3(mono_8000, 8000, 24).stream(),
                     24000,
                     24000,
                     {},
                     {{0, mono_8000}},
                     8000},
                    {"stereo_48000.mp3",
                     t::encode_mp3(stereo_48000, 48000, 128).stream(),
                     144000,
                     144000,
                     {},
                     {{0, stereo_48000}},
                     48000},
                    {"behind_id3v2.mp3", t::id3v2_tag({}) + stream, kFrames, kFrames, {}, whole},
                    {"behind_two_id3v2.mp3",
                     t::id3v2_tag({.version = 4}) + t::id3v2_tag({}) + stream,
                     kFrames,
                     kFrames,
                     {},
                     whole},
                    {"id3v1.mp3", stream + kId3v1, kFrames, kFrames, {}, whole},
                    {"apev2.mp3", stream + apev2_tag(false), kFrames, kFrames, {}, whole},
                    {"every_tag.mp3",
                     t::id3v2_tag({}) + stream + apev2_tag(true) + kId3v1,
                     kFrames,
                     kFrames,
                     {},
                     whole},
                    {"zeros_after.mp3", stream + std::string(500, '\0'), kFrames, kFrames, {}, whole},
                    {"xing_without_lame_tag.mp3",
                     without_lame_tag(parts) + frames,
                     xing_trimmed,
                     xing_trimmed,
                     {},
                     {{parts.delay - 529, stereo}}},
                    {"vbri.mp3", vbri_frame(parts) + frames, untrimmed(parts), untrimmed(parts), {}, delayed},
                    {"no_info_frame.mp3", frames, untrimmed(bare), std::nullopt, {}, delayed},
                    {"no_info_frame_apev2.mp3",
                     frames + apev2_tag(false),
                     untrimmed(bare),
                     std::nullopt,
                     {},
                     delayed},
                });
}

// Files joined with cat are read to the last frame: the first one trimmed as its info frame says,
// every frame after the count it announces decoded in full, without the info frame of a file joined
// on, which is no audio. The count announced stays the first file's, so that the program's one
// warning of a count the file exceeds names the file.
TEST(Mp3Streams, FilesJoinedWithCatAreReadToTheLastFrame) {
    TempDir dir;
    const Columns first = call_at(kRate, 2, 21), second = call_at(kRate, 2, 22);
    const Mp3Parts a = encode(first), b = encode(second), bare_b = encode(second, false);
    const std::size_t after_a = static_cast<std::size_t>(kFrames) + b.delay;
    const std::vector<Piece> both{{0, first}, {after_a, second}};
    const std::string tag = t::id3v2_tag({});

    expect_read(dir, {
                         {"cat.mp3", a.stream() + b.stream(), kFrames + untrimmed(b), kFrames, {}, both},
                         {"cat_tagged.mp3",
                          tag + a.stream() + tag + b.stream(),
                          kFrames + untrimmed(b),
                          kFrames,
                          {},
                          both},
                         {"cat_id3v1.mp3",
                          a.stream() + kId3v1 + b.stream() + kId3v1,
                          kFrames + untrimmed(b),
                          kFrames,
                          {},
                          both},
                         {"cat_three.mp3",
                          a.stream() + b.stream() + a.stream(),
                          kFrames + untrimmed(b) + untrimmed(a),
                          kFrames,
                          {},
                          {{0, first},
                           {after_a, second},
                           {static_cast<std::size_t>(kFrames + untrimmed(b)) + a.delay, first}}},
                         {"cat_no_info_frame.mp3",
                          a.stream() + bare_b.stream(),
                          kFrames + untrimmed(bare_b),
                          kFrames,
                          {},
                          both},
                     });
}

// Bytes overwritten across frame headers (also where the call begins), bytes that are no MP3 between
// frames, and a file of another rate or channel count joined on break the stream: the frames after
// the break cannot be placed in time, and the file is refused naming the frames before it. A stream cut
// inside a frame (or its header) is read for its whole frames with a warning; cut at a frame's end nothing
// but the count its info frame announces tells.
TEST(Mp3Streams, BrokenStreamIsRefusedAndStreamCutInsideAFrameReadForItsWholeFrames) {
    TempDir dir;
    const Columns call = call_at(kRate, 2, 31);
    const Mp3Parts parts = encode(call), bare = encode(call, false);
    const std::string stream = parts.stream();
    const auto frames_before = [&](std::size_t frame) {
        return static_cast<std::int64_t>(frame * parts.frame_samples - parts.delay);
    };
    const std::size_t thirty = parts.stream(0, 30).size();

    // The stream with the bytes of `frames` frames from byte `at` on overwritten.
    const auto overwritten_at = [&](std::size_t at, std::size_t frames) {
        const std::size_t count = frames * parts.frames[0].size();
        return std::string(stream).replace(at, count, count, '\x55');
    };
    const std::string overwritten = overwritten_at(thirty, 3), inside = overwritten_at(thirty + 50, 2);
    // The first frame decodes to the encoder's delay alone, the second begins the call.
    const std::string at_start = overwritten_at(parts.stream(0, 1).size(), 3);
    const std::string junk =
        parts.stream(0, 30) + std::string(100, '\0') + parts.stream(30).substr(parts.info.size());
    const std::string other_rate = stream + t::encode_mp3(call_at(8000, 2, 32), 8000, 24).stream();
    const std::string mono = stream + encode(call_at(kRate, 1, 33)).stream();
    const std::string other = "a frame of another channel count or rate than the stream's";
    expect_broken(
        dir,
        {
            {"overwritten.mp3", overwritten, frames_before(30), overwritten.size() - thirty, "lost sync"},
            {"overwritten_at_start.mp3", at_start, 0, at_start.size(), "lost sync"},
            {"overwritten_inside_frame.mp3", inside, frames_before(31),
             inside.size() - thirty - parts.frames[0].size(), "lost sync"},
            {"junk_between.mp3", junk, frames_before(30), junk.size() - thirty, "lost sync"},
            {"other_rate_joined.mp3", other_rate, kFrames, other_rate.size() - stream.size(), other},
            {"mono_joined.mp3", mono, kFrames, mono.size() - stream.size(), other},
        });

    const std::string forty = parts.stream(0, 40);
    const std::string& frame = parts.frames[40];
    const std::string cut =
        "ends in the middle of a frame after " + std::to_string(frames_before(40)) + " frames";
    const std::vector<Piece> whole{{0, call}};
    expect_read(
        dir, {
                 {"cut_in_frame.mp3", forty + frame.substr(0, 70), frames_before(40), kFrames, {cut}, whole},
                 {"cut_in_header.mp3", forty + frame.substr(0, 2), frames_before(40), kFrames, {cut}, whole},
                 {"cut_at_frame.mp3", forty, frames_before(40), kFrames, {}, whole},
                 {"cut_without_info_frame.mp3",
                  bare.stream(0, 40) + bare.frames[40].substr(0, 70),
                  static_cast<std::int64_t>(40 * bare.frame_samples),
                  std::nullopt,
                  {"ends in the middle of a frame after 23040 frames"},
                  {{bare.delay, call}}},
             });
}

// A stream that loses sync with less than a run of frames after the break (one whole frame, or only
// the bytes of damaged ones) is read to the break, with a warning that names the frames before it
// and the bytes after them, unless those bytes are a trailer a writer appends (ID3v1, APEv2, zero
// padding), which is no audio.
TEST(Mp3Streams, StreamThatLosesSyncWithNoRunOfFramesAfterItIsReadToTheBreakWithAWarning) {
    TempDir dir;
    const Columns call = call_at(kRate, 2, 51);
    const Mp3Parts parts = encode(call);
    const std::size_t count = parts.frames.size(), frame = parts.frames[0].size();
    // The stream with the header of audio frame `index` overwritten.
    const auto header_overwritten = [&](std::size_t index) {
        return parts.stream().replace(parts.stream(0, index).size(), 4, 4, '\x55');
    };
    const auto before = [&](std::size_t index) {
        return static_cast<std::int64_t>(index * parts.frame_samples - parts.delay);
    };
    const auto lost = [&](std::int64_t frames, std::size_t bytes) {
        return "loses sync after " + std::to_string(frames) + " frames; the " + std::to_string(bytes) +
               " bytes after them are not processed";
    };
    const std::vector<Piece> whole{{0, call}};
    const std::string junk(300, '\x55');
    expect_read(dir, {
                         {"one_frame_after_the_break.mp3",
                          header_overwritten(count - 2),
                          before(count - 2),
                          kFrames,
                          {lost(before(count - 2), 2 * frame)},
                          whole},
                         {"no_frame_after_the_break.mp3",
                          header_overwritten(count - 1),
                          before(count - 1),
                          kFrames,
                          {lost(before(count - 1), frame)},
                          whole},
                         {"junk_before_an_id3v1_tag.mp3",
                          parts.stream() + junk + kId3v1,
                          kFrames,
                          kFrames,
                          {lost(kFrames, junk.size() + kId3v1.size())},
                          whole},
                         {"zeros_before_an_apev2_tag.mp3",
                          parts.stream() + std::string(300, '\0') + apev2_tag(false),
                          kFrames,
                          kFrames,
                          {},
                          whole},
                     });
}

namespace {

// A Lyrics3 tag of `lyrics` as taggers append it: version 2 with its fields (an indication field, the
// lyrics) and the size of what it holds from "LYRICSBEGIN" on before "LYRICS200", `size_off` from
// the right one; version 1 ended "LYRICSEND".
std::string lyrics3v2_tag(const std::string& lyrics, int size_off = 0) {
    const auto field = [](const std::string& id, const std::string& value) {
        const std::string size = std::to_string(value.size());
        return id + std::string(5 - size.size(), '0') + size + value;
    };
    const std::string tag = "LYRICSBEGIN" + field("IND", "10") + field("LYR", lyrics);
    const std::string size = std::to_string(static_cast<int>(tag.size()) + size_off);
    return tag + std::string(6 - size.size(), '0') + size + "LYRICS200";
}

std::string lyrics3v1_tag(const std::string& lyrics) { return "LYRICSBEGIN" + lyrics + "LYRICSEND"; }

}  // namespace

// A Lyrics3 tag after the last frame is a trailer as ID3v1 and APEv2 tags are, known by what it
// states of itself: version 2, alone or before an ID3v1 tag or an APEv2 tag, by the size before
// "LYRICS200" that leads to its "LYRICSBEGIN"; version 1 from "LYRICSBEGIN" to "LYRICSEND" before an
// ID3v1 tag, which always follows it. The stream reads whole without a word. A version 2 tag whose size
// leads elsewhere, and a version 1 tag that no ID3v1 tag follows, are bytes that lost sync, and named.
TEST(Mp3Streams, Lyrics3TagAfterTheStreamIsATrailer) {
    TempDir dir;
    const Columns call = call_at(kRate, 2, 54);
    const std::string stream = encode(call).stream();
    const std::vector<Piece> whole{{0, call}};
    const std::string lyrics = "[00:01]hello\r\n[00:03]who is calling", v2 = lyrics3v2_tag(lyrics);
    const auto lost = [&](std::size_t bytes) {
        return "loses sync after " + std::to_string(kFrames) + " frames; the " + std::to_string(bytes) +
               " bytes after them are not processed";
    };
    std::vector<Readable> cases;
    for (const auto& [name, trailer] : std::vector<std::pair<std::string, std::string>>{
             {"lyrics3v2", v2},
             {"lyrics3v2_id3v1", v2 + kId3v1},
             {"lyrics3v2_apev2_id3v1", v2 + apev2_tag(true) + kId3v1},
             {"lyrics3v1_id3v1", lyrics3v1_tag(lyrics) + kId3v1},
         }) {
        cases.push_back({name + ".mp3", stream + trailer, kFrames, kFrames, {}, whole});
    }
    for (const auto& [name, trailer] : std::vector<std::pair<std::string, std::string>>{
             {"lyrics3v2_size_short", lyrics3v2_tag(lyrics, -1)},
             {"lyrics3v2_size_long", lyrics3v2_tag(lyrics, 1) + kId3v1},
             {"lyrics3v1_alone", lyrics3v1_tag(lyrics)},
         }) {
        cases.push_back({name + ".mp3", stream + trailer, kFrames, kFrames, {lost(trailer.size())}, whole});
    }
    expect_read(dir, cases);
}

namespace {

// A file that is refused, and why.
struct Refused {
    std::string name;
    std::string bytes;
    std::string reason;
};

void expect_refused(const TempDir& dir, const std::vector<Refused>& cases) {
    for (const Refused& c : cases) {
        dir.write(c.name, c.bytes);
        try {
            const AudioReader reader(dir.file(c.name));
            ADD_FAILURE() << c.name << " was read: " << reader.frames() << " frames at "
                          << reader.sample_rate() << " Hz";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read audio file " + dir.file(c.name) + ": " + c.reason);
        }
    }
}

// The bytes of `path` with `bytes` laid over them from `at` on.
std::string overwritten(std::string file, std::size_t at, const std::string& bytes) {
    return file.replace(at, bytes.size(), bytes);
}

}  // namespace

// Bytes are MPEG audio only where a frame header is followed, where its frame's length says, by the
// next of its stream, or where a whole frame ends with the file: four bytes that read as one header
// (an RF64 header behind an empty tag with its first bytes zeroed, the samples where an AIFF file
// missing its beginning now begins, the first bytes of an Ogg file overwritten) are not, and such a
// file is refused in the program's words rather than read as one frame, or shown to libsndfile, which
// would take it for MPEG audio. One frame alone, also behind a tag, is MPEG audio.
TEST(Mp3Streams, OneFrameHeaderIsNoMpegAudio) {
    TempDir dir;
    const Columns call = call_at(kRate, 2, 52);
    // The ffmpeg RF64 header: "RF64", a RIFF size of 0xFFFFFFFF, "WAVE"; zeroed, it leaves
    // FF FF 57 41 where the audio after the tag begins: MPEG 1 layer I at 48 kHz.
    t::write_wav(dir.file("call_rf64.wav"), call, kRate, SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
    std::string rf64 = dir.read("call_rf64.wav");
    rf64.replace(4, 4, 4, '\xff');
    const std::string empty_tag = t::id3v2_tag({.body = 0});
    // An AIFF file whose samples (big-endian) hold FF FB 90 64, an MPEG 1 layer III header, where a
    // copy missing its first bytes begins.
    Columns marked = call;
    marked[0][1000] = static_cast<float>(static_cast<std::int16_t>(0xfffb)) / 32768;
    marked[1][1000] = static_cast<float>(static_cast<std::int16_t>(0x9064)) / 32768;
    t::write_wav(dir.file("call.aiff"), marked, kRate, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    const std::string aiff = dir.read("call.aiff");
    const std::size_t mark = aiff.find("\xff\xfb\x90\x64");
    ASSERT_NE(mark, std::string::npos);
    t::write_wav(dir.file("call.ogg"), call, kRate, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const std::string no_run =
        "it begins with an MPEG audio sync code, but no run of MPEG audio frames begins there";
    expect_refused(
        dir, {
                 {"rf64_zeroed_behind_a_tag.wav", empty_tag + overwritten(rf64, 0, std::string(6, '\0')),
                  "its ID3v2 tags are followed by no audio that is read"},
                 {"aiff_missing_its_beginning.aiff", aiff.substr(mark), no_run},
                 {"ogg_overwritten_at_its_start.ogg",
                  overwritten(dir.read("call.ogg"), 0, "\xff\xff\x57\x41"), no_run},
             });

    const Mp3Parts bare = encode(call, false);
    for (const std::string& tag : {std::string(), t::id3v2_tag({})}) {
        dir.write("one_frame.mp3", tag + bare.frames[0]);
        const AudioReader reader(dir.file("one_frame.mp3"));
        EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(bare.frame_samples)) << tag.size();
        EXPECT_TRUE(reader.warnings().empty()) << tag.size();
    }
}

// A free-format stream, as `lame --freeformat` writes it (each frame's header gives bit rate index 0,
// and a frame lasts to the next header of its stream), reads as a stream of a stated bit rate does:
// to exactly what its info frame announces, mono or stereo, at MPEG 1 and 2 rates, behind an ID3v2
// tag and before an ID3v1 tag, or without an info frame; captured from its middle, then tagged, from
// its first whole frame without a word; cut inside a frame, or losing sync before its last frame,
// for its whole frames with the warning a stream of a stated bit rate gets.
TEST(Mp3Streams, FreeFormatStreamReadsAsAStreamOfAStatedBitRate) {
    TempDir dir;
    const Columns stereo = call_at(kRate, 2, 55), mono = call_at(kRate, 1, 56);
    const Columns stereo_48000 = call_at(48000, 2, 57);
    // 200 kbit/s, which no header of a frame at 16 kHz can state: frames of 900 bytes.
    const Mp3Parts parts = t::encode_mp3(stereo, kRate, 200, true, true);
    const Mp3Parts bare = t::encode_mp3(stereo, kRate, 200, false, true);
    const std::string stream = parts.stream(), tag = t::id3v2_tag({});
    const std::size_t count = parts.frames.size(), frame = parts.frames[0].size();
    const auto before = [&](std::size_t index) {
        return static_cast<std::int64_t>(index * parts.frame_samples - parts.delay);
    };
    const std::string last_header_lost =
        std::string(stream).replace(parts.stream(0, count - 1).size(), 4, 4, '\x55');
    const std::vector<Piece> whole{{0, stereo}};
    expect_read(dir, {
                         {"free_format.mp3", stream, kFrames, kFrames, {}, whole},
                         {"free_format_mono.mp3",
                          t::encode_mp3(mono, kRate, 100, true, true).stream(),
                          kFrames,
                          kFrames,
                          {},
                          {{0, mono}}},
                         {"free_format_48000.mp3",
                          t::encode_mp3(stereo_48000, 48000, 200, true, true).stream(),
                          144000,
                          144000,
                          {},
                          {{0, stereo_48000}},
                          48000},
                         {"free_format_tagged.mp3", tag + stream + kId3v1, kFrames, kFrames, {}, whole},
                         {"free_format_no_info_frame.mp3",
                          bare.stream(),
                          untrimmed(bare),
                          std::nullopt,
                          {},
                          {{bare.delay, stereo}}},
                         {"free_format_cut_in_frame.mp3",
                          parts.stream(0, 40) + parts.frames[40].substr(0, 300),
                          before(40),
                          kFrames,
                          {"ends in the middle of a frame after " + std::to_string(before(40)) + " frames"},
                          whole},
                         {"free_format_last_header_lost.mp3",
                          last_header_lost,
                          before(count - 1),
                          kFrames,
                          {"loses sync after " + std::to_string(before(count - 1)) + " frames; the " +
                           std::to_string(frame) + " bytes after them are not processed"},
                          whole},
                     });

    // The first whole frame after the first 1,000 bytes is the third.
    expect_capture_reads_as_its_whole_frames(dir, bare, tag, 2, "free_format");
}

// A free-format header is MPEG audio only where the frames after it confirm the length the next
// header gives: one free-format frame alone, two followed by no third header, and frames whose
// second is a byte short of the first's length are refused as one header alone is.
TEST(Mp3Streams, FreeFormatFramesAreMpegAudioOnlyAtALengthTheFramesAfterThemConfirm) {
    TempDir dir;
    const Mp3Parts bare = t::encode_mp3(call_at(kRate, 2, 58), kRate, 200, false, true);
    const std::size_t frame = bare.frames[0].size();
    const std::string no_run =
        "it begins with an MPEG audio sync code, but no run of MPEG audio frames begins there";
    expect_refused(dir, {
                            {"one_free_format_frame.mp3", bare.frames[0], no_run},
                            {"two_free_format_frames_then_junk.mp3",
                             bare.stream(0, 2) + std::string(3 * frame, '\x55'), no_run},
                            {"second_free_format_frame_a_byte_short.mp3",
                             std::string(bare.stream()).erase(2 * frame - 1, 1), no_run},
                        });
}

// Whatever a writer leaves between an ID3v2 tag and the first frame (a few bytes, 0xFF bytes, blanks,
// an encoder's name), the frames after it are read as the stream alone reads, without a word, and so
// is a stream captured from its middle, which begins inside a frame, then tagged.
TEST(Mp3Streams, WhateverFollowsTheTagTheFramesAfterItAreRead) {
    TempDir dir;
    const Columns call = call_at(kRate, 2, 53);
    const std::string stream = encode(call).stream(), tag = t::id3v2_tag({});
    const std::vector<Piece> whole{{0, call}};
    std::vector<Readable> cases;
    for (const std::string& between : {std::string("\x01\x02\x03"), std::string(64, '\xff'),
                                       std::string(20, ' '), std::string("LAME3.100")}) {
        cases.push_back({"tag_then_" + std::to_string(between.size()) + "_bytes.mp3",
                         tag + between + stream,
                         kFrames,
                         kFrames,
                         {},
                         whole});
    }
    expect_read(dir, cases);

    // The first whole frame after the first 1,000 bytes is the sixth.
    expect_capture_reads_as_its_whole_frames(dir, encode(call, false), tag, 5, "constant_rate");
}

// Bytes after the ID3v2 tags that form no frames, as the first 1,000, 8,000, 30,000 or 60,000 bytes
// after a tag overwritten leave them, may have held frames of the call: the file is read from the
// first run of frames after them with a warning that counts the bytes passed over, from the tag's end
// to that run. Frame headers of the stream among them, which no frame follows, are never decoded: the
// file reads as the frames after them alone. A stream captured from its middle, then tagged, holds
// less than a frame before its first whole one, and reads with no word wherever it was cut; bytes
// beyond the reach of the search (64 KiB) leave no audio that is read.
TEST(Mp3Streams, BytesPassedOverAfterTheTagsAreNamedWithTheirCount) {
    TempDir dir;
    // 160 kbit/s at 16 kHz: frames of 720 bytes, 200 KB for the call.
    const Mp3Parts parts = t::encode_mp3(t::tone_in_noise(10, 0.05, 59), kRate, 160);
    const std::string stream = parts.stream(), tag = t::id3v2_tag({.body = 200});
    const std::size_t frame = parts.frames[0].size();
    // Damage: bytes of no sync code, with a header of the stream's every 1000 bytes, which are no
    // frame's length apart and never one frame's length before a frame.
    const auto junk = [&](std::size_t count) {
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i) bytes += static_cast<char>((i * 37 + 11) % 251);
        for (std::size_t at = 500; at + 4 <= count; at += 1000) bytes.replace(at, 4, parts.frames[0], 0, 4);
        return bytes;
    };
    // The audio frames from `first` on, without the info frame.
    const auto frames_from = [&](std::size_t first) { return parts.stream(first).substr(parts.info.size()); };
    for (const std::size_t overwritten : {1000, 8000, 30000, 60000}) {
        const std::size_t first = (overwritten - parts.info.size() + frame - 1) / frame;
        const std::string name = std::to_string(overwritten) + "_overwritten.mp3";
        dir.write(name, tag + junk(overwritten) + stream.substr(overwritten));
        dir.write("alone.mp3", frames_from(first));
        const AudioReader alone(dir.file("alone.mp3"));
        const AudioReader damaged(dir.file(name));
        EXPECT_EQ(damaged.frames(), alone.frames()) << name;
        EXPECT_EQ(damaged.warnings(),
                  std::vector<std::string>{"holds " + std::to_string(parts.info.size() + first * frame) +
                                           " bytes after its ID3v2 tags that form no MPEG "
                                           "audio frames, which are not processed"})
            << name;
        EXPECT_EQ(damaged.columns(), alone.columns()) << name;
    }

    const Mp3Parts bare = t::encode_mp3(t::tone_in_noise(3, 0.05, 59), kRate, 160, false);
    for (const std::size_t cut : {1, 100, 360, 600, 719}) {
        const std::string name = "captured_" + std::to_string(cut) + "_into_a_frame.mp3";
        dir.write(name, tag + bare.stream().substr(10 * frame + cut));
        dir.write("alone.mp3", bare.stream(11));
        const AudioReader alone(dir.file("alone.mp3"));
        const AudioReader captured(dir.file(name));
        EXPECT_EQ(captured.frames(), alone.frames()) << name;
        EXPECT_TRUE(captured.warnings().empty()) << name;
        EXPECT_EQ(captured.columns(), alone.columns()) << name;
    }

    expect_refused(dir, {{"70000_overwritten.mp3", tag + junk(70000) + stream.substr(70000),
                          "its ID3v2 tags are followed by no audio that is read"}});
}

namespace {

// A WAVE file whose data chunk holds `mp3` (format 0x55, MPEG layer 3, as some recorders and
// converters write it), followed by `after` (a chunk, or nothing) and preceded by `before` (chunks
// after the fmt chunk, as ffmpeg writes fact and LIST chunks there).
std::string mp3_in_wave(const std::string& mp3, const std::string& after = "",
                        const std::string& before = "") {
    const auto le = [](std::uint64_t n, std::size_t width) {
        std::string bytes(width, '\0');
        for (std::size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>(n >> (8 * i));
        return bytes;
    };
    // WAVEFORMATEX for MPEG layer 3: 2 channels at 16 kHz, 48 kbit/s, then the 12 bytes of
    // MPEGLAYER3WAVEFORMAT (id, flags, block size, frames per block, codec delay).
    const std::string fmt = le(0x55, 2) + le(2, 2) + le(kRate, 4) + le(6000, 4) + le(1, 2) + le(0, 2) +
                            le(12, 2) + le(1, 2) + le(2, 4) + le(216, 2) + le(1, 2) + le(0, 2);
    const std::string body = "WAVEfmt " + le(fmt.size(), 4) + fmt + before + "data" + le(mp3.size(), 4) +
                             mp3 + (mp3.size() % 2 == 1 ? std::string(1, '\0') : "") + after;
    return "RIFF" + le(body.size(), 4) + body;
}

}  // namespace

// MPEG audio in a WAVE file has its data size compared as every container's is, in bytes, as its
// frames are of sizes of their own: the file cut short at a frame's end, and a data size short of the
// frames that follow, are read for what the data holds with a warning that names the bytes; a data
// size of 0 holds no frame, and the frames after it are named; a header that ends before its data
// chunk is refused for that, never left to libsndfile's own MPEG reading.
TEST(Mp3Streams, MpegAudioInAWaveFileHasItsDataSizeComparedInBytes) {
    TempDir dir;
    const Mp3Parts parts = encode(call_at(kRate, 2, 42), false);
    const std::string stream = parts.stream(), thirty = parts.stream(0, 30);
    dir.write("thirty.mp3", thirty);
    const AudioReader alone(dir.file("thirty.mp3"));
    const std::string whole = mp3_in_wave(stream);
    const std::size_t data = whole.find("data") + 8;
    const auto with_data_size = [&](std::uint32_t size) {
        std::string bytes = whole;
        for (std::size_t i = 0; i < 4; ++i) bytes[data - 4 + i] = static_cast<char>(size >> (8 * i));
        return bytes;
    };
    const std::string after = " more after them outside any chunk, which are not processed";
    const struct {
        std::string name, bytes;
        std::int64_t frames;
        std::string warning;
    } cases[] = {
        {"cut.wav", whole.substr(0, data + thirty.size()), alone.frames(),
         "ends after " + std::to_string(thirty.size()) + " of the " + std::to_string(stream.size()) +
             " bytes of audio data its data size announces"},
        {"data_size_short.wav", with_data_size(static_cast<std::uint32_t>(thirty.size())), alone.frames(),
         "announces " + std::to_string(thirty.size()) + " bytes in its data size with " +
             std::to_string(stream.size() - thirty.size()) + after},
        {"data_size_0.wav", with_data_size(0), 0,
         "announces 0 bytes in its data size with " + std::to_string(stream.size()) + after},
    };
    for (const auto& c : cases) {
        dir.write(c.name, c.bytes);
        const AudioReader reader(dir.file(c.name));
        EXPECT_EQ(reader.sample_rate(), kRate) << c.name;
        EXPECT_EQ(reader.channels(), 2u) << c.name;
        EXPECT_EQ(reader.frames(), c.frames) << c.name;
        EXPECT_EQ(reader.warnings(), std::vector<std::string>{c.warning}) << c.name;
        if (c.frames > 0) {
            EXPECT_EQ(reader.columns(), alone.columns()) << c.name;
        }
    }

    // The header of a WAVE file of MPEG audio cut inside a LIST chunk ahead of its data chunk.
    const std::string list = "LIST" + std::string("\x40\0\0\0INFOISFT", 12);
    dir.write("cut_in_list.wav", whole.substr(0, data - 8) + list);
    try {
        const AudioReader reader(dir.file("cut_in_list.wav"));
        ADD_FAILURE() << "read " << reader.frames() << " frames";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read audio file " + dir.file("cut_in_list.wav") +
                                             ": it ends inside its LIST chunk");
    }
}

// MPEG audio in a WAVE file is read by the program's own MPEG decoder, within the data chunk: as the
// MP3 alone reads, with no word for a whole stream; a stream that loses sync is a break, as in an MP3
// file; a chunk after the data chunk is no part of the stream.
TEST(Mp3Streams, MpegAudioInAWaveFileIsReadAsAnMp3File) {
    TempDir dir;
    const Mp3Parts parts = encode(call_at(kRate, 2, 41), false);
    const std::string stream = parts.stream();
    dir.write("alone.mp3", stream);
    const AudioReader alone(dir.file("alone.mp3"));
    const std::string list = "LIST" + std::string("\x0c\0\0\0INFOISFT\0\0\0\0", 16);
    for (const std::string name : {"mp3.wav", "mp3_then_list.wav"}) {
        dir.write(name, mp3_in_wave(stream, name == "mp3.wav" ? "" : list));
        const AudioReader reader(dir.file(name));
        EXPECT_EQ(reader.sample_rate(), kRate) << name;
        EXPECT_EQ(reader.frames(), alone.frames()) << name;
        EXPECT_TRUE(reader.warnings().empty()) << name;
        EXPECT_EQ(reader.columns(), alone.columns()) << name;
    }

    const std::size_t thirty = parts.stream(0, 30).size(), count = 3 * parts.frames[0].size();
    const std::string overwritten = std::string(stream).replace(thirty, count, count, '\x55');
    expect_broken(dir, {{"overwritten.wav", mp3_in_wave(overwritten, list),
                         static_cast<std::int64_t>(30 * parts.frame_samples), overwritten.size() - thirty,
                         "lost sync"}});
}

// Tagged files damaged as a fuzzer damages them: each size byte of the tag set to 0, 0x7F, 0x80 or
// 0xFF or with its bit 7 flipped, the version or flags byte set to 0xFF, and the file cut anywhere
// from inside the tag's header to inside the container's header and its audio, also with bit 7 of
// the tag's last size byte set: a tagged MP3 of two streams joined, a tagged WAV, and a tagged WAVE
// file of MPEG audio whose fact and LIST chunks come before its data chunk, as ffmpeg writes it. Each
// is loaded by a process of its own, bounded in time (killed after 60 s) and memory (512 MiB more
// address space): every one ends, read, or refused with one line of the program's words naming the
// file, and none puts a library's text on standard error.
TEST(Mp3Streams, DamagedTagsAndCutsOfTaggedFilesEndReadOrRefusedNamingTheFile) {
    TempDir dir;
    const Columns call = call_at(kRate, 2, 61);
    const std::string tag = t::id3v2_tag({.body = 10}), mp3 = encode(call).stream();
    t::write_wav(dir.file("pcm.wav"), call, kRate);
    const std::string fact("fact\x04\0\0\0\0\0\0\0", 12), list("LIST\x0c\0\0\0INFOISFT\0\0\0\0", 20);
    const std::vector<std::pair<std::string, std::string>> files{
        {"joined.mp3", tag + mp3 + t::id3v2_tag({}) + mp3},
        {"pcm.wav", tag + dir.read("pcm.wav")},
        {"mpeg.wav", tag + mp3_in_wave(encode(call, false).stream(), "", fact + list)},
    };
    std::vector<std::pair<std::string, std::string>> cases;
    for (const auto& [name, bytes] : files) {
        const auto damaged = [&](std::size_t at, unsigned value) {
            std::string copy = bytes;
            copy[at] = static_cast<char>(value);
            return copy;
        };
        for (const std::size_t at : {3, 5})
            cases.emplace_back("byte_" + std::to_string(at) + "_" + name, damaged(at, 0xff));
        for (std::size_t at = 6; at < 10; ++at) {
            const unsigned flipped = static_cast<unsigned char>(bytes[at]) ^ 0x80;
            for (const unsigned value : {0x00u, 0x7fu, 0x80u, 0xffu, flipped}) {
                cases.emplace_back("byte_" + std::to_string(at) + "_" + std::to_string(value) + "_" + name,
                                   damaged(at, value));
            }
        }
        const std::string bit_7 = damaged(9, static_cast<unsigned char>(bytes[9]) | 0x80);
        for (const std::size_t cut : {std::size_t{5}, std::size_t{10}, tag.size() - 1, tag.size() + 1,
                                      tag.size() + 12, tag.size() + 40, tag.size() + 66, tag.size() + 69,
                                      tag.size() + 80, bytes.size() * 35 / 100, bytes.size() * 70 / 100}) {
            cases.emplace_back("cut_" + std::to_string(cut) + "_" + name, bytes.substr(0, cut));
            cases.emplace_back("bit_7_cut_" + std::to_string(cut) + "_" + name, bit_7.substr(0, cut));
        }
    }
    for (const auto& [name, bytes] : cases) {
        dir.write(name, bytes);
        const std::string path = dir.file(name);
        const t::ProcessResult r = t::run_process({"/usr/bin/timeout", "--foreground", "-s", "KILL", "60",
                                                   t::driver_path("audio_driver"), path, "512"});
        if (r.status == 0) {
            EXPECT_EQ(r.err, "") << name;
            continue;
        }
        EXPECT_EQ(r.status, 1) << name << ": " << r.err;
        EXPECT_TRUE(r.err.starts_with("audio_driver: error: ") &&
                    r.err.find("audio file " + path) != std::string::npos &&
                    r.err.find('\n') == r.err.size() - 1)
            << name << ": " << r.err;
    }
}
