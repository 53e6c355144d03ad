// The per-call frame in process, with a scripted speech model and diarizer in place of the engines.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio/fake_speech_helpers.hpp"
#include "audio/wav_writer.hpp"
#include "core/json.hpp"
#include "pipeline/callconfig_helpers.hpp"
#include "pipeline/pipeline.hpp"
#include "support/process.hpp"

using namespace veltrosan;
using veltrosan::speech::Transcription;
using veltrosan::testing::CallDir;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::FakeSpeechModel;

namespace {

// Every channel speaks from 0.5 s to 2.0 s, one speaker.
diarization::Diarization one_turn(std::span<const float>, const Value&) {
    // Ignores the audio and the settings; besides the single turn list, it returns a map giving
    // speaker "00" the vector [1.0, 0.0].
    return {Value::list({Value::map({{"start", 0.5}, {"end", 2.0}, {"speaker", "00"}})}),
            Value::map({{"00", Value::list({1.0, 0.0})}})};
}

// Each load makes a new FakeSpeechModel scripted with just this answer, whatever model name and
// options are asked for. The answer is captured by value, so the services don't depend on the
// caller's Transcription.
pipeline::PipelineServices services(const Transcription& answer) {
    pipeline::PipelineServices s;
    s.queries = veltrosan::testing::cpu_machine();
    s.loader = [answer](const std::string&, const Value&) {
        return std::make_unique<FakeSpeechModel>(std::vector<Transcription>{answer});
    };
    s.diarize = one_turn;
    return s;
}

// Reads the whole file as text; a file that can't be opened yields an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Both cases leave the call without a single dialog entry, so every per-call statistic is taken
// over no pieces. The result must still parse, hold no NaN, and keep its statistics as integers.
TEST(PipelineFrame, CallWhoseEveryPieceIsDroppedGivesAValidResult) {
    const Transcription no_segment = {{}, {"en", 0.5}};
    // The segment fields are text, start, end, no-speech probability, log probability and
    // compression ratio. Here the text is empty, so with excludenotext the piece is dropped.
    const Transcription empty_text = {{{"", 0.0, 1.0, 0.1, -0.2, 1.0}}, {"en", 0.5}};
    struct Case {
        const char* what;
        Transcription answer;
        std::string transcribe;  // the WHISPER_TRANSCRIBE group
    };
    const std::vector<Case> cases = {
        {"no segment", no_segment, ""},
        {"empty text with excludenotext", empty_text, "WHISPER_TRANSCRIBE:\n  excludenotext: true\n"},
    };
    for (const Case& c : cases) {
        CallDir dir;
        dir.write_config(c.transcribe);
        // The call's identifier, as the rules read it from base, becomes a tag of the call.
        dir.write("tag.yaml", "TAG_CALL:\n  dotag: true\n  $id: '$uuid'\n");
        // Two 3 s channels at 16 kHz, 48000 samples each. Sample i goes to channel i % 2 and the
        // other channel keeps a zero there; for example, i = 3 puts 0.15 into channel 1.
        std::vector<std::vector<float>> columns(2, std::vector<float>(3 * 16000, 0.0f));
        for (std::size_t i = 0; i < columns[0].size(); ++i) columns[i % 2][i] = (i % 7) * 0.05f;
        veltrosan::testing::write_wav(dir.path("call.wav"), columns, 16000);
        {
            CaptureStdout quiet;
            pipeline::processcall(dir.path("call.wav"), dir.path("result"), Value::map(), "cmd",
                                  services(c.answer));
        }
        // The result lands at the base name given to processcall, with "_0.bvx" appended.
        const std::string text = read_text(dir.path("result_0.bvx"));
        // This check runs on the raw text, before json::parse reads it.
        EXPECT_EQ(text.find("NaN"), std::string::npos) << c.what;
        const Value result = json::parse(text);
        // Each part of the result is a one-element list, and [0] is the record.
        EXPECT_EQ(result.at("dialog")[0].size(), 0u) << c.what;
        EXPECT_EQ(result.at("speaker")[0].size(), 0u) << c.what;
        const Value& data = result.at("call")[0];
        EXPECT_EQ(data.at("mainlanguage"), Value("")) << c.what;
        for (const char* key : {"turns", "nospeechprob", "logprob", "comratio", "trust", "wordnumber"}) {
            EXPECT_TRUE(data.at(key).is_int()) << c.what << " " << key;
        }
        EXPECT_EQ(data.at("tags"), Value::list({Value("id=" + result.at("uuid").as_text())})) << c.what;
    }
}

TEST(PipelineFrame, StagesRunInTheirOrder) {
    const Transcription hello = {{{"hello", 0.0, 1.0, 0.1, -0.2, 1.0}}, {"en", 0.5}};
    const std::vector<std::string> channel = {"levels", "diarization", "overlaps"};
    // Builds the expected stage names: four setup stages, the three channel stages once per
    // channel, then the call stages, with "redo" only when a redo runs. That gives 16 names
    // without a redo and 17 with one.
    auto order = [&](bool redo) {
        std::vector<std::string> stages = {"configuration", "speech model", "audio", "channels"};
        for (int c = 0; c < 2; ++c) stages.insert(stages.end(), channel.begin(), channel.end());
        for (const char* s : {"transcription", "redo gate", "call record"}) stages.push_back(s);
        if (redo) stages.push_back("redo");
        for (const char* s : {"tags", "result", "done"}) stages.push_back(s);
        return stages;
    };
    for (bool redo : {false, true}) {
        CallDir dir;
        // With redo true and condition '1', the gate asks for a redo, which adds the "redo" stage.
        dir.write_config(redo ? "WHISPER_REDO:\n  redo: true\n  condition: '1'\n" : "");
        std::vector<std::vector<float>> columns(2, std::vector<float>(3 * 16000, 0.0f));
        for (std::size_t i = 0; i < columns[0].size(); ++i) columns[i % 2][i] = (i % 5) * 0.1f;
        veltrosan::testing::write_wav(dir.path("call.wav"), columns, 16000);
        std::vector<std::string> seen;
        pipeline::PipelineServices s = services(hello);
        // Each stage start is recorded by name, in order.
        s.stage_started = [&seen](std::string_view name) { seen.emplace_back(name); };
        {
            CaptureStdout quiet;
            pipeline::processcall(dir.path("call.wav"), dir.path("result"), Value::map(), "cmd", s);
        }
        EXPECT_EQ(seen, order(redo)) << redo;
    }
}
