// MP3 as the field leaves it, through the brenvoll program: a call behind an ID3v2 tag as ffmpeg
// writes it, the call's halves joined with cat, the call with bytes overwritten in its middle or cut
// inside a frame. Each is processed for every frame it holds, with a "Warning, " line naming the file
// for what is unusual, or ends the run with status 1 naming it; the decoder library itself puts
// nothing on the console.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/flac_frames.hpp"
#include "audio/mp3_frames.hpp"
#include "e2e/e2e_helpers.hpp"

using namespace e2e;
using veltrosan::testing::Mp3Parts;
using veltrosan::testing::ProcessResult;
namespace t = veltrosan::testing;

namespace {

const std::string kFile = "calls/L01_A1234_C5678_2024-01-15.mp3";
constexpr std::int64_t kFrames = 8 * 16000;
constexpr std::size_t kHalf = kFrames / 2;

// The two-speaker call over quiet noise, whose every frame holds sound.
Columns noisy_call() { return with_quiet_noise(two_speaker_call(), 5); }

// The frames [first, last) of `call`.
Columns frames(const Columns& call, std::size_t first, std::size_t last) {
    Columns out;
    for (const std::vector<float>& column : call) {
        out.emplace_back(column.begin() + static_cast<std::ptrdiff_t>(first),
                         column.begin() + static_cast<std::ptrdiff_t>(last));
    }
    return out;
}

// An MP3 at 16 kHz and 48 kbit/s, with the info frame lame writes: frames of 576 samples.
Mp3Parts encode(const Columns& call) { return t::encode_mp3(call, 16000, 48); }

// The frames decoded from the first `count` frames of `parts`, the encoder's delay trimmed.
std::int64_t frames_before(const Mp3Parts& parts, std::size_t count) {
    return static_cast<std::int64_t>(count * parts.frame_samples - parts.delay);
}

std::size_t count_audio_warnings(const std::string& out) {
    std::size_t at = 0, count = 0;
    while ((at = out.find("Warning, audio file", at)) != std::string::npos) ++count, ++at;
    return count;
}

// A call that is processed whole: its bytes, the frames it holds and the "Warning, " lines (after the
// file's name) its run prints.
struct Processed {
    std::string name;
    std::string bytes;
    std::int64_t frames;
    std::vector<std::string> warnings;
};

// Processes `p` as the call in `ws`, expecting status 0, nothing on standard error, its warnings
// alone and its frames as the duration; whether the run ended with status 0.
bool expect_processed(const Workspace& ws, const Processed& p) {
    ws.dir.write(kFile, p.bytes);
    const ProcessResult r = ws.run({kFile, "out", "-t", "UTC", "-v", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    if (r.status != 0) return false;
    EXPECT_EQ(count_audio_warnings(r.out), p.warnings.size()) << r.out;
    for (const std::string& text : p.warnings) {
        EXPECT_NE(r.out.find(audio_warning(kFile, text)), std::string::npos) << text << "\n" << r.out;
    }
    EXPECT_EQ(read_json(ws.dir.file(kResult)).at("origin").at("durationorig"),
              Value(static_cast<double>(p.frames) / 16000));
    return true;
}

}  // namespace

// A call behind an ID3v2 tag is processed whole without a word, also in free format, as `lame
// --freeformat` writes it, and with a Lyrics3v2 tag and an ID3v1 tag after it, as taggers append
// them. The call's halves, each written with its tag and info frame, joined with cat, are processed
// to the second half's last frame with the one warning that the file holds more than its (first)
// info frame announces; none puts anything from the decoder library on standard error.
TEST(Mp3StreamsE2e, Mp3IsProcessedToItsLastFrameWithNoWordFromTheDecoderLibrary) {
    const Columns call = noisy_call();
    const Mp3Parts whole = encode(call), first = encode(frames(call, 0, kHalf));
    const Mp3Parts second = encode(frames(call, kHalf, kFrames));
    const std::string tag = t::id3v2_tag({});
    const std::int64_t joined =
        static_cast<std::int64_t>(kHalf + second.frames.size() * second.frame_samples);
    // "LYRICSBEGIN", an indication field and the lyrics, then their size and "LYRICS200".
    const std::string lyrics3v2 = std::string("LYRICSBEGININD0000210LYR00005hello") + "000034LYRICS200";
    const std::string id3v1 = "TAG" + std::string("the call").append(22, '\0') + std::string(95, '\0');

    const std::vector<Processed> processed{
        {"one call", tag + whole.stream(), kFrames, {}},
        {"free format", tag + t::encode_mp3(call, 16000, 200, true, true).stream(), kFrames, {}},
        {"lyrics3v2 and id3v1 tags after it", tag + whole.stream() + lyrics3v2 + id3v1, kFrames, {}},
        {"the halves joined with cat",
         tag + first.stream() + tag + second.stream(),
         joined,
         {decodes_to(joined, static_cast<std::int64_t>(kHalf))}},
    };
    for (const Processed& p : processed) {
        SCOPED_TRACE(p.name);
        Workspace ws(config_yaml(standin_models()));
        if (!expect_processed(ws, p)) continue;
        EXPECT_EQ(read_json(ws.dir.file(kResult)).at("origin").at("numchannelsorig"), Value(2));
        EXPECT_EQ(heard(ws)[1][0].size(), 4u);  // the four bursts are heard
    }
}

// A call captured from the middle of a stream and then tagged, which begins inside a frame, is
// processed from its first whole frame without a word; the call's halves joined with cat, the first
// tag's size bytes damaged to FF FF FF FF so that it runs past the end of the file, are processed to
// the second half's last frame, with a warning naming the tag and one for the count. Neither puts the
// decoder library's text on standard error, as libsndfile's own MPEG reading did.
TEST(Mp3StreamsE2e, TaggedMp3IsProcessedFromItsFirstFrameWhateverFollowsTheTagOrItsSizeSays) {
    const Columns call = noisy_call();
    const Mp3Parts whole = encode(call), first = encode(frames(call, 0, kHalf));
    const Mp3Parts second = encode(frames(call, kHalf, kFrames));
    const std::string tag = t::id3v2_tag({}), damaged = std::string(tag).replace(6, 4, "\xff\xff\xff\xff");
    // From byte 1000 on, the first whole frame is the fifth after the info frame.
    const std::size_t frame = whole.frames[0].size(),
                      after_first_whole = (1000 - whole.info.size()) / frame + 1;
    const auto captured =
        static_cast<std::int64_t>((whole.frames.size() - after_first_whole) * whole.frame_samples);
    const std::int64_t joined =
        static_cast<std::int64_t>(kHalf + second.frames.size() * second.frame_samples);

    const std::vector<Processed> processed{
        {"captured from its middle, then tagged", tag + whole.stream().substr(1000), captured, {}},
        {"halves joined, the first tag's size damaged",
         damaged + first.stream() + tag + second.stream(),
         joined,
         {"has an ID3v2 tag at byte 0 whose size runs past its end; it is read from byte " +
              std::to_string(tag.size()),
          decodes_to(joined, static_cast<std::int64_t>(kHalf))}},
    };
    for (const Processed& p : processed) {
        SCOPED_TRACE(p.name);
        expect_processed(Workspace(config_yaml(standin_models())), p);
    }
}

// A call whose first bytes after its ID3v2 tag are overwritten (8,000, 30,000 or 60,000 of them) is
// processed from the first frames after them, which the file holds whole, with a warning that counts
// the bytes passed over; a call that is shorter with no word would be a call silently cut.
TEST(Mp3StreamsE2e, BytesOverwrittenAfterTheTagAreNamedWithTheirCount) {
    // 160 kbit/s: frames of 720 bytes, 160 KB for the call.
    const Mp3Parts parts = t::encode_mp3(noisy_call(), 16000, 160);
    const std::string stream = parts.stream(), tag = t::id3v2_tag({.body = 200});
    const std::size_t frame = parts.frames[0].size();
    for (const std::size_t overwritten : {8000, 30000, 60000}) {
        SCOPED_TRACE(overwritten);
        std::string junk;
        for (std::size_t i = 0; i < overwritten; ++i) junk += static_cast<char>((i * 37 + 11) % 251);
        // The first audio frame left whole, from whose first sample on the call is decoded.
        const std::size_t first = (overwritten - parts.info.size() + frame - 1) / frame;
        expect_processed(Workspace(config_yaml(standin_models())),
                         {"overwritten",
                          tag + junk + stream.substr(overwritten),
                          static_cast<std::int64_t>((parts.frames.size() - first) * parts.frame_samples),
                          {"holds " + std::to_string(parts.info.size() + first * frame) +
                           " bytes after its ID3v2 tags that form no MPEG audio frames, which are not "
                           "processed"}});
    }
}

// Bytes overwritten across frame headers in the middle of the call leave frames after them that
// cannot be placed in time: the run ends with status 1 and the program's own error line alone,
// naming the file, the frames before the break and the bytes after it. A call cut inside a frame is
// processed for its whole frames, with a warning for the count its info frame announces and one for
// the frame cut off.
TEST(Mp3StreamsE2e, DamagedMp3EndsTheRunNamingTheFileOrIsProcessedForItsWholeFrames) {
    const Mp3Parts parts = encode(noisy_call());
    const std::size_t damaged = 100, frame = parts.frames[0].size();
    std::string overwritten = parts.stream();
    const std::size_t before = parts.stream(0, damaged).size();
    overwritten.replace(before, 3 * frame, 3 * frame, '\x55');
    {
        Workspace ws(config_yaml(standin_models()));
        ws.dir.write(kFile, overwritten);
        const ProcessResult r = ws.run({kFile, "out", "-t", "UTC", "-v", "1"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, "brenvoll: error: audio file " + kFile + " breaks off after " +
                             std::to_string(frames_before(parts, damaged)) + " frames (lost sync) with " +
                             std::to_string(overwritten.size() - before) + " bytes left\n");
        EXPECT_TRUE(ws.files("out").empty());
    }

    const std::int64_t held = frames_before(parts, 150);
    Workspace ws(config_yaml(standin_models()));
    ws.dir.write(kFile, parts.stream(0, 150) + parts.frames[150].substr(0, frame / 2));
    const ProcessResult r = ws.run({kFile, "out", "-t", "UTC", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count_audio_warnings(r.out), 2u) << r.out;
    for (const std::string& text : {decodes_to(held, kFrames), "ends in the middle of a frame after " +
                                                                   std::to_string(held) + " frames"}) {
        EXPECT_NE(r.out.find(audio_warning(kFile, text)), std::string::npos) << text << "\n" << r.out;
    }
    EXPECT_EQ(read_json(ws.dir.file(kResult)).at("origin").at("durationorig"),
              Value(static_cast<double>(held) / 16000));
}
