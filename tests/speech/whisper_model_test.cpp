#include "speech/whisper_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "console/printplus.hpp"
#include "speech/whisper_helpers.hpp"
#include "support/process.hpp"
#include "support/threads.hpp"

namespace veltrosan::speech {
namespace {

using testing::CaptureStdout;
using testing::TempDir;
using testing::tone;
using testing::whisper_models_root;

const double kRival = std::log1p(std::exp(-2.0));  // -log p of a token whose one rival is 2 below it

Value root_options(std::initializer_list<Map::Entry> extra = {}) {
    Value v = Value::map({{"device", "cpu"}, {"download_root", whisper_models_root()}});
    for (const auto& [k, x] : extra) v.as_map().set(k, x);
    return v;
}

std::unique_ptr<SpeechModel> load(const std::string& size, std::initializer_list<Map::Entry> extra = {}) {
    return load_whisper_model(size, root_options(extra));
}

Value greedy(std::initializer_list<Map::Entry> extra = {}) {
    Value v = Value::map({{"beam_size", 1}});
    for (const auto& [k, x] : extra) v.as_map().set(k, x);
    return v;
}

// No-speech probability of the loud table at start-of-transcript position p: logits 2, 1, 0 for the
// three languages and 0.5 p for no-speech.
double loud_no_speech(int position) {
    const double ns = std::exp(0.5 * position);
    return ns / (std::exp(2.0) + std::exp(1.0) + 1.0 + ns);
}

void expect_segment(const Segment& s, const std::string& text, double start, double end) {
    EXPECT_EQ(s.text, text);
    EXPECT_DOUBLE_EQ(s.start, start) << text;
    EXPECT_DOUBLE_EQ(s.end, end) << text;
}

// ---- loading ------------------------------------------------------------------------------------

TEST(WhisperCapabilities, NoCudaHereMeansTheCpu) {
    EXPECT_EQ(get_cuda_device_count(), 0);
    EXPECT_TRUE(get_supported_compute_types("cuda").empty());
    const auto cpu = get_supported_compute_types("cpu");
    EXPECT_NE(std::find(cpu.begin(), cpu.end(), "int8"), cpu.end());
    EXPECT_THROW(get_supported_compute_types("tpu"), std::invalid_argument);
}

TEST(WhisperLoader, RejectsWhatItCannotServe) {
    struct Case {
        std::string size;
        Value options;
        std::string message;
    };
    TempDir empty;
    const std::vector<Case> cases = {
        {"huge", root_options(), "unknown Whisper model size 'huge'"},
        {"../tiny", root_options(), "unknown Whisper model size '../tiny'"},
        {"tiny", root_options({{"beam", 5}}), "unknown Whisper model option 'beam'"},
        {"tiny", root_options({{"device", "gpu"}}), "unknown Whisper device 'gpu'"},
        {"tiny", root_options({{"device", "cuda"}}), "no CUDA device is usable"},
        {"tiny", root_options({{"cpu_threads", "four"}}), "option 'cpu_threads' must be a number of threads"},
        {"tiny", root_options({{"cpu_threads", true}}), "option 'cpu_threads' must be a number of threads"},
        {"tiny", root_options({{"cpu_threads", std::numeric_limits<double>::quiet_NaN()}}),
         "option 'cpu_threads' must be a number of threads"},
        {"tiny", root_options({{"cpu_threads", -2147483649.0}}),
         "option 'cpu_threads' must be a number of threads"},
        {"tiny", root_options({{"cpu_threads", std::int64_t{-1} << 40}}),
         "option 'cpu_threads' must be a number of threads"},
        {"tiny", root_options({{"compute_type", "int4"}}), "unknown Whisper compute type 'int4'"},
        {"tiny", Value::map({{"download_root", empty.path() + "/none"}}),
         "models directory " + empty.path() + "/none not found"},
        {"small.en", root_options(), "Whisper model 'small.en' not found"},
    };
    for (const Case& c : cases) {
        try {
            load_whisper_model(c.size, c.options);
            ADD_FAILURE() << c.message;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(WhisperLoader, AcceptsThreadCountsAsTheConfigurationGivesThem) {
    for (const Value& threads :
         {Value(4.0), Value(2), Value(0), Value(-3.0), Value(0.5), Value(-2147483648.0)}) {
        EXPECT_NO_THROW(load("tiny", {{"cpu_threads", threads}, {"compute_type", "int8"}})) << threads.repr();
    }
    EXPECT_NO_THROW(load("tiny", {{"device", nullptr}, {"local_files_only", true}}));
}

TEST(WhisperLoader, RuntimeThreadsKeepToTheCpusTheProcessMayUse) {
    load("tiny");  // the runtime's environment, made once per process with a thread of its own
    {
        // One CPU: the runs keep to the calling thread.
        testing::ConfineToCpus one(1);
        const std::size_t before = testing::thread_cpu_lists().size();
        const auto model = load("tiny");
        EXPECT_EQ(testing::thread_cpu_lists().size(), before);
    }
    testing::ConfineToCpus two(2);
    if (two.count() < 2) GTEST_SKIP() << "this machine lets the tests use one CPU only";
    // Two CPUs: one more thread per session, allowed on both CPUs and pinned to neither.
    const auto before = testing::thread_cpu_lists();
    const auto model = load("tiny");
    auto after = testing::thread_cpu_lists();
    for (const std::string& list : before) {
        const auto same = std::find(after.begin(), after.end(), list);
        if (same != after.end()) after.erase(same);
    }
    EXPECT_EQ(after, std::vector<std::string>(2, testing::this_thread_cpu_list()));
}

TEST(WhisperLoader, TranscriptionsSideBySideFillTheCpusTheProcessMayUse) {
    testing::ConfineToCpus two(2);
    if (two.count() < 2) GTEST_SKIP() << "this machine lets the tests use one CPU only";
    EXPECT_EQ(load("tiny", {{"cpu_threads", 1}})->workers(), 2u);
    EXPECT_EQ(load("tiny", {{"cpu_threads", 2}})->workers(), 1u);
    EXPECT_EQ(load("tiny", {{"cpu_threads", 0}})->workers(), 1u);  // every CPU for each run
    EXPECT_EQ(load("tiny", {{"cpu_threads", 1}, {"num_workers", 5}})->workers(), 5u);
    testing::ConfineToCpus one(1);
    EXPECT_EQ(load("tiny", {{"cpu_threads", 1}})->workers(), 1u);
    EXPECT_THROW(load("tiny", {{"num_workers", 0}}), std::invalid_argument);
}

// The pieces side by side share each session's pool, which with their own threads fills the CPUs
// given to them all: every CPU the process may use by default, else num_workers × cpu_threads.
TEST(WhisperLoader, PiecesSideBySideShareAPoolThatFillsTheirCpus) {
    load("tiny");  // the runtime's environment, made once per process with a thread of its own
    testing::ConfineToCpus four(4);
    if (four.count() < 4) GTEST_SKIP() << "this machine lets the tests use fewer than four CPUs";
    struct Case {
        int cpu_threads;
        int num_workers;  // 0: not given
        std::size_t workers;
        std::size_t pool;  // threads of each session's pool beside the calling thread
    };
    const std::vector<Case> cases = {
        {2, 0, 2, 2},  // two workers, and two more threads for both
        {1, 0, 4, 0},  // a worker on every CPU
        {4, 0, 1, 3},  // one worker with every CPU
        {2, 1, 1, 1},  // as many threads as asked for
        {1, 2, 2, 0},  // two CPUs, both workers' own threads
        {3, 3, 3, 1},  // never more than the CPUs
        {1, 6, 6, 0},
    };
    for (const Case& c : cases) {
        Value options = root_options({{"cpu_threads", c.cpu_threads}});
        if (c.num_workers > 0) options.as_map().set("num_workers", c.num_workers);
        SCOPED_TRACE(options.repr());
        const std::size_t before = testing::thread_cpu_lists().size();
        const auto model = load_whisper_model("tiny", options);
        EXPECT_EQ(model->workers(), c.workers);
        EXPECT_EQ(testing::thread_cpu_lists().size() - before, 2 * c.pool);  // encoder and decoder
    }
}

TEST(WhisperLoader, FallsBackToTheOtherVariantWithAWarning) {
    printplus(2);
    CaptureStdout capture;
    auto model = load("base", {{"compute_type", "int8"}});
    const std::string out = capture.text();
    EXPECT_NE(out.find("Warning, Whisper model base has no int8 files; using the float ones"), std::string::npos) << out;
    CaptureStdout quiet;
    load("tiny", {{"compute_type", "int8_float32"}});
    load("tiny", {{"compute_type", "float32"}});
    EXPECT_EQ(quiet.text(), "");
}

TEST(WhisperLoader, NeedsTheTokensFile) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/whisper/tiny");
    for (const char* f : {"tiny-encoder.onnx", "tiny-decoder.onnx"}) {
        std::filesystem::copy_file(whisper_models_root() + "/whisper/tiny/" + f, dir.path() + "/whisper/tiny/" + f);
    }
    try {
        load_whisper_model("tiny", Value::map({{"download_root", dir.path()}}));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("tiny-tokens.txt not found"), std::string::npos) << e.what();
    }
}

TEST(WhisperLoader, RefusesATokensFileThatGivesAnIdTwice) {
    TempDir dir;
    const std::string folder = dir.path() + "/whisper/tiny/";
    std::filesystem::create_directories(folder);
    for (const char* f : {"tiny-encoder.onnx", "tiny-decoder.onnx"}) {
        std::filesystem::copy_file(whisper_models_root() + "/whisper/tiny/" + f, folder + f);
    }
    dir.write("whisper/tiny/tiny-tokens.txt", "SGVsbG8= 0\nIHRoZXJl 0\n");
    try {
        load_whisper_model("tiny", Value::map({{"download_root", dir.path()}}));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("line 2 in the tokens file " + folder +
                                             "tiny-tokens.txt repeats the id 0"),
                  std::string::npos)
            << e.what();
    }
}

// ---- random weights: the plumbing -----------------------------------------------------------------

TEST(WhisperRandomModel, TranscribesWithEveryDecodingMode) {
    auto model = load("tiny");
    std::vector<float> audio = tone(3.0, 0.3);
    for (std::size_t i = 0; i < audio.size(); i += 7) audio[i] += 0.05f;
    // Random weights rarely end a text: a token budget keeps the test fast.
    for (const Value& options :
         {Value::map({{"beam_size", 1}, {"max_new_tokens", 40}}), Value::map({{"beam_size", 3}, {"max_new_tokens", 40}}),
          Value::map({{"temperature", Value::list({0.0, 0.7})}, {"best_of", 2}, {"max_new_tokens", 40}})}) {
        const Transcription t = model->transcribe(audio, options);
        EXPECT_TRUE(t.info.language == "en" || t.info.language == "de" || t.info.language == "fr");
        EXPECT_GT(t.info.language_probability, 0.0);
        EXPECT_LE(t.info.language_probability, 1.0);
        for (const Segment& s : t.segments) {
            EXPECT_LE(0.0, s.start);
            EXPECT_LE(s.start, s.end);
            EXPECT_LE(s.end, 3.0);
            EXPECT_TRUE(std::isfinite(s.avg_logprob) && s.avg_logprob <= 0.0);
            EXPECT_TRUE(s.no_speech_prob >= 0.0 && s.no_speech_prob <= 1.0);
        }
    }
}

TEST(WhisperRandomModel, TranscriptionsSideBySideGiveWhatEachGivesAlone) {
    // Pieces of different lengths and levels, so that windows, prompts and beams differ; every
    // thread decodes with buffers of its own while the sessions are shared.
    auto model = load("tiny", {{"cpu_threads", 1}});
    std::vector<std::vector<float>> pieces;
    for (int i = 0; i < 6; ++i) {
        std::vector<float> audio = tone(0.6 + 0.5 * i, 0.1 + 0.05 * i);
        for (std::size_t k = static_cast<std::size_t>(i); k < audio.size(); k += 5 + i) audio[k] += 0.04f;
        pieces.push_back(std::move(audio));
    }
    const Value options = Value::map({{"beam_size", 3}, {"max_new_tokens", 12}, {"initial_prompt", "a b"}});
    auto summary = [](const Transcription& t) {
        std::string text = t.info.language + " " + std::to_string(t.info.language_probability);
        for (const Segment& s : t.segments) {
            text += "|" + s.text + " " + std::to_string(s.start) + " " + std::to_string(s.end) + " " +
                    std::to_string(s.avg_logprob) + " " + std::to_string(s.no_speech_prob);
        }
        return text;
    };
    std::vector<std::string> alone;
    for (const auto& audio : pieces) alone.push_back(summary(model->transcribe(audio, options)));
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> together(pieces.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            threads.emplace_back([&, i] { together[i] = summary(model->transcribe(pieces[i], options)); });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(together, alone) << "round " << round;
    }
}

TEST(WhisperRandomModel, HandlesFixedFrameInputs128MelBinsAndExternalWeights) {
    const std::string folder = whisper_models_root() + "/whisper/large-v3/";
    ASSERT_TRUE(std::filesystem::exists(folder + "large-v3-decoder.weights"));
    auto model = load("large-v3");
    const Transcription t = model->transcribe(tone(1.0, 0.2), greedy({{"temperature", 0.0}}));
    EXPECT_FALSE(t.info.language.empty());
}

// ---- known answers --------------------------------------------------------------------------------

TEST(WhisperKnownAnswers, GreedyDecodingGivesSegmentsAndFigures) {
    auto model = load("base");
    const Transcription t = model->transcribe(tone(4.5, 0.5), greedy());
    // Language detection: softmax of 2, 1, 0 over de, en, fr.
    EXPECT_EQ(t.info.language, "de");
    EXPECT_NEAR(t.info.language_probability, std::exp(2.0) / (std::exp(2.0) + std::exp(1.0) + 1.0), 1e-6);
    // Windows of 2.5 s each (the tokens end on a timestamp pair at 2.5 s).
    ASSERT_EQ(t.segments.size(), 4u);
    expect_segment(t.segments[0], " Hello world", 0.0, 1.0);
    expect_segment(t.segments[1], " again", 1.5, 2.5);
    expect_segment(t.segments[2], " Hello world", 2.5, 3.5);
    expect_segment(t.segments[3], " again", 4.0, 4.5);  // the end is clamped to the audio
    for (const Segment& s : t.segments) {
        EXPECT_NEAR(s.avg_logprob, -kRival, 1e-6);  // nine tokens with the end, over eight + 1
        EXPECT_DOUBLE_EQ(s.compression_ratio, 0.68);  // "Hello world again": 17 bytes, 25 compressed
    }
    // Start of transcript at position 0, then after the previous-text marker and the 7 tokens of the
    // first window's segments (the closing timestamp belongs to no segment).
    EXPECT_NEAR(t.segments[0].no_speech_prob, loud_no_speech(0), 1e-6);
    EXPECT_NEAR(t.segments[2].no_speech_prob, loud_no_speech(8), 1e-6);
}

TEST(WhisperKnownAnswers, ForcedLanguageAndPromptMoveTheStartOfTranscript) {
    auto model = load("base");
    // " Hello world" is two tokens of the vocabulary; the prompt is the marker and those tokens.
    const Transcription t = model->transcribe(
        tone(2.0, 0.5), greedy({{"language", "fr"}, {"initial_prompt", "  Hello world "}}));
    EXPECT_EQ(t.info.language, "fr");
    EXPECT_DOUBLE_EQ(t.info.language_probability, 1.0);
    ASSERT_EQ(t.segments.size(), 2u);
    EXPECT_NEAR(t.segments[0].no_speech_prob, loud_no_speech(3), 1e-6);
    // A prompt the vocabulary only has byte by byte: " abc" and " def" are 8 tokens.
    const Transcription bytes = model->transcribe(tone(2.0, 0.5), greedy({{"initial_prompt", "abc def"}}));
    ASSERT_FALSE(bytes.segments.empty());
    EXPECT_NEAR(bytes.segments[0].no_speech_prob, loud_no_speech(9), 1e-6);
    // Without conditioning, the second window starts afresh.
    const Transcription fresh =
        model->transcribe(tone(4.5, 0.5), greedy({{"condition_on_previous_text", false}}));
    ASSERT_EQ(fresh.segments.size(), 4u);
    EXPECT_NEAR(fresh.segments[2].no_speech_prob, loud_no_speech(0), 1e-6);
}

TEST(WhisperKnownAnswers, PromptKeepsOnlyTheLastHalfContextOfTokens) {
    // The endless model has a context of 64, so at most 31 earlier tokens precede the start.
    auto model = load("large-v2");
    std::string prompt;
    for (int i = 0; i < 50; ++i) prompt += " Hello";
    const Transcription t = model->transcribe(tone(1.0, 0.5), greedy({{"initial_prompt", prompt},
                                                                       {"temperature", 0.0}}));
    ASSERT_EQ(t.segments.size(), 1u);
    // 35 prompt tokens leave 29 in the context: the first timestamp and 28 words.
    EXPECT_EQ(t.segments[0].text.size(), std::string(" Hello").size() * 28);
}

TEST(WhisperKnownAnswers, WithoutTimestampsOneSegmentSpansTheWindow) {
    auto model = load("large-v1");
    const Transcription t = model->transcribe(tone(3.0, 0.5), greedy({{"without_timestamps", true}}));
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_EQ(t.segments[0].text, " Hello world");
    EXPECT_EQ(t.segments[0].start, 0.0);
    EXPECT_EQ(t.segments[0].end, 3.0);
    // The timestamps after " Hello" (two rivals 1 below " world") keep their share: " world" has
    // probability 1 / (1 + 2/e), " Hello" and the end have 1; three tokens with the end.
    EXPECT_NEAR(t.segments[0].avg_logprob, -std::log1p(2.0 / std::exp(1.0)) / 3.0, 1e-6);
}

TEST(WhisperKnownAnswers, SegmentsPlacedBeyondTheAudioKeepTheirText) {
    // One second of audio; the model places " again" at 1.5 s to 2.5 s.
    auto model = load("base");
    const Transcription t = model->transcribe(tone(1.0, 0.5), greedy());
    ASSERT_EQ(t.segments.size(), 2u);
    expect_segment(t.segments[0], " Hello world", 0.0, 1.0);
    expect_segment(t.segments[1], " again", 1.0, 1.0);
}

TEST(WhisperKnownAnswers, SeeksThirtySecondsAfterASingleTimestampEnding) {
    auto model = load("small");
    const Transcription t = model->transcribe(tone(65.0, 0.5), greedy());
    ASSERT_EQ(t.segments.size(), 3u);
    expect_segment(t.segments[0], " Hello world", 0.0, 1.0);
    expect_segment(t.segments[1], " Hello world", 30.0, 31.0);
    expect_segment(t.segments[2], " Hello world", 60.0, 61.0);
    // Every token has probability 1.
    EXPECT_DOUBLE_EQ(t.segments[1].avg_logprob, 0.0);
}

TEST(WhisperKnownAnswers, SkipsSilenceUnlessTheThresholdsAreOff) {
    auto model = load("base");
    const std::vector<float> silence(16000 * 2, 0.0f);
    const Transcription skipped = model->transcribe(silence, greedy());
    EXPECT_TRUE(skipped.segments.empty());
    const Transcription kept = model->transcribe(
        silence, greedy({{"no_speech_threshold", nullptr}, {"log_prob_threshold", nullptr}}));
    ASSERT_EQ(kept.segments.size(), 1u);
    expect_segment(kept.segments[0], " Hmm", 0.0, 0.4);
    EXPECT_NEAR(kept.segments[0].no_speech_prob, std::exp(3.0) / (1.0 + std::exp(3.0)), 1e-6);
    EXPECT_NEAR(kept.segments[0].avg_logprob, -3.0 * std::log(4.0) / 4.0, 1e-6);
    // Loud speech then silence: the silent window is skipped, the loud one kept.
    std::vector<float> mixed = tone(2.0, 0.5);
    mixed.resize(16000 * 40, 0.0f);
    const Transcription m = model->transcribe(mixed, greedy({{"condition_on_previous_text", false}}));
    ASSERT_FALSE(m.segments.empty());
    for (const Segment& s : m.segments) EXPECT_NE(s.text, " Hmm");
}

TEST(WhisperKnownAnswers, FallbackKeepsTheBestTryAndResetsThePrompt) {
    // Quiet windows decode to " Hmm" with an average log-probability of -1.04, below -1: every
    // temperature is tried. Sampling among the table's ties gives the same figures, so the first
    // try wins; the last temperature (1.0) then starts the next window without earlier text.
    auto model = load("base");
    const std::vector<float> silence(16000 * 40, 0.0f);
    const Transcription t = model->transcribe(silence, greedy({{"no_speech_threshold", nullptr}}));
    ASSERT_EQ(t.segments.size(), 2u);
    expect_segment(t.segments[0], " Hmm", 0.0, 0.4);
    expect_segment(t.segments[1], " Hmm", 30.0, 30.4);
    EXPECT_NEAR(t.segments[1].avg_logprob, -3.0 * std::log(4.0) / 4.0, 1e-6);
    EXPECT_NEAR(t.segments[1].no_speech_prob, std::exp(3.0) / (1.0 + std::exp(3.0)), 1e-6);
    // With a single temperature at 0 the prompt carries the first window's 3 tokens.
    const Transcription kept = model->transcribe(
        silence, greedy({{"no_speech_threshold", nullptr}, {"temperature", 0.0}}));
    ASSERT_EQ(kept.segments.size(), 2u);
    EXPECT_NEAR(kept.segments[1].no_speech_prob, std::exp(5.0) / (1.0 + std::exp(5.0)), 1e-6);
}

TEST(WhisperKnownAnswers, BeamSearchFindsTheLikelierWhole) {
    auto model = load("medium");
    const auto audio = tone(2.0, 0.5);
    const Transcription g = model->transcribe(audio, greedy());
    ASSERT_EQ(g.segments.size(), 1u);
    expect_segment(g.segments[0], " Hello world", 0.0, 0.8);
    // Four tokens and the end: <0.00>, " Hello" (rival 0.5 below), " world" (one of three), <0.80>.
    EXPECT_NEAR(g.segments[0].avg_logprob, -(std::log1p(std::exp(-0.5)) + std::log(3.0)) / 5.0, 1e-6);
    for (int beam : {2, 5}) {
        const Transcription b = model->transcribe(audio, Value::map({{"beam_size", beam}}));
        ASSERT_EQ(b.segments.size(), 1u);
        expect_segment(b.segments[0], " Hi world", 0.0, 1.0);
        EXPECT_NEAR(b.segments[0].avg_logprob, -std::log1p(std::exp(0.5)) / 5.0, 1e-6);
    }
}

TEST(WhisperKnownAnswers, EnglishOnlyModelStartsWithTheStartTokenAlone) {
    auto model = load("tiny.en");
    const Transcription t = model->transcribe(tone(2.0, 0.5), Value::map({{"language", "de"}}));
    EXPECT_EQ(t.info.language, "en");
    EXPECT_DOUBLE_EQ(t.info.language_probability, 1.0);
    ASSERT_EQ(t.segments.size(), 1u);
    expect_segment(t.segments[0], " Hello", 0.0, 0.8);
    EXPECT_NEAR(t.segments[0].no_speech_prob, std::exp(-1.0) / (1.0 + std::exp(-1.0)), 1e-6);
    EXPECT_THROW(model->transcribe(tone(1.0, 0.5), Value::map({{"task", "translate"}})), std::invalid_argument);
}

TEST(WhisperKnownAnswers, DecoderThatNeverEndsStopsAtTheContextLimit) {
    auto model = load("large-v2");
    const Transcription t = model->transcribe(tone(2.0, 0.5), Value::map({}));
    ASSERT_EQ(t.segments.size(), 1u);
    // Start sequence of 3, then 61 tokens: the timestamp and 60 words; no closing timestamp, so the
    // segment spans the window.
    std::string expected;
    for (int i = 0; i < 60; ++i) expected += " Hello";
    expect_segment(t.segments[0], expected, 0.0, 2.0);
    EXPECT_GT(t.segments[0].compression_ratio, 2.4);  // every temperature failed; the best one is kept
}

TEST(WhisperKnownAnswers, AudioShorterThanOneFrameStillGetsItsLanguage) {
    // The window the model hears is padding alone: the quiet table, which knows only English.
    auto model = load("base");
    for (std::size_t samples : {0u, 1u, 100u, 159u}) {
        const Transcription t = model->transcribe(std::vector<float>(samples, 0.25f), greedy());
        EXPECT_EQ(t.info.language, "en") << samples;
        EXPECT_DOUBLE_EQ(t.info.language_probability, 1.0) << samples;
        EXPECT_TRUE(t.segments.empty()) << samples;
    }
    const Transcription forced = model->transcribe(std::vector<float>(100, 0.25f), greedy({{"language", "fr"}}));
    EXPECT_EQ(forced.info.language, "fr");
}

TEST(WhisperKnownAnswers, GuardsTheEngineAgainstBadInput) {
    auto model = load("base");
    const Transcription empty = model->transcribe({}, greedy());
    EXPECT_TRUE(empty.segments.empty());
    const Transcription forced = model->transcribe({}, greedy({{"language", "de"}}));
    EXPECT_EQ(forced.info.language, "de");
    std::vector<float> audio = tone(1.0, 0.5);
    audio[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(model->transcribe(audio, greedy()), std::invalid_argument);
    audio[100] = std::numeric_limits<float>::infinity();
    EXPECT_THROW(model->transcribe(audio, greedy()), std::invalid_argument);
    const auto ok = tone(1.0, 0.5);
    for (const Value& bad : {Value::map({{"vad_filter", true}}), Value::map({{"beam_size", 0}}),
                             Value::map({{"language", "xx"}}), Value::map({{"temperature", Value::list({})}}),
                             Value::map({{"initial_prompt", 5}}), Value::map({{"task", "summarise"}})}) {
        EXPECT_THROW(model->transcribe(ok, bad), std::invalid_argument) << bad.repr();
    }
    // The options the pipeline always passes are accepted.
    EXPECT_NO_THROW(model->transcribe(ok, Value::map({{"word_timestamps", true},
                                                      {"prepend_punctuations", "\"'¿([{-"},
                                                      {"append_punctuations", "\"'.。,，!！?？:：”)]}、"},
                                                      {"beam_size", 5}})));
}

// What a call throws, or the empty text when it returns.
template <class F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// The options are read before the work by the very reader transcription uses, so each is refused
// with the message transcription would give; what needs the model is judged once it has loaded.
TEST(WhisperTranscriptionOptions, AreJudgedBeforeTheWorkAsTranscriptionJudgesThem) {
    auto multilingual = load("base");
    auto english = load("tiny.en");
    const auto audio = tone(1.0, 0.5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        Value options;
        std::string message;
    } model_free[] = {
        {Value::map({{"suppress_tokens", Value::list({nan})}}), "must be a list of token ids"},
        {Value::map({{"suppress_tokens", Value::list({-1, inf})}}), "must be a list of token ids"},
        {Value::map({{"suppress_tokens", Value::list({1.5})}}), "must be a list of token ids"},
        {Value::map({{"suppress_tokens", 5}}), "must be a list of token ids"},
        {Value::map({{"foo", 1}}), "unknown transcription option 'foo'"},
        {Value::map({{"vad_filter", true}}),
         "option 'vad_filter' must be false (there is no voice-activity filter)"},
        {Value::map({{"vad_filter", "false"}}),
         "option 'vad_filter' must be false (there is no voice-activity filter)"},
        // Numbers decoding turns into counts and time steps, outside what it can hold.
        {Value::map({{"beam_size", 17}}), "option 'beam_size' must be an integer from 1 to 16"},
        {Value::map({{"beam_size", 0}}), "option 'beam_size' must be an integer from 1 to 16"},
        {Value::map({{"best_of", 2147483647}}), "option 'best_of' must be an integer from 1 to 16"},
        {Value::map({{"patience", 4.0e+18}}), "option 'patience' must be above 0 and at most 448"},
        {Value::map({{"patience", 448.5}}), "option 'patience' must be above 0 and at most 448"},
        {Value::map({{"patience", 0.0}}), "option 'patience' must be above 0 and at most 448"},
        {Value::map({{"max_initial_timestamp", 43000000.0}}),
         "option 'max_initial_timestamp' must be a number of seconds from 0 to 30"},
        {Value::map({{"max_initial_timestamp", 1.0e+300}}),
         "option 'max_initial_timestamp' must be a number of seconds from 0 to 30"},
        {Value::map({{"max_initial_timestamp", 30.02}}),
         "option 'max_initial_timestamp' must be a number of seconds from 0 to 30"},
        {Value::map({{"max_initial_timestamp", -1.0}}),
         "option 'max_initial_timestamp' must be a number of seconds from 0 to 30"},
        {Value::map({{"task", "translat"}}), "must be transcribe or translate"},
        {Value::map({{"language", 5}}), "option 'language' must be a text"},
        {Value::map({{"initial_prompt", 5}}), "option 'initial_prompt' must be a text"},
        {Value::map({{"word_timestamps", "yes"}}), "option 'word_timestamps' must be true or false"},
        {Value::map({{"temperature", Value::list({0.0, nan})}}),
         "option 'temperature' must be a finite number"},
        {Value::list({}), "transcription options must be a map"},
    };
    for (const auto& c : model_free) {
        const std::string transcribing = refusal([&] { multilingual->transcribe(audio, c.options); });
        EXPECT_NE(transcribing.find(c.message), std::string::npos)
            << c.options.repr() << ": " << transcribing;
        EXPECT_EQ(refusal([&] { check_transcription_options(c.options); }), transcribing) << c.options.repr();
        EXPECT_EQ(refusal([&] { multilingual->check_options(c.options); }), transcribing) << c.options.repr();
    }

    // Only the model knows its language codes and whether it translates.
    const struct {
        SpeechModel& model;
        Value options;
        std::string message;  // empty where the model takes the options
    } with_model[] = {
        {*multilingual, Value::map({{"language", "xx"}}),
         "'xx' is not a language code of this Whisper model"},
        {*multilingual, Value::map({{"language", "fr"}, {"task", "translate"}}), ""},
        {*english, Value::map({{"language", "xx"}}), ""},  // an English-only model ignores the language
        {*english, Value::map({{"task", "translate"}}), "an English-only Whisper model cannot translate"},
    };
    for (const auto& c : with_model) {
        EXPECT_EQ(refusal([&] { check_transcription_options(c.options); }), "") << c.options.repr();
        EXPECT_EQ(refusal([&] { c.model.transcribe(audio, c.options); }), c.message) << c.options.repr();
        EXPECT_EQ(refusal([&] { c.model.check_options(c.options); }), c.message) << c.options.repr();
    }

    // Every option the reader knows, each with a value it takes.
    const Value every = Value::map({
        {"language", "de"},
        {"task", "transcribe"},
        {"beam_size", 2},
        {"best_of", 2},
        {"patience", 1.5},
        {"length_penalty", 0.5},
        {"temperature", Value::list({0.0, 0.5})},
        {"compression_ratio_threshold", nullptr},
        {"log_prob_threshold", -2.0},
        {"no_speech_threshold", 0.5},
        {"condition_on_previous_text", false},
        {"prompt_reset_on_temperature", 0.3},
        {"initial_prompt", "Hi"},
        {"suppress_blank", false},
        {"suppress_tokens", Value::list({-1, 7, 1000000})},
        {"without_timestamps", true},
        {"max_initial_timestamp", 0.5},
        {"max_new_tokens", 20},
        {"word_timestamps", true},
        {"prepend_punctuations", "("},
        {"append_punctuations", ")"},
        {"vad_filter", false},
    });
    EXPECT_EQ(refusal([&] { check_transcription_options(every); }), "");
    EXPECT_EQ(refusal([&] { multilingual->check_options(every); }), "");
    EXPECT_EQ(refusal([&] { multilingual->transcribe(audio, every); }), "");

    // The ends of each range are taken, and decoded.
    for (const Value& edge :
         {Value::map({{"beam_size", 16}, {"patience", 448.0}, {"max_initial_timestamp", 30.0}}),
          Value::map({{"beam_size", 1}, {"patience", 1e-9}, {"max_initial_timestamp", 0.0}}),
          Value::map({{"temperature", 0.5}, {"best_of", 16}, {"max_initial_timestamp", nullptr}})}) {
        EXPECT_EQ(refusal([&] { check_transcription_options(edge); }), "") << edge.repr();
        EXPECT_EQ(refusal([&] { multilingual->transcribe(audio, edge); }), "") << edge.repr();
    }
}

// Configurations written for front ends with a voice-activity filter switch it off; that asks for
// what this front end does anyway.
TEST(WhisperTranscriptionOptions, VadFilterOffTranscribesAsWithoutIt) {
    auto model = load("base");
    const auto audio = tone(4.5, 0.5);
    const Transcription plain = model->transcribe(audio, greedy());
    const Transcription off = model->transcribe(audio, greedy({{"vad_filter", false}}));
    ASSERT_EQ(off.segments.size(), plain.segments.size());
    ASSERT_FALSE(plain.segments.empty());
    for (std::size_t i = 0; i < plain.segments.size(); ++i) {
        expect_segment(off.segments[i], plain.segments[i].text, plain.segments[i].start,
                       plain.segments[i].end);
    }
}

// However small a temperature above 0 is, sampling stays a draw from the scaled probabilities: at
// the smallest double it is the likeliest token every time, as greedy decoding takes it.
TEST(WhisperTranscriptionOptions, TheSmallestTemperatureSamplesTheLikeliestTokens) {
    auto model = load("tiny");
    std::vector<float> audio = tone(3.0, 0.3);
    for (std::size_t i = 0; i < audio.size(); i += 7) audio[i] += 0.05f;
    const auto text = [&](const Value& temperature) {
        const Transcription t = model->transcribe(
            audio,
            Value::map(
                {{"temperature", temperature}, {"beam_size", 1}, {"best_of", 1}, {"max_new_tokens", 40}}));
        std::string out;
        for (const Segment& s : t.segments) out += s.text + "|";
        return out;
    };
    const std::string greedy_text = text(Value(0.0));
    EXPECT_FALSE(greedy_text.empty());
    EXPECT_EQ(text(Value(std::numeric_limits<double>::denorm_min())), greedy_text);
}

}  // namespace
}  // namespace veltrosan::speech
