// Calls behind ID3v2 tags through the brenvoll program: what a tag carries is never processed as the
// call, and the container behind any tags keeps every check it has alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/container_audio.hpp"
#include "audio/flac_frames.hpp"
#include "e2e/e2e_helpers.hpp"

using namespace e2e;
namespace t = veltrosan::testing;

namespace {

struct Processed {
    veltrosan::testing::ProcessResult result;
    Value heard;
    double duration = 0;
};

Processed process(const Workspace& ws, const std::string& call) {
    Processed run{ws.run({call, "out", "-t", "UTC", "-v", "1"}), Value(), 0};
    if (run.result.status == 0) {
        run.heard = heard(ws);
        run.duration = read_json(ws.dir.file(kResult)).at("origin").at("durationorig").number();
    }
    return run;
}

}  // namespace

// A WAV behind a tag that carries a one-second FLAC clip of other sound is processed as the whole
// WAV call, as the WAV alone is, and not as the clip; a WAV whose data size announces 90 % of the
// frames that follow it, behind two tags, gets the same warning as without them.
TEST(TaggedInput, TheContainerBehindTheTagsIsTheCallWhateverTheTagsCarry) {
    const Columns call = with_quiet_noise(two_speaker_call(), 5);
    Workspace ws(config_yaml(standin_models()));
    const std::string path = ws.add_call(kCall, call);
    const Processed alone = process(ws, path);
    ASSERT_EQ(alone.result.status, 0) << alone.result.out << alone.result.err;
    ASSERT_EQ(alone.duration, 8.0);

    Columns other = t::tone_in_noise(1, 0.3, 99);
    const std::string wav = ws.dir.read(path);
    ws.dir.write(path,
                 t::id3v2_tag_carrying("audio/flac", t::encode_flac(other, 16000, 1024).stream()) + wav);
    const Processed tagged = process(ws, path);
    ASSERT_EQ(tagged.result.status, 0) << tagged.result.out << tagged.result.err;
    EXPECT_EQ(tagged.duration, 8.0);
    EXPECT_EQ(tagged.heard, alone.heard);
    EXPECT_EQ(tagged.result.out.find("Warning, audio file"), std::string::npos) << tagged.result.out;

    // The data size (bytes 40 to 43 of a plain 16-bit WAV) made to announce 90 % of the frames.
    std::string short_size = wav;
    const std::uint32_t frames = 8 * 16000 * 9 / 10, size = frames * 4;
    for (int i = 0; i < 4; ++i)
        short_size[40 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
    ws.dir.write(path, t::id3v2_tag({.version = 4, .flags_footer = true, .has_footer = true}) +
                           t::id3v2_tag({}) + short_size);
    const Processed announced = process(ws, path);
    ASSERT_EQ(announced.result.status, 0) << announced.result.out << announced.result.err;
    EXPECT_EQ(announced.duration, 7.2);
    EXPECT_NE(announced.result.out.find(audio_warning(path,
                                                      "announces 115200 frames in its data size with 12800 "
                                                      "more after them outside any chunk, which are not "
                                                      "processed")),
              std::string::npos)
        << announced.result.out;
}
