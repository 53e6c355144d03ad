#include "speech/whisper_model.hpp"

#include <dlfcn.h>
#include <onnxruntime_cxx_api.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>

#include "console/printplus.hpp"
#include "core/cpus.hpp"
#include "core/unicode.hpp"
#include "speech/whisper_decoder.hpp"
#include "speech/whisper_features.hpp"
#include "speech/whisper_tokenizer.hpp"

namespace veltrosan::speech {
namespace {

constexpr std::array<const char*, 19> kSizes = {
    "tiny.en", "tiny", "base.en", "base", "small.en", "small", "medium.en", "medium",
    "large-v1", "large-v2", "large-v3", "large", "distil-large-v2", "distil-medium.en",
    "distil-small.en", "distil-large-v3", "distil-large-v3.5", "large-v3-turbo", "turbo"};

constexpr std::array<const char*, 10> kComputeTypes = {
    "default", "auto", "int8", "int8_float32", "int8_float16", "int8_bfloat16", "int16", "float16",
    "bfloat16", "float32"};

constexpr double kTimePerFrame = static_cast<double>(kHopLength) / kSampleRate;  // 0.01 s
constexpr double kTimePrecision = 0.02;                                       // one timestamp step
constexpr int kInputStride = 2;                                               // mel frames per step

bool file_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool dir_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

bool cuda_provider_available() {
    try {
        const auto providers = Ort::GetAvailableProviders();
        return std::find(providers.begin(), providers.end(), "CUDAExecutionProvider") != providers.end();
    } catch (const std::exception&) {
        return false;
    }
}

// ---- option reading ---------------------------------------------------------------------------

[[noreturn]] void bad_option(const std::string& what, const std::string& name, const std::string& expected) {
    throw std::invalid_argument(what + " option '" + name + "' must be " + expected);
}

std::string text_option(const Value& v, const std::string& what, const std::string& name) {
    if (!v.is_text()) bad_option(what, name, "a text");
    return v.as_text();
}

bool bool_option(const Value& v, const std::string& what, const std::string& name) {
    if (!v.is_bool()) bad_option(what, name, "true or false");
    return v.as_bool();
}

double number_option(const Value& v, const std::string& what, const std::string& name) {
    if (!v.is_number() || !std::isfinite(v.number())) bad_option(what, name, "a finite number");
    return v.number();
}

int int_option(const Value& v, const std::string& what, const std::string& name, int minimum,
               int maximum = std::numeric_limits<int>::max()) {
    if (!v.is_int() || v.as_int() < minimum || v.as_int() > maximum) {
        bad_option(what, name,
                   maximum == std::numeric_limits<int>::max()
                       ? "an integer of at least " + std::to_string(minimum)
                       : "an integer from " + std::to_string(minimum) + " to " + std::to_string(maximum));
    }
    return static_cast<int>(v.as_int());
}

// ---- transcription options --------------------------------------------------------------------

// The most hypotheses a window decodes side by side (beam_size for a beam search, best_of when
// sampling). Each holds the decoder's self-attention keys and values for a whole window of Whisper's
// 448 tokens: 33 MB for a small model, 147 MB for a large one, twice that where the graph cannot
// write its caches in place, and a copy of the encoder output of its own (490 MB for a large model)
// where the graph cannot share one. 16 hypotheses of a large model thus take 2.4 GB per
// transcription running side by side, with such a graph 12.6 GB; front ends decode 5.
constexpr int kMaxHypotheses = 16;
// A beam search ends once beam_size × patience hypotheses have ended. At most beam_size end per
// token and a window has at most 448 tokens, so a larger patience could never end one earlier.
constexpr double kMaxPatience = 448.0;
// One window's length in seconds: the first timestamp of a window lies within it.
constexpr double kWindowSeconds = 30.0;

struct TranscribeOptions {
    std::optional<std::string> language;
    std::string task = "transcribe";
    int beam_size = 5;
    int best_of = 5;
    double patience = 1.0;
    double length_penalty = 1.0;
    std::vector<double> temperatures{0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
    std::optional<double> compression_ratio_threshold = 2.4;
    std::optional<double> log_prob_threshold = -1.0;
    std::optional<double> no_speech_threshold = 0.6;
    bool condition_on_previous_text = true;
    double prompt_reset_on_temperature = 0.5;
    std::optional<std::string> initial_prompt;
    bool suppress_blank = true;
    std::vector<std::int64_t> suppress_tokens{-1};
    bool without_timestamps = false;
    std::optional<double> max_initial_timestamp = 1.0;
    std::optional<int> max_new_tokens;
};

// Whether there are options to read: none for null; anything else than a map is refused.
bool has_options(const Value& options, const std::string& what) {
    if (options.is_null()) return false;
    if (!options.is_map()) throw std::invalid_argument(what + " must be a map");
    return true;
}

// Reads the option `key` into `o` when it is one that holds a number; false for any other key.
bool read_number_option(TranscribeOptions& o, const std::string& key, const Value& v) {
    const std::string what = "the transcription";
    auto optional_number = [&](const Value& v, const std::string& key) -> std::optional<double> {
        if (v.is_null()) return std::nullopt;
        return number_option(v, what, key);
    };
    if (key == "beam_size") {
        o.beam_size = int_option(v, what, key, 1, kMaxHypotheses);
    } else if (key == "best_of") {
        o.best_of = int_option(v, what, key, 1, kMaxHypotheses);
    } else if (key == "patience") {
        o.patience = number_option(v, what, key);
        if (o.patience <= 0.0 || o.patience > kMaxPatience) bad_option(what, key, "above 0 and at most 448");
    } else if (key == "length_penalty") {
        o.length_penalty = number_option(v, what, key);
    } else if (key == "temperature") {
        o.temperatures.clear();
        if (v.is_list()) {
            for (const Value& t : v.as_list()) o.temperatures.push_back(number_option(t, what, key));
        } else {
            o.temperatures.push_back(number_option(v, what, key));
        }
        if (o.temperatures.empty()) bad_option(what, key, "a number or a non-empty list of numbers");
        for (double t : o.temperatures) {
            if (t < 0.0) bad_option(what, key, "at least 0");
        }
    } else if (key == "compression_ratio_threshold") {
        o.compression_ratio_threshold = optional_number(v, key);
    } else if (key == "log_prob_threshold") {
        o.log_prob_threshold = optional_number(v, key);
    } else if (key == "no_speech_threshold") {
        o.no_speech_threshold = optional_number(v, key);
    } else if (key == "prompt_reset_on_temperature") {
        o.prompt_reset_on_temperature = number_option(v, what, key);
    } else if (key == "max_initial_timestamp") {
        // Decoding counts it in timestamp steps of a window: below 0 no first timestamp could be
        // taken, and a window has no step beyond its 30 seconds.
        o.max_initial_timestamp = optional_number(v, key);
        const double seconds = o.max_initial_timestamp.value_or(0.0);
        if (seconds < 0.0 || seconds > kWindowSeconds) {
            bad_option(what, key, "a number of seconds from 0 to 30");
        }
    } else if (key == "max_new_tokens") {
        if (!v.is_null()) o.max_new_tokens = int_option(v, what, key, 1);
    } else {
        return false;
    }
    return true;
}

TranscribeOptions read_transcribe_options(const Value& options) {
    TranscribeOptions o;
    if (!has_options(options, "transcription options")) return o;
    const std::string what = "the transcription";
    for (const auto& [key, v] : options.as_map()) {
        if (read_number_option(o, key, v)) continue;
        if (key == "language") {
            if (!v.is_null()) o.language = text_option(v, what, key);
        } else if (key == "task") {
            o.task = text_option(v, what, key);
            if (o.task != "transcribe" && o.task != "translate") bad_option(what, key, "transcribe or translate");
        } else if (key == "condition_on_previous_text") {
            o.condition_on_previous_text = bool_option(v, what, key);
        } else if (key == "initial_prompt") {
            if (!v.is_null()) o.initial_prompt = text_option(v, what, key);
        } else if (key == "suppress_blank") {
            o.suppress_blank = bool_option(v, what, key);
        } else if (key == "suppress_tokens") {
            o.suppress_tokens.clear();
            if (!v.is_null()) {
                if (!v.is_list()) bad_option(what, key, "a list of token ids");
                for (const Value& t : v.as_list()) {
                    if (!t.is_int() || t.as_int() < -1) bad_option(what, key, "a list of token ids");
                    o.suppress_tokens.push_back(t.as_int());
                }
            }
        } else if (key == "without_timestamps") {
            o.without_timestamps = bool_option(v, what, key);
        } else if (key == "vad_filter") {
            // Configurations written for front ends with a voice-activity filter carry it; this one
            // has none, so only the value that asks for none is taken.
            if (!v.is_bool() || v.as_bool()) {
                bad_option(what, key, "false (there is no voice-activity filter)");
            }
        } else if (key == "word_timestamps") {
            // Accepted; word timings are not computed since nothing reads them.
            bool_option(v, what, key);
        } else if (key == "prepend_punctuations" || key == "append_punctuations") {
            // Only word timings would use them.
            text_option(v, what, key);
        } else {
            throw std::invalid_argument("unknown transcription option '" + key + "'");
        }
    }
    return o;
}

double compression_ratio(const std::string& text) {
    if (text.empty()) return 0.0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlib could not compress a transcript");
    }
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

// ---- the model --------------------------------------------------------------------------------

class WhisperModel : public SpeechModel {
public:
    WhisperModel(const std::string& encoder, const std::string& decoder, const std::string& tokens,
                 const EngineOptions& engine_options, int threads, int workers)
        : engine_(encoder, decoder, engine_options),
          tokenizer_(WhisperTokenizer::load(tokens)),
          threads_(threads),
          workers_(workers) {
        try {
            blank_tokens_ = tokenizer_.encode(" ");
        } catch (const std::invalid_argument&) {
            blank_tokens_.clear();
        }
    }

    Transcription transcribe(std::span<const float> audio, const Value& options) override;
    void check_options(const Value& options) const override { read_options(options); }
    std::size_t workers() const override { return static_cast<std::size_t>(workers_); }

private:
    struct Attempt {
        DecodeResult result;
        double avg_logprob = 0.0;
        double compression_ratio = 0.0;
        double temperature = 0.0;
    };

    std::int64_t language_token(const std::string& code) const;
    TranscribeOptions read_options(const Value& options) const;
    Attempt decode_with_fallback(WindowDecoder& decoder, const TranscribeOptions& o, const DecodeOptions& base,
                                 std::mt19937_64& rng);

    WhisperEngine engine_;
    WhisperTokenizer tokenizer_;
    int threads_;  // for the features of a transcription
    int workers_;  // transcriptions side by side
    std::vector<std::int64_t> blank_tokens_;
};

std::int64_t WhisperModel::language_token(const std::string& code) const {
    const auto& c = engine_.config();
    for (std::size_t i = 0; i < c.language_codes.size(); ++i) {
        if (c.language_codes[i] == code) return c.language_tokens[i];
    }
    throw std::invalid_argument("'" + code + "' is not a language code of this Whisper model");
}

// The options of a transcription, judged against this model as well: a language code it does not
// know, or a translation asked of an English-only model, is refused.
TranscribeOptions WhisperModel::read_options(const Value& options) const {
    TranscribeOptions o = read_transcribe_options(options);
    const WhisperConfig& c = engine_.config();
    if (c.multilingual && o.language) language_token(*o.language);
    if (o.task == "translate" && !c.multilingual) {
        throw std::invalid_argument("an English-only Whisper model cannot translate");
    }
    return o;
}

WhisperModel::Attempt WhisperModel::decode_with_fallback(WindowDecoder& decoder, const TranscribeOptions& o,
                                                         const DecodeOptions& base, std::mt19937_64& rng) {
    std::vector<Attempt> all;
    std::vector<std::size_t> below_cr;
    for (double temperature : o.temperatures) {
        DecodeOptions d = base;
        d.temperature = temperature;
        Attempt a;
        a.result = decoder.decode(d, rng);
        a.temperature = temperature;
        a.avg_logprob = a.result.sum_logprob / static_cast<double>(a.result.tokens.size() + 1);
        a.compression_ratio = compression_ratio(unicode::strip(tokenizer_.decode(a.result.tokens)));
        bool needs_fallback = false;
        if (o.compression_ratio_threshold) {
            if (a.compression_ratio > *o.compression_ratio_threshold) {
                needs_fallback = true;
            } else {
                below_cr.push_back(all.size());
            }
        } else {
            below_cr.push_back(all.size());
        }
        if (o.log_prob_threshold && a.avg_logprob < *o.log_prob_threshold) needs_fallback = true;
        // Silence: the window is skipped later, so no retry would help.
        if (o.no_speech_threshold && o.log_prob_threshold && decoder.no_speech_prob() > *o.no_speech_threshold &&
            a.avg_logprob < *o.log_prob_threshold) {
            needs_fallback = false;
        }
        all.push_back(std::move(a));
        if (!needs_fallback) return all.back();
    }
    // Every temperature failed: the best average log-probability wins, preferring results that
    // passed the compression check; the last temperature decides whether the prompt resets.
    const std::vector<std::size_t>* pool = &below_cr;
    std::vector<std::size_t> every(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) every[i] = i;
    if (below_cr.empty()) pool = &every;
    std::size_t best = pool->front();
    for (std::size_t i : *pool) {
        if (all[i].avg_logprob > all[best].avg_logprob) best = i;
    }
    Attempt chosen = all[best];
    chosen.temperature = o.temperatures.back();
    return chosen;
}

Transcription WhisperModel::transcribe(std::span<const float> audio, const Value& options) {
    const TranscribeOptions o = read_options(options);
    const WhisperConfig& c = engine_.config();
    for (float s : audio) {
        if (!std::isfinite(s)) throw std::invalid_argument("the audio to transcribe holds a non-finite sample");
    }

    Transcription out;
    std::optional<std::int64_t> language;  // the language token of the start sequence
    if (!c.multilingual) {
        out.info = {"en", 1.0};
    } else if (o.language) {
        language = language_token(*o.language);
        out.info = {*o.language, 1.0};
    }
    // A window's prompt holds at most the last half context of earlier tokens.
    const std::size_t max_previous = static_cast<std::size_t>(std::max(0, c.n_text_ctx / 2 - 1));
    std::vector<std::int64_t> all_tokens;
    if (o.initial_prompt) {
        std::string text(1, ' ');  // the prompt reads as text that follows earlier speech
        text += unicode::strip(*o.initial_prompt);
        all_tokens = tokenizer_.encode_last(text, max_previous);
    }

    const LogMel mel = log_mel_spectrogram(audio, c.n_mels, threads_);
    const std::int64_t content_frames = mel.n_frames;
    const double duration = static_cast<double>(audio.size()) / kSampleRate;

    DecodeOptions base;
    base.beam_size = o.beam_size;
    base.best_of = o.best_of;
    base.patience = o.patience;
    base.length_penalty = o.length_penalty;
    base.suppress_blank = o.suppress_blank;
    base.blank_tokens = blank_tokens_;
    base.without_timestamps = o.without_timestamps;
    base.max_new_tokens = o.max_new_tokens;
    if (o.max_initial_timestamp) {
        base.max_initial_timestamp_index = static_cast<int>(std::round(*o.max_initial_timestamp / kTimePrecision));
    }
    if (std::find(o.suppress_tokens.begin(), o.suppress_tokens.end(), -1) != o.suppress_tokens.end()) {
        base.suppress_tokens = c.non_speech_tokens;
    }
    for (std::int64_t t : o.suppress_tokens) {
        if (t >= 0) base.suppress_tokens.push_back(t);
    }
    for (std::int64_t t : {c.transcribe, c.translate, c.sot, c.sot_prev, c.sot_lm, c.no_speech}) {
        if (t >= 0) base.suppress_tokens.push_back(t);
    }
    std::sort(base.suppress_tokens.begin(), base.suppress_tokens.end());
    base.suppress_tokens.erase(std::unique(base.suppress_tokens.begin(), base.suppress_tokens.end()),
                               base.suppress_tokens.end());

    const std::int64_t width = engine_.input_frames();
    std::vector<float> window(static_cast<std::size_t>(c.n_mels * width));
    WhisperEngine::Lease lease = engine_.lend_buffers();
    DecoderBuffers& buffers = *lease;
    const auto detect = [&](const EncodedWindow& encoded) {
        const auto [index, prob] = detect_language(engine_, buffers, encoded);
        out.info = {c.language_codes[index], prob};
        language = c.language_tokens[index];
    };
    if (content_frames == 0) {
        // Too short for one frame: nothing to transcribe, but the language is asked of the first
        // window, here padding alone, as for any short input.
        if (c.multilingual && !language) {
            copy_mel_window(mel, 0, 0, width, window.data());
            detect(engine_.encode(window, buffers));
        }
        return out;
    }
    std::mt19937_64 rng(0);  // sampling is reproducible from run to run
    std::size_t prompt_reset_since = 0;
    std::int64_t seek = 0;
    while (seek < content_frames) {
        const double time_offset = static_cast<double>(seek) * kTimePerFrame;
        const std::int64_t segment_size = std::min({std::int64_t{kWindowFrames}, width, content_frames - seek});
        const double segment_duration = static_cast<double>(segment_size) * kTimePerFrame;
        copy_mel_window(mel, seek, segment_size, width, window.data());
        const EncodedWindow encoded = engine_.encode(window, buffers);

        if (c.multilingual && !language) detect(encoded);  // once, on the first window

        std::vector<std::int64_t> prompt;
        if (all_tokens.size() > prompt_reset_since) {
            const std::size_t available = all_tokens.size() - prompt_reset_since;
            const std::size_t take = std::min(available, max_previous);
            if (take > 0) {
                prompt.push_back(c.sot_prev);
                prompt.insert(prompt.end(), all_tokens.end() - static_cast<std::ptrdiff_t>(take), all_tokens.end());
            }
        }
        prompt.push_back(c.sot);
        if (c.multilingual) {
            prompt.push_back(*language);
            prompt.push_back(o.task == "translate" ? c.translate : c.transcribe);
        }
        if (o.without_timestamps) prompt.push_back(c.no_timestamps);

        WindowDecoder decoder(engine_, buffers, encoded, prompt);
        const Attempt attempt = decode_with_fallback(decoder, o, base, rng);
        const double no_speech_prob = decoder.no_speech_prob();

        if (o.no_speech_threshold) {
            bool skip = no_speech_prob > *o.no_speech_threshold;
            if (o.log_prob_threshold && attempt.avg_logprob > *o.log_prob_threshold) skip = false;
            if (skip) {
                seek += segment_size;
                continue;
            }
        }

        // Cut the tokens into segments at timestamp pairs.
        const std::vector<std::int64_t>& tokens = attempt.result.tokens;
        const std::int64_t tb = c.timestamp_begin;
        struct Piece {
            double start, end;
            std::vector<std::int64_t> tokens;
        };
        std::vector<Piece> pieces;
        const std::int64_t previous_seek = seek;
        const std::size_t n = tokens.size();
        const bool single_timestamp_ending = n >= 2 && tokens[n - 2] < tb && tokens[n - 1] >= tb;
        std::vector<std::size_t> slices;
        for (std::size_t i = 1; i < n; ++i) {
            if (tokens[i] >= tb && tokens[i - 1] >= tb) slices.push_back(i);
        }
        if (!slices.empty()) {
            if (single_timestamp_ending) slices.push_back(n);
            std::size_t last = 0;
            for (std::size_t cut : slices) {
                std::vector<std::int64_t> part(tokens.begin() + static_cast<std::ptrdiff_t>(last),
                                               tokens.begin() + static_cast<std::ptrdiff_t>(cut));
                const double start = time_offset + static_cast<double>(part.front() - tb) * kTimePrecision;
                const double end = time_offset + static_cast<double>(part.back() - tb) * kTimePrecision;
                pieces.push_back({start, end, std::move(part)});
                last = cut;
            }
            if (single_timestamp_ending) {
                seek += segment_size;
            } else {
                seek += (tokens[last - 1] - tb) * kInputStride;
            }
        } else {
            double window_duration = segment_duration;
            std::int64_t last_timestamp = -1;
            for (std::int64_t t : tokens) {
                if (t >= tb) last_timestamp = t;
            }
            if (last_timestamp >= 0 && last_timestamp != tb) {
                window_duration = static_cast<double>(last_timestamp - tb) * kTimePrecision;
            }
            pieces.push_back({time_offset, time_offset + window_duration, tokens});
            seek += segment_size;
        }
        if (seek <= previous_seek) seek = previous_seek + segment_size;  // always move on

        for (Piece& p : pieces) {
            // Emptiness is a matter of the decoded times: a segment the model placed at or after the
            // end of the audio keeps its text, clamped to the end.
            const std::string text = tokenizer_.decode(p.tokens);
            if (p.start == p.end || unicode::strip(text).empty()) continue;
            const double start = std::min(p.start, duration);
            const double end = std::min(p.end, duration);
            all_tokens.insert(all_tokens.end(), p.tokens.begin(), p.tokens.end());
            out.segments.push_back(
                {text, start, end, no_speech_prob, attempt.avg_logprob, attempt.compression_ratio});
        }
        if (!o.condition_on_previous_text || attempt.temperature > o.prompt_reset_on_temperature) {
            prompt_reset_since = all_tokens.size();
        }
    }
    return out;
}

// ---- loading ----------------------------------------------------------------------------------

struct LoaderOptions {
    std::string device = "auto";
    int device_index = 0;
    std::string compute_type = "default";
    int cpu_threads = 0;
    int workers = 0;
    std::string models = kDefaultModelsDirectory;
};

// Reads the option `key` into `o` when it is one that holds a number; false for any other key.
bool read_number_option(LoaderOptions& o, const std::string& key, const Value& v) {
    const std::string what = "the Whisper model";
    if (key == "device_index") {
        o.device_index = int_option(v, what, key, 0);
    } else if (key == "cpu_threads") {
        // A float from the configuration (4.0) or an integer; the fraction is dropped, so the number
        // must be one an int holds once it is.
        if (!v.is_number() || !std::isfinite(v.number()) ||
            v.number() < static_cast<double>(std::numeric_limits<int>::min()) ||
            v.number() >= static_cast<double>(std::numeric_limits<int>::max())) {
            bad_option(what, key, "a number of threads");
        }
        o.cpu_threads = std::max(0, static_cast<int>(v.number()));
    } else if (key == "num_workers") {
        o.workers = int_option(v, what, key, 1);
    } else {
        return false;
    }
    return true;
}

LoaderOptions read_loader_options(const Value& options) {
    LoaderOptions o;
    if (!has_options(options, "Whisper model options")) return o;
    const std::string what = "the Whisper model";
    for (const auto& [key, v] : options.as_map()) {
        if (v.is_null()) continue;  // an option without a value keeps its default
        if (read_number_option(o, key, v)) continue;
        if (key == "device") {
            o.device = text_option(v, what, key);
            if (o.device != "cpu" && o.device != "cuda" && o.device != "auto") {
                throw std::invalid_argument("unknown Whisper device '" + o.device + "' (use cpu, cuda or auto)");
            }
        } else if (key == "compute_type") {
            o.compute_type = text_option(v, what, key);
            if (std::find(kComputeTypes.begin(), kComputeTypes.end(), o.compute_type) == kComputeTypes.end()) {
                throw std::invalid_argument("unknown Whisper compute type '" + o.compute_type + "'");
            }
        } else if (key == "download_root") {
            o.models = text_option(v, what, key);
            if (o.models.empty()) bad_option(what, key, "a folder");
        } else if (key == "local_files_only") {
            bool_option(v, what, key);  // files are always local
        } else {
            throw std::invalid_argument("unknown Whisper model option '" + key + "'");
        }
    }
    return o;
}

}  // namespace

void check_transcription_options(const Value& options) { read_transcribe_options(options); }

void check_model_numbers(const Value& options) {
    if (!has_options(options, "Whisper model options")) return;
    LoaderOptions o;
    for (const auto& [key, v] : options.as_map()) {
        if (!v.is_null()) read_number_option(o, key, v);
    }
}

int get_cuda_device_count() {
    if (!cuda_provider_available()) return 0;
    // The driver library tells how many devices there are; without it CUDA cannot run anyway.
    void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return 0;
    using InitFn = int (*)(unsigned);
    using CountFn = int (*)(int*);
    auto init = reinterpret_cast<InitFn>(::dlsym(lib, "cuInit"));
    auto count = reinterpret_cast<CountFn>(::dlsym(lib, "cuDeviceGetCount"));
    int n = 0;
    if (init == nullptr || count == nullptr || init(0) != 0 || count(&n) != 0) n = 0;
    ::dlclose(lib);
    return std::max(n, 0);
}

std::vector<std::string> get_supported_compute_types(const std::string& device) {
    if (device == "cpu") return {"float32", "int8", "int8_float32"};
    if (device == "cuda") {
        if (get_cuda_device_count() == 0) return {};
        return {"float32", "float16", "int8", "int8_float16", "int8_float32"};
    }
    throw std::invalid_argument("unknown device '" + device + "'");
}

std::unique_ptr<SpeechModel> load_whisper_model(const std::string& size, const Value& options) {
    const LoaderOptions o = read_loader_options(options);
    if (std::find(kSizes.begin(), kSizes.end(), size) == kSizes.end()) {
        throw std::invalid_argument("unknown Whisper model size '" + size + "'");
    }
    bool cuda = false;
    if (o.device == "cuda") {
        const int devices = get_cuda_device_count();
        if (devices == 0) throw std::runtime_error("Whisper device 'cuda' asked for, but no CUDA device is usable");
        if (o.device_index >= devices) throw std::runtime_error("Whisper device_index is beyond the CUDA devices");
        cuda = true;
    } else if (o.device == "auto") {
        cuda = get_cuda_device_count() > o.device_index;
    }

    if (!dir_exists(o.models)) throw std::runtime_error("Whisper models directory " + o.models + " not found");
    const std::string folder = join(join(o.models, "whisper"), size);
    const bool want_int8 = o.compute_type.rfind("int8", 0) == 0;
    auto files_of = [&](bool int8) {
        const std::string suffix = int8 ? ".int8.onnx" : ".onnx";
        return std::pair{join(folder, size + "-encoder" + suffix), join(folder, size + "-decoder" + suffix)};
    };
    auto complete = [&](const std::pair<std::string, std::string>& f) {
        return file_exists(f.first) && file_exists(f.second);
    };
    auto files = files_of(want_int8);
    if (!complete(files)) {
        const auto other = files_of(!want_int8);
        if (!complete(other)) {
            throw std::runtime_error("Whisper model '" + size + "' not found: " + files.first + " and " +
                                     files.second + " are missing");
        }
        printft({"Warning, Whisper model " + size + " has no " + (want_int8 ? "int8" : "float") +
                 " files; using the " + (want_int8 ? "float" : "int8") + " ones"},
                {.ident = 1, .level = 1});
        files = other;
    }
    const std::string tokens = join(folder, size + "-tokens.txt");
    if (!file_exists(tokens)) throw std::runtime_error("Whisper tokens file " + tokens + " not found");
    EngineOptions engine;
    engine.cuda = cuda;
    engine.device_index = o.device_index;
    // Transcriptions side by side: as many as the CPUs the process may use hold runs of the thread
    // count each; a run gains less from more threads than another run beside it does.
    const int cpus = static_cast<int>(allowed_cpus());
    const int threads = o.cpu_threads > 0 ? o.cpu_threads : cpus;
    const int workers = o.workers > 0 ? o.workers : std::max(1, cpus / threads);
    // The runs side by side share each session's pool, which with the workers' own threads makes up
    // the threads given to them all: every CPU the process may use when the number of workers is
    // the default, else workers × cpu_threads, at most the CPUs. A decoder step spends about half
    // its time copying caches on its calling thread alone, so a pool sized for one run left a third
    // of the CPUs idle while two workers decoded.
    const int given =
        o.workers > 0 ? static_cast<int>(std::min<std::int64_t>(std::int64_t{workers} * threads, cpus)) : cpus;
    engine.run_threads = std::max(1, given - workers + 1);
    return std::make_unique<WhisperModel>(files.first, files.second, tokens, engine, threads, workers);
}

}  // namespace veltrosan::speech
