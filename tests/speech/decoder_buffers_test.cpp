// The decoder's kept buffers: a step writes its caches over the ones it reads only where the model
// gives the same answer that way.
#include "speech/decoder_buffers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/onnx_env.hpp"
#include "speech/whisper_helpers.hpp"

namespace veltrosan::speech {
namespace {

constexpr std::int64_t kFrames = 10;

// The generated decoders: one layer, a 448-position context, a state of 4.
DecoderSession open_decoder(const std::string& path) {
    Ort::Session session(onnx_env(), path.c_str(), Ort::SessionOptions{});
    const std::int64_t vocab = session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape()[2];
    return DecoderSession(std::move(session), path, DecoderDims{1, 448, 4, vocab});
}

struct Decoder {
    explicit Decoder(const std::string& path) : session(open_decoder(path)), buffers(session) {}
    DecoderSession session;
    DecoderBuffers buffers;
    std::vector<float> cross = std::vector<float>(kFrames * 4, 0.0f);
    EncodedWindow window{cross.data(), cross.data(), kFrames};
};

TEST(DecoderBuffers, StepWritesOverItsInputWhereTheModelAllowsIt) {
    const std::string& root = testing::whisper_models_root();
    Decoder plain(root + "/whisper/base/base-decoder.onnx");
    EXPECT_TRUE(plain.session.writes_in_place(plain.buffers, plain.window));
    EXPECT_EQ(plain.buffers.prompt.k[1].capacity(), 0u);  // the second set is given back

    // This decoder reads the position it fills after writing: written over, it would see its own output.
    Decoder rereading(root + "/decoders/rereading-decoder.onnx");
    EXPECT_FALSE(rereading.session.writes_in_place(rereading.buffers, rereading.window));
}

TEST(DecoderBuffers, RowsKeepTheirCachesWhenReorderedWithinOneSet) {
    Decoder d(testing::whisper_models_root() + "/whisper/base/base-decoder.onnx");
    ASSERT_TRUE(d.session.writes_in_place(d.buffers, d.window));
    // The generated decoders store each fed token id in the key cache at its position.
    DecoderRows rows(d.session, d.buffers, d.buffers.rows, d.window, 3);
    rows.run({10, 20, 30}, 1, 0);
    rows.run({11, 21, 31}, 1, 1);
    rows.reorder({2, 0, 0}, 2);  // row 0 takes row 2, rows 1 and 2 take row 0
    rows.run({12, 22, 32}, 1, 2);
    const float* keys = d.buffers.rows.k[0].data();  // [layer 0][row][position][state]
    auto at = [&](int row, int position) { return keys[(row * 448 + position) * 4]; };
    const std::vector<std::vector<float>> want{{30, 31, 12}, {10, 11, 22}, {10, 11, 32}};
    for (int r = 0; r < 3; ++r) {
        for (int p = 0; p < 3; ++p) EXPECT_EQ(at(r, p), want[r][p]) << "row " << r << " position " << p;
    }
}

}  // namespace
}  // namespace veltrosan::speech
