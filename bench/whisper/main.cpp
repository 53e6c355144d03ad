// The speech front end's own cost, apart from the model: log-mel features per hour of audio, and the
// decoding loop's time per generated token next to a bare loop of decoder runs on the same model.
//
//   bench_whisper [models-root]
//
// models-root holds whisper/tiny/ (tiny-encoder.onnx, tiny-decoder.onnx, tiny-tokens.txt). Without it
// the benchmark generates a model whose decoder never ends and does next to no work, with a vocabulary
// as large as the real one, so the loop's figures are almost all front end.
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/cpus.hpp"
#include "core/onnx_env.hpp"
#include "speech/whisper_decoder.hpp"
#include "speech/whisper_features.hpp"
#include "temp_folder.hpp"

namespace {

using namespace veltrosan::speech;
using Clock = std::chrono::steady_clock;

// Wall-clock seconds from `start` to now, on the steady clock, so that system clock changes cannot
// distort a measurement.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds n samples of a tone of amplitude 0.3, whose frequency term 180 + 40·sin(t) Hz drifts
// slowly, plus Gaussian noise of deviation 0.02. The fixed seed makes every run time the same
// samples.
std::vector<float> speechlike(std::size_t n) {
    std::vector<float> x(n);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        x[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * (180.0 + 40.0 * std::sin(t)) * t)) + noise(rng);
    }
    return x;
}

// Decoder runs alone, one token per run with the caches bound and swapped as the front end does, on
// a session set up as the engine sets up its own (default thread count).
class BareDecoder {
public:
    // Copies the encoded window's cross-attention keys and values into vectors of its own, each
    // n_text_layer × frames × n_text_state floats. The timed loop then reads only this object's
    // memory.
    BareDecoder(const std::string& decoder_path, const WhisperConfig& c, const EncodedWindow& w)
        : c_(c),
          session_(veltrosan::onnx_env(), decoder_path.c_str(), options()),
          cross_k_(w.cross_k, w.cross_k + cross_count(c, w)),
          cross_v_(w.cross_v, w.cross_v + cross_count(c, w)) {
        Ort::AllocatorWithDefaultOptions alloc;
        // Output names are kept in the session's order; seconds_per_run binds outs_[0] to the
        // logits, outs_[1] to the self-attention key cache and outs_[2] to the value cache.
        for (std::size_t i = 0; i < session_.GetOutputCount(); ++i) {
            outs_.emplace_back(session_.GetOutputNameAllocated(i, alloc).get());
        }
        // Floats in one self-attention cache, layers × context × width. Two of each cache are
        // zeroed, so that one can be read while the other is written.
        cache_ = static_cast<std::size_t>(c.n_text_layer) * c.n_text_ctx * c.n_text_state;
        for (int i = 0; i < 2; ++i) {
            k_[i].assign(cache_, 0.0f);
            v_[i].assign(cache_, 0.0f);
        }
        logits_.resize(static_cast<std::size_t>(c.n_vocab));
        cross_shape_ = {c.n_text_layer, 1, w.frames, c.n_text_state};
    }

    // Times `runs` decoder runs and returns the mean seconds per run, binding included. Every run
    // feeds the start-of-transcript token. Each run reads the caches at index cur_ and writes into
    // the other pair, then flips cur_, so input and output never share memory. The tensors wrap
    // this object's buffers rather than copying them.
    double seconds_per_run(int runs) {
        const std::array<std::int64_t, 4> cache_shape{c_.n_text_layer, 1, c_.n_text_ctx, c_.n_text_state};
        const std::array<std::int64_t, 2> token_shape{1, 1};
        const std::array<std::int64_t, 1> one{1};
        const std::array<std::int64_t, 3> logits_shape{1, 1, c_.n_vocab};
        auto cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::int64_t token = c_.sot;
        std::int64_t offset = 0;
        Ort::IoBinding binding(session_);
        const auto start = Clock::now();
        for (int i = 0; i < runs; ++i) {
            // Offsets cycle through 0 .. n_text_ctx − 2, so a long run count never writes past the
            // cache; with a context of 448 they go 0 to 446 and wrap.
            offset = i % (c_.n_text_ctx - 1);
            // The bindings are cleared and made anew each run because the cache buffers swap roles
            // between runs.
            binding.ClearBoundInputs();
            binding.ClearBoundOutputs();
            binding.BindInput("tokens", Ort::Value::CreateTensor(cpu, &token, 1, token_shape.data(), 2));
            binding.BindInput("in_n_layer_self_k_cache",
                              Ort::Value::CreateTensor(cpu, k_[cur_].data(), cache_, cache_shape.data(), 4));
            binding.BindInput("in_n_layer_self_v_cache",
                              Ort::Value::CreateTensor(cpu, v_[cur_].data(), cache_, cache_shape.data(), 4));
            binding.BindInput(
                "n_layer_cross_k",
                Ort::Value::CreateTensor(cpu, cross_k_.data(), cross_k_.size(), cross_shape_.data(), 4));
            binding.BindInput(
                "n_layer_cross_v",
                Ort::Value::CreateTensor(cpu, cross_v_.data(), cross_v_.size(), cross_shape_.data(), 4));
            binding.BindInput("offset", Ort::Value::CreateTensor(cpu, &offset, 1, one.data(), 1));
            binding.BindOutput(outs_[0].c_str(), Ort::Value::CreateTensor(cpu, logits_.data(), logits_.size(),
                                                                          logits_shape.data(), 3));
            binding.BindOutput(outs_[1].c_str(), Ort::Value::CreateTensor(cpu, k_[1 - cur_].data(), cache_,
                                                                          cache_shape.data(), 4));
            binding.BindOutput(outs_[2].c_str(), Ort::Value::CreateTensor(cpu, v_[1 - cur_].data(), cache_,
                                                                          cache_shape.data(), 4));
            session_.Run(Ort::RunOptions{nullptr}, binding);
            cur_ = 1 - cur_;
        }
        // Mean over all runs, since the loop measures the total time from the first run to the
        // last.
        return seconds_since(start) / runs;
    }

private:
    // Float count of one cross-attention tensor, layers × encoded frames × width.
    static std::size_t cross_count(const WhisperConfig& c, const EncodedWindow& w) {
        return static_cast<std::size_t>(c.n_text_layer) * static_cast<std::size_t>(w.frames) * c.n_text_state;
    }

    // Sets up the session as the engine does: every graph optimization, one intra-op thread per
    // allowed CPU, and no spinning of idle threads between runs.
    static Ort::SessionOptions options() {
        Ort::SessionOptions so;
        so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        so.SetIntraOpNumThreads(static_cast<int>(veltrosan::allowed_cpus()));
        so.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
        return so;
    }

    const WhisperConfig& c_;
    Ort::Session session_;
    std::vector<std::string> outs_;
    std::vector<float> cross_k_, cross_v_;
    std::size_t cache_ = 0;
    std::vector<float> k_[2], v_[2];
    std::vector<float> logits_;
    std::array<std::int64_t, 4> cross_shape_{};
    int cur_ = 0;
};

// Takes its own copy to sort. The result is the element at index size/2, the upper middle for an
// even count; for seven rounds that is index 3.
double median(std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Features: ten minutes, scaled to an hour (the work is linear in the audio).
    {
        // Ten minutes of samples at the speech sample rate.
        const auto audio = speechlike(static_cast<std::size_t>(kSampleRate) * 600);
        double best = 1e30;
        // The best of three runs is kept, which damps one-off stalls on a busy machine.
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            const LogMel mel = log_mel_spectrogram(audio, 80);
            best = std::min(best, seconds_since(start));
            // 600 s giving 60000 frames means 100 frames per second; any other count ends the
            // benchmark with status 1 before a figure is printed.
            if (mel.n_frames != 60000) return 1;
        }
        // Ten minutes × 6 gives the hour.
        std::printf("log-mel features (80 bins): %.3f s per hour of audio\n", best * 6.0);
        const auto single = Clock::now();
        // The third argument limits the computation to one thread; it is timed once, not as a best
        // of three.
        log_mel_spectrogram(audio, 80, 1);
        std::printf("log-mel features (80 bins, one thread): %.3f s per hour of audio\n", seconds_since(single) * 6.0);
        const auto start = Clock::now();
        log_mel_spectrogram(audio, 128);
        std::printf("log-mel features (128 bins): %.3f s per hour of audio\n", seconds_since(start) * 6.0);
    }

    std::string root;
    // The folder is made even when a models root is given, and it is removed with its content when
    // main returns.
    veltrosan::bench::TempFolder generated;
    if (argc > 1) {
        root = argv[1];
    } else {
        root = generated.path();
        // The script is found from this source file's compile-time path, so the built binary needs
        // the source tree where it was built.
        const std::string script =
            (std::filesystem::path(__FILE__).parent_path() / "../../tests/speech/make_whisper_models.py").string();
        std::vector<std::string> args{"/usr/bin/python3", script, "bench", root};
        std::vector<char*> argv_child;
        for (auto& a : args) argv_child.push_back(a.data());
        argv_child.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        // Generation fails when the spawn fails, when waiting returns another process, or when the
        // script does not exit normally with status 0.
        if (posix_spawn(&pid, argv_child[0], nullptr, nullptr, argv_child.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "could not generate the benchmark model\n");
            return 1;
        }
    }
    const std::string folder = root + "/whisper/tiny/";
    WhisperEngine engine(folder + "tiny-encoder.onnx", folder + "tiny-decoder.onnx", EngineOptions{});
    const WhisperConfig& c = engine.config();
    const auto audio = speechlike(static_cast<std::size_t>(kSampleRate) * 10);
    const LogMel mel = log_mel_spectrogram(audio, c.n_mels);
    // One encoder input of n_mels × input_frames floats. It is filled from frame 0 with at most
    // input_frames frames of the ten-second features.
    std::vector<float> window(static_cast<std::size_t>(c.n_mels * engine.input_frames()));
    copy_mel_window(mel, 0, std::min<std::int64_t>(mel.n_frames, engine.input_frames()), engine.input_frames(), window.data());
    WhisperEngine::Lease lease = engine.lend_buffers();
    const EncodedWindow encoded = engine.encode(window, *lease);
    // The prompt is the start-of-transcript token alone, or for a multilingual model that token,
    // the first language token and the transcribe token.
    std::vector<std::int64_t> prompt{c.sot};
    if (c.multilingual) {
        prompt.push_back(c.language_tokens.front());
        prompt.push_back(c.transcribe);
    }
    std::printf("model: vocabulary %d, context %d, %d layers of width %d\n", c.n_vocab, c.n_text_ctx, c.n_text_layer,
                c.n_text_state);
    // Rounds of the decoding loop and of bare decoder runs take turns, so both see the same machine;
    // the figures are medians over the rounds.
    BareDecoder bare(folder + "tiny-decoder.onnx", c, encoded);
    for (int beam : {1, 5}) {
        // One decoder per beam width is reused over all rounds, and its random generator is seeded
        // anew for each width.
        WindowDecoder decoder(engine, *lease, encoded, prompt);
        DecodeOptions o;
        o.beam_size = beam;
        o.max_initial_timestamp_index = 50;
        std::mt19937_64 rng(0);
        std::vector<double> loop, runs, share;
        std::size_t tokens = 0;
        // Seven rounds, so each median is the fourth smallest figure.
        for (int round = 0; round < 7; ++round) {
            const auto start = Clock::now();
            tokens = decoder.decode(o, rng).tokens.size();
            loop.push_back(seconds_since(start) / static_cast<double>(tokens));
            if (beam == 1) {
                // The bare decoder runs as many times as the loop produced tokens in that round,
                // so the two figures per token cover equal work.
                runs.push_back(bare.seconds_per_run(static_cast<int>(tokens)));
                // The front end's share is the loop's time per token less a bare run; it is
                // recorded per round so that its median comes from paired measurements.
                share.push_back(loop.back() - runs.back());
            }
        }
        // The token count printed is that of the last round.
        std::printf("decoding loop, beam %d: %zu tokens, %.1f us per token step (all hypotheses)\n", beam,
                    tokens, median(loop) * 1e6);
        if (beam == 1) {
            std::printf("bare decoder run: %.1f us; the front end's own share: %.1f us per token\n",
                        median(runs) * 1e6, median(share) * 1e6);
        }
    }
    return 0;
}
