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
    EXPECT_TRUE(plain.session.writes_in_place(plain.buffers, plain.window, 1));
    EXPECT_EQ(plain.buffers.rows.k[1].capacity(), 0u);  // the second set is given back
    EXPECT_TRUE(plain.session.writes_in_place(plain.buffers, plain.window, 5));
    EXPECT_EQ(plain.buffers.rows.k[1].capacity(), 0u);
}

// These decoders read the position they fill after writing it: written over, they would see their own
// output. Some do so only in some shapes of step, each a shape that decoding uses. Their twin that
// never counts the read shows that every trial step runs on them.
TEST(DecoderBuffers, StepKeepsTwoCacheSetsWhereAnyStepAfterThePromptWouldRereadItsOutput) {
    const struct {
        const char* rereads;
        bool one_row;    // whether steps of one row may write in place
        bool five_rows;  // whether steps of five rows may, then
    } cases[] = {
        {"always", false, false},
        {"prompt", true, true},       // only steps of several tokens, which prompts alone make
        {"long-prompt", true, true},  // only prompts of more than four tokens
        {"rows", true, false},        // a step of the beam's rows
        {"single-row", false, false},
        {"late", false, false},      // a step far into the context, whatever its rows
        {"late-rows", true, false},  // a step of the beam's rows far into the context
        {"never", true, true},
    };
    const std::string& root = testing::whisper_models_root();
    for (const auto& c : cases) {
        Decoder d(root + "/decoders/" + c.rereads + "-rereading-decoder.onnx");
        EXPECT_EQ(d.session.writes_in_place(d.buffers, d.window, 1), c.one_row) << c.rereads;
        EXPECT_EQ(d.buffers.rows.k[1].capacity() > 0, !c.one_row) << c.rereads;
        EXPECT_EQ(d.session.writes_in_place(d.buffers, d.window, 5), c.five_rows) << c.rereads;
        // Once a step has differed, no step writes in place, whatever its rows.
        EXPECT_EQ(d.session.writes_in_place(d.buffers, d.window, 1), c.five_rows) << c.rereads;
        // The caches of the step that differed keep their second set.
        EXPECT_EQ(d.buffers.rows.k[1].capacity() > 0, !c.five_rows) << c.rereads;
    }
    // Asked first for five rows, the trial runs the one-row step as well.
    Decoder d(root + "/decoders/single-row-rereading-decoder.onnx");
    EXPECT_FALSE(d.session.writes_in_place(d.buffers, d.window, 5));
}

// A window's prompt runs once, in a shape of its own length: on the prompt caches a step reads the
// caches it was given, whatever the trial found for the steps after it. This decoder would reread
// its own output in a prompt carrying earlier text, and nowhere else.
TEST(DecoderBuffers, PromptStepsKeepTwoCacheSetsWhereLaterStepsWriteInPlace) {
    Decoder d(testing::whisper_models_root() + "/decoders/long-prompt-rereading-decoder.onnx");
    const std::vector<std::int64_t> prompt{7, 8, 9, 10, 11, 12};
    for (bool asked_first : {false, true}) {
        if (asked_first) {
            ASSERT_TRUE(d.session.writes_in_place(d.buffers, d.window, 5));
        }
        DecoderRows rows(d.session, d.buffers, d.buffers.prompt, d.window, 1);
        ASSERT_GT(d.buffers.prompt.k[1].capacity(), 0u);
        d.buffers.prompt.k[0].data()[0] = 0.25f;  // what the step reads at the position it fills first
        const float* logits = rows.run(prompt, static_cast<int>(prompt.size()), 0);
        EXPECT_EQ(logits[0], 0.25f) << "trial first: " << asked_first;  // not the fed token 7
    }
}

TEST(DecoderBuffers, RowsKeepTheirCachesWhenReorderedWithinOneSet) {
    Decoder d(testing::whisper_models_root() + "/whisper/base/base-decoder.onnx");
    ASSERT_TRUE(d.session.writes_in_place(d.buffers, d.window, 3));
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
