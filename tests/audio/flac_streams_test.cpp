// FLAC streams as other tools leave them without decoding: STREAMINFO's smallest block size set to
// the last block's, frames numbered by their first sample, a stream cut at a frame or joined to
// another, FLAC behind ID3v2 tags of every kind, a stream that ends inside a frame. Each is read
// for every frame it holds, with a warning where its numbers or its end are unusual, or refused
// where frames are truly missing or repeated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/audioio.hpp"
#include "audio/broken_streams.hpp"
#include "audio/flac_frames.hpp"
#include "support/process.hpp"

using veltrosan::audio::AudioReader;
using veltrosan::testing::expect_broken;
using veltrosan::testing::FlacParts;
using veltrosan::testing::TempDir;
namespace t = veltrosan::testing;

namespace {

using Columns = std::vector<std::vector<float>>;

constexpr unsigned kBlock = 1024;
constexpr std::size_t kFrames = 3 * 16000;  // 46 frames of kBlock, then one of 896
const std::string kMd5 = "decodes to audio whose MD5 signature does not match its STREAMINFO block";

// Three seconds at 16 kHz, a tone in noise on each channel, on the 16-bit grid.
Columns noisy_call() { return veltrosan::testing::tone_in_noise(3, 0.05, 4321); }

// Frames [first, last) of `columns`, then those of `more`.
Columns frames(const Columns& columns, std::size_t first, std::size_t last = kFrames,
               const Columns& more = {}) {
    Columns out;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        out.emplace_back(columns[c].begin() + static_cast<std::ptrdiff_t>(first),
                         columns[c].begin() + static_cast<std::ptrdiff_t>(last));
        if (!more.empty()) out[c].insert(out[c].end(), more[c].begin(), more[c].end());
    }
    return out;
}

std::string frames_from(const FlacParts& parts, std::size_t first = 0) {
    return parts.stream(first).substr(parts.head.size());
}

// The call's frames numbered by their first sample (variable block size).
std::vector<std::string> numbered_by_sample(const FlacParts& parts) {
    std::vector<std::string> renumbered;
    for (std::size_t i = 0; i < parts.frames.size(); ++i) {
        renumbered.push_back(t::renumbered_frame(parts.frames[i], true, i * kBlock));
    }
    return renumbered;
}

// A file that is read, and what the reader gives for it.
struct Readable {
    std::string name;
    std::string bytes;
    Columns columns;
    std::optional<std::int64_t> announced;
    std::vector<std::string> warnings;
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
        EXPECT_EQ(reader.channels(), 2u) << c.name;
        EXPECT_EQ(reader.frames(), static_cast<std::int64_t>(c.columns[0].size())) << c.name;
        EXPECT_EQ(reader.announced_frames(), c.announced) << c.name;
        EXPECT_EQ(reader.warnings(), c.warnings) << c.name;
        EXPECT_EQ(reader.columns(), c.columns) << c.name;
    }
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string bytes;
    for (const std::string& piece : pieces) bytes += piece;
    return bytes;
}

}  // namespace

// Each frame is placed by the number its own header codes, a frame number or a sample number as its
// blocking-strategy bit says, whatever STREAMINFO's block sizes are: some encoders write the last
// block's size as the smallest, and libFLAC by itself then takes frame numbers for sample numbers.
// Frames missing or repeated, or numbered by the other strategy, are breaks all the same.
TEST(FlacStreams, FramesArePlacedByTheBlockingStrategyOfTheirOwnHeader) {
    TempDir dir;
    const Columns call = noisy_call();
    const FlacParts parts = t::encode_flac(call, 16000, kBlock);
    ASSERT_EQ(parts.frames.size(), 47u);
    FlacParts smallest_last = parts;
    t::set_flac_min_block_size(smallest_last.head, kFrames % kBlock);
    const std::vector<std::string> by_sample = numbered_by_sample(parts);
    const std::string by_sample_frames = joined(by_sample);

    expect_read(
        dir, {
                 {"smallest_last.flac", smallest_last.stream(), call, kFrames, {}},
                 {"by_sample.flac", parts.head + by_sample_frames, call, kFrames, {}},
                 {"by_sample_smallest_last.flac", smallest_last.head + by_sample_frames, call, kFrames, {}},
             });

    const std::string& head = smallest_last.head;
    const std::string missing = smallest_last.stream(0, 5) + frames_from(parts, 6);
    const std::string repeated = smallest_last.stream(0, 6) + frames_from(parts, 5);
    const std::string sample_five = head + joined({by_sample.begin(), by_sample.begin() + 5});
    const std::string sample_missing = sample_five + joined({by_sample.begin() + 6, by_sample.end()});
    const std::string strategy_changes =
        smallest_last.stream(0, 10) + joined({by_sample.begin() + 10, by_sample.end()});
    const std::size_t five = smallest_last.stream(0, 5).size(), six = smallest_last.stream(0, 6).size();
    expect_broken(
        dir,
        {
            {"missing.flac", missing, 5 * kBlock, missing.size() - five, "a gap in the frame numbers"},
            {"repeated.flac", repeated, 6 * kBlock, repeated.size() - six, "a frame number that goes back"},
            {"sample_missing.flac", sample_missing, 5 * kBlock, sample_missing.size() - sample_five.size(),
             "a gap in the frame numbers"},
            {"strategy_changes.flac", strategy_changes, 10 * kBlock,
             strategy_changes.size() - smallest_last.stream(0, 10).size(),
             "a frame numbered otherwise than the frames before it"},
        });
}

// A stream cut at a frame without decoding (as "ffmpeg -ss 5 -c copy" cuts it) keeps its frames'
// numbers and the source's STREAMINFO: nothing is missing from its first frame on, so it is read from
// there with a warning that it begins inside its stream. A gap after that first frame is a break.
TEST(FlacStreams, StreamCutAtAFrameIsReadFromItsFirstFrameWithAWarning) {
    TempDir dir;
    const Columns call = noisy_call();
    const FlacParts parts = t::encode_flac(call, 16000, kBlock);
    const std::vector<std::string> by_sample = numbered_by_sample(parts);
    const std::string begins = "begins 19456 frames into its stream, without the frames before";

    expect_read(dir, {
                         {"cut.flac", parts.stream(19), frames(call, 19 * kBlock), kFrames, {begins, kMd5}},
                         {"cut_by_sample.flac",
                          parts.head + joined({by_sample.begin() + 19, by_sample.end()}),
                          frames(call, 19 * kBlock),
                          kFrames,
                          {begins, kMd5}},
                     });

    const std::string gap = parts.stream(19, 26) + frames_from(parts, 27);
    expect_broken(dir, {{"cut_gap.flac", gap, 7 * kBlock, gap.size() - parts.stream(19, 26).size(),
                         "a gap in the frame numbers"}});
}

// Streams joined without decoding (as "ffmpeg -f concat -c copy" joins them) keep the first one's
// STREAMINFO, and the numbers start again at 0 where each next one begins: they are read one after the
// other with a warning naming where. libFLAC makes up silent frames where it counts a gap by the
// first stream's block size; a next stream of another block size is read without them. A step back
// to any other number than 0 stays a break, and so does a gap after the join.
TEST(FlacStreams, StreamsJoinedWithoutDecodingAreReadOneAfterTheOtherWithAWarning) {
    TempDir dir;
    const Columns call = noisy_call();
    const FlacParts parts = t::encode_flac(call, 16000, kBlock);
    const FlacParts large_blocks = t::encode_flac(call, 16000, 4 * kBlock);
    const std::string at_48000 =
        "holds another stream joined on after 48000 frames (its frame numbers start again at 0)";
    const std::string twice = parts.stream() + frames_from(parts);

    expect_read(
        dir, {
                 {"twice.flac", twice, frames(call, 0, kFrames, call), kFrames, {at_48000, kMd5}},
                 {"thrice.flac",
                  twice + frames_from(parts),
                  frames(call, 0, kFrames, frames(call, 0, kFrames, call)),
                  kFrames,
                  {at_48000,
                   "holds another stream joined on after 96000 frames (its frame numbers start again at 0)",
                   kMd5}},
                 {"cut_then_whole.flac",
                  parts.stream(19) + frames_from(parts),
                  frames(call, 19 * kBlock, kFrames, call),
                  kFrames,
                  {"begins 19456 frames into its stream, without the frames before",
                   "holds another stream joined on after 28544 frames (its frame numbers start again at 0)",
                   kMd5}},
                 {"other_block_size.flac",
                  large_blocks.stream() + frames_from(parts),
                  frames(call, 0, kFrames, call),
                  kFrames,
                  {at_48000, kMd5}},
             });

    const std::string back = parts.stream() + frames_from(parts, 1);
    const std::string gap = parts.stream() + parts.frames[0] + frames_from(parts, 2);
    expect_broken(
        dir, {
                 {"back.flac", back, kFrames, back.size() - parts.stream().size(),
                  "a frame number that goes back"},
                 {"gap_after_join.flac", gap, kFrames + kBlock,
                  gap.size() - parts.stream().size() - parts.frames[0].size(), "a gap in the frame numbers"},
             });
}

// FLAC behind ID3v2 tags is read by the FLAC decoder with all its checks whatever the tags are
// like: two in a row (the first with its footer or not), a size written as a plain number (with and
// without a byte of 128 or more), a footer flagged and left out, or bytes the size leaves out after
// the tag. A header count that is wrong, a frame missing and an MD5 signature that does not match
// are each told.
TEST(FlacStreams, FlacBehindAnyId3v2TagsIsReadWithEveryCheck) {
    TempDir dir;
    const Columns call = noisy_call();
    const FlacParts parts = t::encode_flac(call, 16000, kBlock);
    FlacParts announces = parts;
    t::set_flac_total(announces.head, 100000);
    FlacParts md5 = parts;
    md5.head[30] = static_cast<char>(md5.head[30] ^ 0x01);
    const std::string missing = parts.stream(0, 5) + frames_from(parts, 6);

    const std::vector<std::pair<std::string, std::string>> tags{
        {"two_tags", t::id3v2_tag({}) + t::id3v2_tag({})},
        {"tag_with_footer_then_tag",
         t::id3v2_tag({.version = 4, .flags_footer = true, .has_footer = true}) + t::id3v2_tag({})},
        {"plain_size", t::id3v2_tag({.body = 200, .plain_size = true})},
        {"plain_size_of_bytes_under_128", t::id3v2_tag({.body = 1024, .plain_size = true})},
        {"footer_left_out", t::id3v2_tag({.version = 4, .flags_footer = true})},
        {"bytes_after_tag", t::id3v2_tag({}) + std::string(300, '\0')},
    };
    for (const auto& [tag, bytes] : tags) {
        expect_read(dir, {
                             {tag + "_announces.flac", bytes + announces.stream(), call, 100000, {}},
                             {tag + "_md5.flac", bytes + md5.stream(), call, kFrames, {kMd5}},
                         });
        expect_broken(dir, {{tag + "_missing.flac", bytes + missing, 5 * kBlock,
                             missing.size() - parts.stream(0, 5).size(), "a gap in the frame numbers"}});
    }
}

// A stream of unknown length (a total of 0 and no signature, as a pipe leaves it) cut inside a frame
// is read for its whole frames with a warning; so is one cut inside a frame header. Cut at a frame's
// end nothing tells, and a tag appended after the last frame is no frame.
TEST(FlacStreams, StreamEndingInsideAFrameIsReadForItsWholeFramesWithAWarning) {
    TempDir dir;
    const Columns call = noisy_call();
    FlacParts parts = t::encode_flac(call, 16000, kBlock);
    t::set_flac_total(parts.head, 0);
    t::clear_flac_md5(parts.head);
    const std::string thirty = parts.stream(0, 30);
    const std::string inside = "ends in the middle of a frame after 30720 frames";
    const std::string id3v1 =
        "TAG" + std::string("veltrosan test call").append(11, '\0') + std::string(95, '\0');

    expect_read(dir, {
                         {"cut_in_frame.flac",
                          thirty + parts.frames[30].substr(0, parts.frames[30].size() / 2),
                          frames(call, 0, 30 * kBlock),
                          std::nullopt,
                          {inside}},
                         {"cut_in_header.flac",
                          thirty + parts.frames[30].substr(0, 3),
                          frames(call, 0, 30 * kBlock),
                          std::nullopt,
                          {inside}},
                         {"cut_at_frame.flac", thirty, frames(call, 0, 30 * kBlock), std::nullopt, {}},
                         {"tagged.flac", parts.stream() + id3v1, call, std::nullopt, {}},
                     });
}

// Damage is named in the program's words. libFLAC gives up inside some frames without naming the
// damage (a subframe whose wasted bits leave no bits of its samples) and names other damage by codes
// of its own (a subframe type the format reserves): the frames after either cannot be placed in
// time. Metadata blocks whose lengths run past the end of the file or cannot be parsed are refused.
TEST(FlacStreams, DamageIsNamedInTheProgramsOwnWords) {
    TempDir dir;
    const FlacParts parts = t::encode_flac(noisy_call(), 16000, kBlock);
    const std::string before = parts.stream(0, 5), after = frames_from(parts, 6);
    // Frames of kBlock samples at 16 kHz numbered below 128 have headers of 6 bytes.
    std::string wasted = parts.frames[5], reserved = parts.frames[5];
    wasted[6] = static_cast<char>(wasted[6] | 0x01);
    wasted[7] = wasted[8] = '\0';
    reserved[6] = 0x04;
    expect_broken(dir, {
                           {"wasted_bits.flac", before + wasted + after, 5 * kBlock,
                            wasted.size() + after.size(), "a frame that cannot be decoded"},
                           {"reserved_subframe.flac", before + reserved + after, 5 * kBlock,
                            reserved.size() + after.size(), "a frame using codes the FLAC format reserves"},
                       });

    // The last metadata block, the encoder's Vorbis comment at byte 42, made to run past the file;
    // the same block followed by 8192 bytes of padding and made to end inside the padding, whose
    // zeros then read as a STREAMINFO block of no length.
    std::string long_comment = parts.stream();
    long_comment[43] = long_comment[44] = long_comment[45] = '\xff';
    std::string padded = parts.head;
    padded[42] = static_cast<char>(padded[42] & 0x7f);
    padded += std::string("\x81\x00\x20\x00", 4) + std::string(8192, '\0');
    padded[43] = padded[44] = '\0';
    padded[45] = '\xff';
    const std::pair<std::string, std::string> refused[] = {
        {"long_comment.flac", "a FLAC metadata block runs past its end"},
        {"comment_into_padding.flac", "its FLAC metadata blocks are damaged"},
    };
    dir.write("long_comment.flac", long_comment);
    dir.write("comment_into_padding.flac", padded + frames_from(parts));
    for (const auto& [name, reason] : refused) {
        try {
            const AudioReader reader(dir.file(name));
            ADD_FAILURE() << name << " was read: " << reader.frames() << " frames";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read audio file " + dir.file(name) + ": " + reason);
        }
    }
}
