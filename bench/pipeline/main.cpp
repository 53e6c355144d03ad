// Processor time, wall time and peak memory of every stage of the per-call pipeline, run with the
// stand-in models or with real-size ones (any models in the documented layouts), and the time spent
// inside the models set apart, so that the pipeline's own work can be read off.
// Usage: bench_pipeline [--set GROUP.key=value]... [--call FILE] [models] [hours] [runs] [rate]
//   models: default ~/.cache/veltrosan/models (scripts/setup.sh makes it); hours: default 1;
//   runs: default 3 (medians are printed); rate: the call's sample rate, default 44100 (16000 needs
//   no resampling, 8000 is the usual telephone rate).
//   --set GROUP.key=value: replaces or adds a key of the veltrosan.yaml the bench writes, the value
//     taken as YAML (e.g. --set WHISPER_MODEL.cpu_threads=4 --set WHISPER_TRANSCRIBE.beam_size=5);
//     may be repeated. The bench's own settings: the models folder for DIARIZATION_ONNX and
//     WHISPER_MODEL, WHISPER_MODEL.cpu_threads 1, and a redo rule that looks at every turn.
//   --call FILE: times this call (any audio file the program reads, e.g. one written by
//     make_spoken_call.py) instead of generated tones; hours and rate are then ignored.
// The speech model may run transcriptions side by side, so its time is read on each calling thread's
// own clock, and its ONNX Runtime intra-op pool threads' time (WHISPER_MODEL.cpu_threads above 1)
// from /proc at the end of the call; the transcription stage's process figures hold them all.
#include <fcntl.h>
#include <onnxruntime_cxx_api.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../whisper/temp_folder.hpp"
#include "audio/audioio.hpp"
#include "cli/brenvoll.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "diarization/brenvoll_onnx.hpp"
#include "pipeline/pipeline.hpp"
#include "speech/whisper_features.hpp"
#include "speech/whisper_model.hpp"

namespace {

using namespace veltrosan;

double clock_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double cpu_seconds() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

double wall_seconds() { return clock_seconds(CLOCK_MONOTONIC); }

// Peak resident memory since the last reset, in MB.
double peak_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

// Starts a new peak measurement; false where the kernel does not offer it.
bool reset_peak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

// Processor time of every thread of the process but the calling one, from /proc. At the end of a
// call the only other threads left are the speech model's ONNX Runtime intra-op pools (the
// diarization sessions run without one and are gone, the transcription workers have been joined),
// so this is the model's time that the calling threads' clocks do not see.
double other_threads_seconds() {
    const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const std::string self = std::to_string(gettid());
    double seconds = 0.0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        if (entry.path().filename() == self) continue;
        std::string text;
        std::getline(std::ifstream(entry.path() / "stat"), text);  // empty when the thread just ended
        const std::size_t name_end = text.rfind(')');
        if (name_end == std::string::npos) continue;
        // After the name: the state, then fields 4 to 13, then utime and stime in clock ticks.
        std::istringstream fields(text.substr(name_end + 1));
        std::string skipped;
        for (int field = 3; field <= 13; ++field) fields >> skipped;
        unsigned long long user = 0, system = 0;
        fields >> user >> system;
        seconds += static_cast<double>(user + system) / tick;
    }
    return seconds;
}

// A two-party call: turns of 2 to 7 s taking place on one channel then the other, with pauses of
// 0.3 to 1 s; a turn is a voiced tone with a 4 Hz syllable rhythm and noise; both channels carry a
// faint noise floor. Written in pieces, so the file never sits in memory whole.
void write_call(const std::string& path, double hours, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> turn_length(2.0, 7.0), pause(0.3, 1.0), pitch(110.0, 240.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    const auto total = static_cast<std::int64_t>(hours * 3600.0 * rate);
    std::vector<float> frames;
    std::int64_t written = 0;
    int speaker = 0;
    while (written < total) {
        const auto talk = static_cast<std::int64_t>(turn_length(rng) * rate);
        const auto rest = static_cast<std::int64_t>(pause(rng) * rate);
        const double f0 = pitch(rng);
        const std::int64_t n = std::min(talk + rest, total - written);
        frames.assign(static_cast<std::size_t>(n) * 2, 0.0f);
        for (std::int64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate;
            double voice = 0.0;
            if (i < talk) {
                const double syllables = 0.55 + 0.45 * std::sin(2.0 * M_PI * 4.0 * t);
                voice = syllables * (0.3 * std::sin(2.0 * M_PI * f0 * t) +
                                     0.15 * std::sin(4.0 * M_PI * f0 * t) + 0.03 * noise(rng));
            }
            for (int c = 0; c < 2; ++c) {
                const double floor = 0.0005 * noise(rng);
                frames[static_cast<std::size_t>(i) * 2 + c] =
                    static_cast<float>((c == speaker ? voice : 0.0) + floor);
            }
        }
        sf_writef_float(file, frames.data(), n);
        written += n;
        speaker = 1 - speaker;
    }
    sf_close(file);
}

struct ModelTime {
    double diarization = 0.0;  // inside the two diarization sessions
    // Inside the speech model's transcriptions (front end and inference), on the calling threads
    // only: the transcriptions may run side by side, so each is timed on its own thread.
    double speech = 0.0;
    std::vector<std::size_t> heard;  // samples of every transcription
    std::size_t workers = 0;         // transcriptions the speech model runs side by side
};

class TimedSession final : public diarization::ModelSession {
public:
    TimedSession(const std::string& path, const Ort::SessionOptions& options, double& seconds)
        : inner_(path, options), seconds_(seconds) {}
    const std::string& input_name() const override { return inner_.input_name(); }
    std::vector<diarization::Tensor> run(std::span<const float> data,
                                         const std::vector<std::int64_t>& shape) override {
        const double start = cpu_seconds();
        std::vector<diarization::Tensor> out = inner_.run(data, shape);
        seconds_ += cpu_seconds() - start;
        return out;
    }

private:
    diarization::OnnxSession inner_;
    double& seconds_;
};

class TimedSpeechModel final : public speech::SpeechModel {
public:
    TimedSpeechModel(std::unique_ptr<speech::SpeechModel> inner, ModelTime& time)
        : inner_(std::move(inner)), time_(time) {
        time_.workers = inner_->workers();
    }
    speech::Transcription transcribe(std::span<const float> audio, const Value& options) override {
        const double start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        speech::Transcription out = inner_->transcribe(audio, options);
        const double seconds = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
        const std::lock_guard<std::mutex> lock(mutex_);
        time_.speech += seconds;
        time_.heard.push_back(audio.size());
        return out;
    }
    std::size_t workers() const override { return inner_->workers(); }

private:
    std::unique_ptr<speech::SpeechModel> inner_;
    ModelTime& time_;
    std::mutex mutex_;
};

// The services of a run: the real engines with their time inside the models counted. The
// diarization sessions run on one thread without spinning, so that their processor time is their
// own work.
pipeline::PipelineServices timed_services(const std::string& models, ModelTime& time) {
    pipeline::PipelineServices services;
    services.diarize = [models, &time](std::span<const float> samples, const Value& config) {
        Ort::SessionOptions options;
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        options.SetIntraOpNumThreads(1);
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        TimedSession segmentation(models + "/diarization/segmentation/model.onnx", options, time.diarization);
        TimedSession embedding(models + "/diarization/embedding/model.onnx", options, time.diarization);
        return diarization::diarize_channel(samples, config, segmentation, embedding);
    };
    services.loader = [&time](const std::string& size,
                              const Value& options) -> std::unique_ptr<speech::SpeechModel> {
        return std::make_unique<TimedSpeechModel>(speech::load_whisper_model(size, options), time);
    };
    return services;
}

// Processor time of one plain copy of two channels of `hours` at 16 kHz, into fresh memory: the
// yardstick the stages are measured against, taken beside each run so that machine load hits both.
double copy_seconds(double hours) {
    const std::vector<float> column(static_cast<std::size_t>(hours * 3600.0 * 16000.0), 0.25f);
    const double start = cpu_seconds();
    for (int c = 0; c < 2; ++c) {
        std::vector<float> copy(column);
        if (copy.back() != 0.25f) std::abort();
    }
    return cpu_seconds() - start;
}

struct StageFigures {
    double cpu = 0.0;
    double wall = 0.0;
    double peak = 0.0;
};

struct Run {
    std::map<std::string, StageFigures> stages;
    std::vector<std::string> order;
    ModelTime models;
    double pool = 0.0;    // the speech model's intra-op pool threads, over the whole call
    double logmel = 0.0;  // log-mel features of the transcribed pieces, measured apart
    double peak = 0.0;
    double copy = 0.0;  // one plain copy of the call at 16 kHz, measured just before the run
};

Run run_once(const std::string& call, const std::string& models, double hours) {
    Run run;
    run.copy = copy_seconds(hours);
    std::string current;
    double cpu = 0.0, wall = 0.0;
    const bool per_stage_peak = reset_peak();
    pipeline::PipelineServices services = timed_services(models, run.models);
    services.stage_started = [&](std::string_view name) {
        const double now_cpu = cpu_seconds(), now_wall = wall_seconds();
        if (!current.empty()) {
            StageFigures& s = run.stages[current];
            s.cpu += now_cpu - cpu;
            s.wall += now_wall - wall;
            const double peak = peak_mb();
            s.peak = std::max(s.peak, peak);
            run.peak = std::max(run.peak, peak);
            if (per_stage_peak) reset_peak();
        }
        if (name == "done") run.pool = other_threads_seconds();
        current = name;
        if (!run.stages.contains(current)) run.order.push_back(current);
        cpu = cpu_seconds();
        wall = wall_seconds();
    };
    pipeline::processcall(call, "result",
                          Value::map({{"date", ""}, {"line", ""}, {"agent", ""}, {"customer", ""}}),
                          "bench_pipeline", services);
    run.order.pop_back();  // "done"

    // The features the front end computed, on pieces of the same lengths.
    std::vector<float> noise(
        run.models.heard.empty() ? 0 : *std::max_element(run.models.heard.begin(), run.models.heard.end()));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    for (float& x : noise) x = u(rng);
    const double start = cpu_seconds();
    for (std::size_t n : run.models.heard)
        speech::log_mel_spectrogram(std::span<const float>(noise).first(n), 80, 1);
    run.logmel = cpu_seconds() - start;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// The groups of veltrosan.yaml in order, each with its keys in order and every value as YAML text.
using Settings = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

Settings bench_settings(const std::string& models) {
    return {{"DIARIZATION", {{"hp_token", "$key:hp_token"}}},
            {"DIARIZATION_ONNX", {{"directory", quoted(models)}}},
            {"WHISPER_MODEL", {{"download_root", quoted(models)}, {"cpu_threads", "1"}}},
            // Every turn is looked at by the redo rule, none is heard again.
            {"WHISPER_REDO",
             {{"redo", "true"}, {"condition", "'1'"}, {"$condition", "'$dialog.[my].langprob 0 <'"}}}};
}

// Applies "GROUP.key=value": replaces the key where the group has it, adds it (and the group)
// otherwise. False when the text does not have that form.
bool override_setting(Settings& settings, const std::string& text) {
    const std::size_t dot = text.find('.');
    const std::size_t equals = text.find('=');
    if (dot == 0 || dot == std::string::npos || equals == std::string::npos || equals < dot + 2) return false;
    const std::string group = text.substr(0, dot), key = text.substr(dot + 1, equals - dot - 1);
    const std::string value = text.substr(equals + 1);
    auto g = std::find_if(settings.begin(), settings.end(), [&](const auto& e) { return e.first == group; });
    if (g == settings.end()) g = settings.insert(settings.end(), {group, {}});
    auto k = std::find_if(g->second.begin(), g->second.end(), [&](const auto& e) { return e.first == key; });
    if (k == g->second.end()) {
        g->second.emplace_back(key, value);
    } else {
        k->second = value;
    }
    return true;
}

void write_config(const Settings& settings) {
    std::ofstream("keys.yaml") << "hp_token: not-used\n";
    std::filesystem::permissions("keys.yaml",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream config("veltrosan.yaml");
    for (const auto& [group, keys] : settings) {
        config << group << ":\n";
        for (const auto& [key, value] : keys) config << "  " << key << ": " << value << "\n";
    }
    std::ofstream("tag.yaml") << "TAG_CALL:\n  dotag: true\n  $long: '$call.durationtranscription 600 >'\n"
                                 "TAG_SPEAKER:\n  dotag: true\n  $talkative: '$speaker.[my].duration 60 >'\n"
                                 "TAG_DIALOG:\n  dotag: true\n  $short: '$dialog.[my].wordnumber 3 <'\n";
}

struct Arguments {
    std::string models;
    double hours = 1.0;
    int runs = 3;
    int rate = 44100;
    std::string call;                    // empty: generated tones
    std::vector<std::string> overrides;  // "GROUP.key=value", in the order given
};

// False on an option it does not know, an option without its value or too many positionals.
bool parse_arguments(int argc, char** argv, Arguments& args) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--set" || arg == "--call") {
            if (i + 1 == argc) return false;
            (arg == "--set" ? args.overrides.emplace_back() : args.call) = argv[++i];
        } else if (arg.rfind("--", 0) == 0 || positional.size() == 4) {
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() > 0) args.models = std::filesystem::absolute(positional[0]).string();
    if (positional.size() > 1) args.hours = std::atof(positional[1].c_str());
    if (positional.size() > 2) args.runs = std::max(1, std::atoi(positional[2].c_str()));
    if (positional.size() > 3) args.rate = std::max(1000, std::atoi(positional[3].c_str()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The program restarts itself with huge pages for its large blocks; so does its benchmark.
    cli::restart_with_huge_pages(argv);
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    Arguments args;
    args.models = cache ? std::string(cache) + "/veltrosan/models"
                        : std::string(home ? home : ".") + "/.cache/veltrosan/models";
    if (!parse_arguments(argc, argv, args)) {
        std::fprintf(stderr,
                     "usage: bench_pipeline [--set GROUP.key=value]... [--call FILE] [models] [hours] [runs] "
                     "[rate]\n");
        return 2;
    }
    const std::string& models = args.models;
    if (!std::filesystem::exists(models + "/diarization")) {
        std::fprintf(stderr, "no models in %s (run scripts/setup.sh, or name a models folder)\n",
                     models.c_str());
        return 1;
    }
    Settings settings = bench_settings(models);
    for (const std::string& text : args.overrides) {
        if (!override_setting(settings, text)) {
            std::fprintf(stderr, "--set wants GROUP.key=value, not '%s'\n", text.c_str());
            return 2;
        }
    }
    std::string call = "call.wav";
    double hours = args.hours;
    std::string described;
    if (!args.call.empty()) {
        call = std::filesystem::absolute(args.call).string();
        try {
            const audio::AudioReader reader(call);
            hours = static_cast<double>(reader.frames()) / reader.sample_rate() / 3600.0;
            char text[160];
            std::snprintf(text, sizeof text, " (%.2f min, %zu channel(s) at %.1f kHz)", hours * 60.0,
                          reader.channels(), reader.sample_rate() / 1000.0);
            described = call + text;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    } else {
        char text[160];
        std::snprintf(text, sizeof text, "generated: %.2f h of %.1f kHz stereo tones", hours,
                      args.rate / 1000.0);
        described = text;
    }

    bench::TempFolder work;
    std::filesystem::current_path(work.path());
    write_config(settings);
    if (args.call.empty()) write_call(call, hours, args.rate);
    printplus(0);

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::vector<Run> results;
    // The rule engine writes a line per evaluation whatever the verbosity: keep it off the report.
    // A run that fails (a setting the program refuses, say) is told on standard error instead of
    // ending the process, so that the temporary folder goes too.
    std::fflush(stdout);
    const int report = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    set_failexit_hook([](int code, const std::string& detail) {
        throw std::runtime_error("Error " + std::to_string(code) + ": " + error_text(code) + ": " + detail);
    });
    std::string failure;
    try {
        for (int i = 0; i < args.runs; ++i) results.push_back(run_once(call, models, hours));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    set_failexit_hook(nullptr);
    console_flush();
    dup2(report, 1);
    close(null);
    close(report);
    if (!failure.empty()) {
        std::fprintf(stderr, "bench_pipeline: the run failed: %s\n", failure.c_str());
        return 1;
    }

    std::printf("pipeline: %d run(s), medians\n", args.runs);
    std::printf("  models:  %s\n  call:    %s\n", models.c_str(), described.c_str());
    for (const std::string& text : args.overrides) std::printf("  --set    %s\n", text.c_str());
    std::printf("  speech model: %zu transcription(s) side by side\n", results.front().models.workers);
    std::printf("load average before the runs: %.2f %.2f %.2f on %ld processors\n\n", load[0], load[1],
                load[2], sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<double> copies;
    for (const Run& run : results) copies.push_back(run.copy);
    const double copy = median(copies);
    std::printf("yardstick: one plain copy of the call's two 16 kHz channels takes %.3f s cpu\n\n", copy);
    std::printf("%-16s %10s %10s %10s %10s %10s\n", "stage", "cpu s", "x copy", "wall s", "cpu/wall",
                "peak MB");
    std::vector<double> totals(results.size(), 0.0), wall_totals(results.size(), 0.0);
    for (const std::string& stage : results.front().order) {
        std::vector<double> cpu, wall;
        double peak = 0.0;
        for (std::size_t r = 0; r < results.size(); ++r) {
            const StageFigures& s = results[r].stages.at(stage);
            cpu.push_back(s.cpu);
            wall.push_back(s.wall);
            peak = std::max(peak, s.peak);
            totals[r] += s.cpu;
            wall_totals[r] += s.wall;
        }
        const double c = median(cpu), w = median(wall);
        std::printf("%-16s %10.3f %10.1f %10.3f %10.2f %10.0f\n", stage.c_str(), c, c / copy, w,
                    w > 0.0 ? c / w : 0.0, peak);
    }
    std::vector<double> diarization, speech, pool, logmel, own, peaks, transcription_cpu, transcription_wall;
    for (std::size_t r = 0; r < results.size(); ++r) {
        const Run& run = results[r];
        diarization.push_back(run.models.diarization);
        speech.push_back(run.models.speech);
        pool.push_back(run.pool);
        logmel.push_back(run.logmel);
        // The pipeline's own work: everything but the model sessions and the speech model's calls
        // and pool threads, with the speech front end's features counted back in.
        own.push_back(totals[r] - run.models.diarization - run.models.speech - run.pool + run.logmel);
        peaks.push_back(run.peak);
        const auto t = run.stages.find("transcription");
        transcription_cpu.push_back(t == run.stages.end() ? 0.0 : t->second.cpu);
        transcription_wall.push_back(t == run.stages.end() ? 0.0 : t->second.wall);
    }
    const double per_hour = 1.0 / hours;
    std::printf("\nall stages                %9.3f s cpu %9.3f s wall\n", median(totals),
                median(wall_totals));
    std::printf("transcription stage       %9.3f s cpu %9.3f s wall (the process: every thread)\n",
                median(transcription_cpu), median(transcription_wall));
    std::printf("  inside the speech model %9.3f s cpu (calling threads; every transcription, %zu pieces)\n",
                median(speech), results.front().models.heard.size());
    std::printf("  its intra-op pool       %9.3f s cpu (ONNX Runtime's threads beside the calling ones)\n",
                median(pool));
    std::printf("  their log-mel features  %9.3f s cpu (measured apart)\n", median(logmel));
    std::printf("diarization sessions      %9.3f s cpu\n", median(diarization));
    std::printf(
        "everything except model inference: %.3f s cpu per hour of two-channel audio (%.1f x copy; target 7 "
        "s)\n",
        median(own) * per_hour, median(own) / copy);
    std::printf("peak memory: %.0f MB (target 3000 MB for an hour of 44.1 kHz stereo)\n",
                *std::max_element(peaks.begin(), peaks.end()));
    return 0;
}
