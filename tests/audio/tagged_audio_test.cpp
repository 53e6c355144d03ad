// Audio behind ID3v2 tags, as taggers and some recorders write it in front of any container: the
// tags are skipped once, whatever the container behind them, and the file reads as that container
// alone would, with its own checks and warnings. What the tags carry (a picture, a clip in another
// format) is never read as the call.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/audioio.hpp"
#include "audio/container_audio.hpp"
#include "audio/damaged_audio.hpp"
#include "audio/flac_frames.hpp"
#include "audio/mp3_frames.hpp"
#include "support/process.hpp"

using veltrosan::audio::AudioReader;
using veltrosan::testing::TempDir;
namespace t = veltrosan::testing;

namespace {

using Columns = std::vector<std::vector<float>>;

// What a reader gives for a file, to compare a tagged copy with the file itself.
struct Reading {
    std::int64_t frames = 0;
    int rate = 0;
    std::optional<std::int64_t> announced;
    std::vector<std::string> warnings;
    Columns columns;
    bool operator==(const Reading&) const = default;
};

Reading read(const std::string& path) {
    const AudioReader reader(path);
    return {reader.frames(), reader.sample_rate(), reader.announced_frames(), reader.warnings(),
            reader.columns()};
}

}  // namespace

// Every container the reader knows, also one with an unusual header (a data size of 90 % with every
// frame after it, a fmt chunk after the data chunk) and one that libsndfile alone reads (VOC), reads
// behind ID3v2 tags as it reads alone:
// one tag; two in a row, the first with its footer; a tag whose size is written as a plain 32-bit
// number; a tag followed by zero padding outside its size; and a tag that carries a FLAC clip of one
// second, which is not the call.
TEST(TaggedAudio, EveryContainerBehindId3v2TagsReadsAsTheContainerAlone) {
    const TempDir dir;
    const Columns call = t::tone_in_noise(3, 0.1, 777);
    t::make_container_audio(dir.path(), call, 16000);
    t::write_wav(dir.file("call.flac"), call, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    t::write_ogg_flac(dir.file("call.oga"), call, 16000);
    dir.write("call.mp3", t::encode_mp3(call, 16000, 48).stream());
    t::write_wav(dir.file("call.voc"), call, 16000, SF_FORMAT_VOC | SF_FORMAT_PCM_16);

    Columns second = call;
    for (auto& column : second) column.resize(16000);
    const std::string clip = t::encode_flac(second, 16000, 1024).stream();
    const std::vector<std::pair<std::string, std::string>> tags{
        {"one_tag", t::id3v2_tag({})},
        {"two_tags",
         t::id3v2_tag({.version = 4, .flags_footer = true, .has_footer = true}) + t::id3v2_tag({})},
        {"plain_size", t::id3v2_tag({.body = 200, .plain_size = true})},
        {"zeros_after_tag", t::id3v2_tag({}) + std::string(300, '\0')},
        {"flac_clip", t::id3v2_tag_carrying("audio/flac", clip)},
    };
    for (const char* name : {"call.wav", "call_rifx.wav", "call_rf64.wav", "data_size_90.wav",
                             "fmt_after_data.wav", "call.aiff", "call.au", "call.caf", "call.w64",
                             "call.flac", "call.oga", "call.ogg", "call.opus", "call.mp3", "call.voc"}) {
        const Reading alone = read(dir.file(name));
        for (const auto& [tag, bytes] : tags) {
            const std::string tagged = tag + "_" + name;
            dir.write(tagged, bytes + dir.read(name));
            try {
                EXPECT_EQ(read(dir.file(tagged)), alone) << tagged;
            } catch (const std::runtime_error& e) {
                ADD_FAILURE() << tagged << " was refused: " << e.what();
            }
        }
    }
}

// An ID3v2 tag whose size leads nowhere, as damage leaves it: its size bytes all 0xFF, so that it
// runs past the end of the file; bit 7 set in its last size byte, so that only the size's plain
// 32-bit reading is left, which runs into the audio; 100 bytes larger than the tag, into the audio's
// first frame. What follows the tag's header is looked for, and the container found there reads as
// it reads alone, with a warning naming the tag and where the file is read from; a size 100 bytes
// short of the tag, which ends in the tag's padding, loses nothing and has no word. A file cut inside
// its tag, or whose tags are followed by no audio, is refused in the program's words: a file that
// begins with a tag is never shown whole to libsndfile, which reads tags and MPEG audio its own way.
TEST(TaggedAudio, TagWhoseSizeLeadsNowhereIsPassedOverWithAWarning) {
    const TempDir dir;
    const Columns call = t::tone_in_noise(3, 0.1, 778);
    const std::string tag = t::id3v2_tag({});  // 1024 bytes after its header, written 00 00 08 00
    t::write_wav(dir.file("call.wav"), call, 16000);
    t::write_wav(dir.file("call.flac"), call, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const std::string mp3 = t::encode_mp3(call, 16000, 48).stream();
    dir.write("joined.mp3", mp3 + tag + mp3);
    const auto with_size = [&](const std::string& size) { return std::string(tag).replace(6, 4, size); };
    const std::string past =
        "has an ID3v2 tag at byte 0 whose size runs past its end; it is read from byte 1034";
    const std::string nowhere =
        "has an ID3v2 tag at byte 0 whose size leads to no audio; it is read from byte 1034";
    const struct {
        std::string name;
        std::string tag;
        std::optional<std::string> warning;
    } damaged[] = {
        {"all_ones", with_size("\xff\xff\xff\xff"), past},
        {"bit_7", with_size(std::string("\x00\x00\x08\x80", 4)), nowhere},
        {"larger", with_size(std::string("\x00\x00\x08\x64", 4)), nowhere},
        {"smaller", with_size(std::string("\x00\x00\x07\x1c", 4)), std::nullopt},
    };
    for (const char* name : {"call.wav", "call.flac", "joined.mp3"}) {
        const Reading alone = read(dir.file(name));
        for (const auto& d : damaged) {
            const std::string tagged = d.name + "_" + name;
            dir.write(tagged, d.tag + dir.read(name));
            Reading expected = alone;
            if (d.warning) expected.warnings.insert(expected.warnings.begin(), *d.warning);
            try {
                EXPECT_EQ(read(dir.file(tagged)), expected) << tagged;
            } catch (const std::runtime_error& e) {
                ADD_FAILURE() << tagged << " was refused: " << e.what();
            }
        }
    }

    const std::string wav = dir.read("call.wav");
    const struct {
        std::string name;
        std::string bytes;
        std::string reason;
    } refused[] = {
        {"cut_in_tag_header.mp3", tag.substr(0, 6), "it ends inside its ID3v2 tag"},
        {"cut_in_tag.wav", (tag + wav).substr(0, 600), "it ends inside its ID3v2 tag"},
        {"tag_then_text.mp3", tag + std::string(2000, 'x'),
         "its ID3v2 tags are followed by no audio that is read"},
    };
    for (const auto& r : refused) {
        dir.write(r.name, r.bytes);
        try {
            read(dir.file(r.name));
            ADD_FAILURE() << r.name << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read audio file " + dir.file(r.name) + ": " + r.reason);
        }
    }
}
