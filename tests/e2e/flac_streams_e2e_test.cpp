// FLAC files as other tools leave them without decoding, through the brenvoll program: STREAMINFO
// with the last block's size as the smallest, a stream cut at a frame, streams joined, FLAC behind
// ID3v2 tags of every kind and a stream of unknown length that ends inside a frame. Each is processed
// for every frame it holds, with a "Warning, " line for what is unusual, or ends the run with status
// 1 where frames are missing; none is processed shortened or shifted without a word.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/flac_frames.hpp"
#include "console/printplus.hpp"
#include "e2e/e2e_helpers.hpp"

using namespace e2e;
using veltrosan::testing::FlacParts;
using veltrosan::testing::ProcessResult;
namespace t = veltrosan::testing;

namespace {

const std::string kName = "L01_A1234_C5678_2024-01-15";
const std::string kFile = "calls/" + kName + ".flac";
constexpr unsigned kBlock = 4096;  // 31 frames of it in the eight-second call, then one of 1024
constexpr std::int64_t kFrames = 8 * 16000;

std::string frames_from(const FlacParts& parts, std::size_t first) {
    return parts.stream(first).substr(parts.head.size());
}

}  // namespace

// Each file is processed for every frame it holds, both channels, with one "Warning, " line for each
// thing that is unusual (a STREAMINFO that no longer fits the audio, a stream cut or joined, a stream
// that ends inside a frame) and none for STREAMINFO's smallest block size set to the last block's.
TEST(FlacStreamsE2e, FlacFromOtherToolsIsProcessedWholeWithAWarningForWhatIsUnusual) {
    const FlacParts parts = t::encode_flac(two_speaker_call(), 16000, kBlock);
    ASSERT_EQ(parts.frames.size(), 32u);
    const std::string md5 = "decodes to audio whose MD5 signature does not match its STREAMINFO block";

    Value intact;
    {
        Workspace ws(config_yaml(standin_models()));
        ws.dir.write(kFile, parts.stream());
        const ProcessResult r = ws.run({kFile, "out", "-t", "UTC", "-v", "1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Warning, audio file"), std::string::npos) << r.out;
        intact = heard(ws);
        ASSERT_EQ(intact[1][0].size(), 4u);  // the four bursts are heard
    }

    FlacParts smallest_last = parts;
    t::set_flac_min_block_size(smallest_last.head, kFrames % kBlock);
    FlacParts announces = parts;
    t::set_flac_total(announces.head, 100000);
    FlacParts md5_changed = parts;
    md5_changed.head[30] = static_cast<char>(md5_changed.head[30] ^ 0x01);
    FlacParts unknown_length = parts;  // as a pipe leaves it
    t::set_flac_total(unknown_length.head, 0);
    t::clear_flac_md5(unknown_length.head);
    const std::int64_t cut = kFrames - 19 * kBlock;

    struct Processed {
        std::string name;
        std::string bytes;
        std::int64_t frames;
        std::vector<std::string> warnings;  // after the file's name
    };
    const std::vector<Processed> processed{
        {"smallest block size the last", smallest_last.stream(), kFrames, {}},
        {"cut at frame 19",
         parts.stream(19),
         cut,
         {decodes_to(cut, kFrames), "begins 77824 frames into its stream, without the frames before", md5}},
        {"joined to itself",
         parts.stream() + frames_from(parts, 0),
         2 * kFrames,
         {decodes_to(2 * kFrames, kFrames),
          "holds another stream joined on after 128000 frames (its frame numbers start again at 0)", md5}},
        {"behind two ID3v2 tags",
         t::id3v2_tag({}) + t::id3v2_tag({}) + announces.stream(),
         kFrames,
         {decodes_to(kFrames, 100000)}},
        {"behind a tag flagging a footer it lacks",
         t::id3v2_tag({.version = 4, .flags_footer = true}) + md5_changed.stream(),
         kFrames,
         {md5}},
        {"of unknown length cut inside a frame",
         unknown_length.stream(0, 20) + parts.frames[20].substr(0, parts.frames[20].size() / 2),
         20 * kBlock,
         {"ends in the middle of a frame after 81920 frames"}},
    };
    for (const Processed& p : processed) {
        SCOPED_TRACE(p.name);
        Workspace ws(config_yaml(standin_models()));
        ws.dir.write(kFile, p.bytes);
        const ProcessResult r = ws.run({kFile, "out", "-t", "UTC", "-v", "1"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (r.status != 0) continue;
        std::size_t at = 0, count = 0;
        while ((at = r.out.find("Warning, audio file", at)) != std::string::npos) ++count, ++at;
        EXPECT_EQ(count, p.warnings.size()) << r.out;
        for (const std::string& text : p.warnings) {
            EXPECT_NE(r.out.find(audio_warning(kFile, text)), std::string::npos) << text << "\n" << r.out;
        }
        const Value result = read_json(ws.dir.file(kResult));
        EXPECT_EQ(result.at("origin").at("durationorig"), Value(static_cast<double>(p.frames) / 16000));
        EXPECT_EQ(result.at("origin").at("numchannelsorig"), Value(2));
        if (p.frames == kFrames) {
            EXPECT_EQ(heard(ws), intact);
        } else if (p.frames == 2 * kFrames) {
            EXPECT_EQ(result.at("dialog")[0].size(), 8u);  // the four bursts twice
        } else {
            EXPECT_FALSE(result.at("dialog")[0].as_list().empty());
        }
    }
}

// Behind a tag whose size is written as a plain number, a FLAC stream with a frame cut out is
// refused as any FLAC stream is: the frames after the gap cannot be placed in time.
TEST(FlacStreamsE2e, FlacWithAFrameMissingBehindAnyId3v2TagEndsTheRun) {
    const FlacParts parts = t::encode_flac(two_speaker_call(), 16000, kBlock);
    const std::string tag = t::id3v2_tag({.body = 200, .plain_size = true});
    const std::string bytes = tag + parts.stream(0, 10) + frames_from(parts, 11);
    Workspace ws(config_yaml(standin_models()));
    ws.dir.write(kFile, bytes);
    const ProcessResult r = ws.run({kFile, "out", "-t", "UTC", "-v", "1"});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::size_t left = bytes.size() - tag.size() - parts.stream(0, 10).size();
    EXPECT_EQ(r.err, "brenvoll: error: audio file " + kFile +
                         " breaks off after 40960 frames (a gap in the frame numbers) with " +
                         std::to_string(left) + " bytes left\n");
    EXPECT_TRUE(ws.files("out").empty());
}
