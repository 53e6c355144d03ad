// Processor time, wall time and peak memory of every stage of the per-call pipeline for generated
// two-channel calls (44.1 kHz unless told otherwise), run with the stand-in models (or any models in the documented
// layouts), and the time spent inside the models set apart, so that the pipeline's own work can be
// read off.
// Usage: bench_pipeline [models] [hours] [runs] [rate]
//   models: default ~/.cache/veltrosan/models (scripts/setup.sh makes it); hours: default 1;
//   runs: default 3 (medians are printed); rate: the call's sample rate, default 44100 (16000 needs
//   no resampling, 8000 is the usual telephone rate).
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
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../whisper/temp_folder.hpp"
#include "cli/brenvoll.hpp"
#include "console/printplus.hpp"
#include "diarization/brenvoll_onnx.hpp"
#include "pipeline/pipeline.hpp"
#include "speech/whisper_features.hpp"
#include "speech/whisper_model.hpp"

namespace {

using namespace veltrosan;


double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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
    double diarization = 0.0;        // inside the two diarization sessions
    double speech = 0.0;             // inside the speech model's transcriptions (front end and inference)
    std::vector<std::size_t> heard;  // samples of every transcription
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
        : inner_(std::move(inner)), time_(time) {}
    speech::Transcription transcribe(std::span<const float> audio, const Value& options) override {
        const double start = cpu_seconds();
        speech::Transcription out = inner_->transcribe(audio, options);
        time_.speech += cpu_seconds() - start;
        time_.heard.push_back(audio.size());
        return out;
    }

private:
    std::unique_ptr<speech::SpeechModel> inner_;
    ModelTime& time_;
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

void write_config(const std::string& models) {
    std::ofstream("keys.yaml") << "hp_token: not-used\n";
    std::filesystem::permissions("keys.yaml",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream("veltrosan.yaml") << "DIARIZATION:\n  hp_token: $key:hp_token\n"
                                       "DIARIZATION_ONNX:\n  directory: '"
                                    << models
                                    << "'\n"
                                       "WHISPER_MODEL:\n  download_root: '"
                                    << models
                                    << "'\n  cpu_threads: 1\n"
                                       // Every turn is looked at by the redo rule, none is heard again.
                                       "WHISPER_REDO:\n  redo: true\n  condition: '1'\n"
                                       "  $condition: '$dialog.[my].langprob 0 <'\n";
    std::ofstream("tag.yaml") << "TAG_CALL:\n  dotag: true\n  $long: '$call.durationtranscription 600 >'\n"
                                 "TAG_SPEAKER:\n  dotag: true\n  $talkative: '$speaker.[my].duration 60 >'\n"
                                 "TAG_DIALOG:\n  dotag: true\n  $short: '$dialog.[my].wordnumber 3 <'\n";
}

}  // namespace

int main(int argc, char** argv) {
    // The program restarts itself with huge pages for its large blocks; so does its benchmark.
    cli::restart_with_huge_pages(argv);
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string models = cache ? std::string(cache) + "/veltrosan/models"
                               : std::string(home ? home : ".") + "/.cache/veltrosan/models";
    if (argc > 1) models = std::filesystem::absolute(argv[1]).string();
    const double hours = argc > 2 ? std::atof(argv[2]) : 1.0;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int rate = argc > 4 ? std::max(1000, std::atoi(argv[4])) : 44100;
    if (!std::filesystem::exists(models + "/diarization")) {
        std::fprintf(stderr, "no models in %s (run scripts/setup.sh, or name a models folder)\n",
                     models.c_str());
        return 1;
    }

    bench::TempFolder work;
    std::filesystem::current_path(work.path());
    write_config(models);
    write_call("call.wav", hours, rate);
    printplus(0);

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::vector<Run> results;
    // The rule engine writes a line per evaluation whatever the verbosity: keep it off the report.
    std::fflush(stdout);
    const int report = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    for (int i = 0; i < runs; ++i) results.push_back(run_once("call.wav", models, hours));
    console_flush();
    dup2(report, 1);
    close(null);
    close(report);

    std::printf("pipeline: %.2f h of %.1f kHz stereo, stand-in models from %s, %d run(s), medians\n", hours,
                rate / 1000.0, models.c_str(), runs);
    std::printf("load average before the runs: %.2f %.2f %.2f on %ld processors\n\n", load[0], load[1],
                load[2], sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<double> copies;
    for (const Run& run : results) copies.push_back(run.copy);
    const double copy = median(copies);
    std::printf("yardstick: one plain copy of the call's two 16 kHz channels takes %.3f s cpu\n\n", copy);
    std::printf("%-16s %10s %10s %10s %10s\n", "stage", "cpu s", "x copy", "wall s", "peak MB");
    std::vector<double> totals(results.size(), 0.0);
    for (const std::string& stage : results.front().order) {
        std::vector<double> cpu, wall;
        double peak = 0.0;
        for (std::size_t r = 0; r < results.size(); ++r) {
            const StageFigures& s = results[r].stages.at(stage);
            cpu.push_back(s.cpu);
            wall.push_back(s.wall);
            peak = std::max(peak, s.peak);
            totals[r] += s.cpu;
        }
        std::printf("%-16s %10.3f %10.1f %10.3f %10.0f\n", stage.c_str(), median(cpu), median(cpu) / copy,
                    median(wall), peak);
    }
    std::vector<double> diarization, speech, logmel, own, peaks;
    for (std::size_t r = 0; r < results.size(); ++r) {
        const Run& run = results[r];
        diarization.push_back(run.models.diarization);
        speech.push_back(run.models.speech);
        logmel.push_back(run.logmel);
        // The pipeline's own work: everything but the model sessions and the speech model's calls,
        // with the speech front end's features counted back in.
        own.push_back(totals[r] - run.models.diarization - run.models.speech + run.logmel);
        peaks.push_back(run.peak);
    }
    const double per_hour = 1.0 / hours;
    std::printf("\nall stages            %8.3f s cpu\n", median(totals));
    std::printf("diarization sessions  %8.3f s cpu\n", median(diarization));
    std::printf("speech model calls    %8.3f s cpu (%zu pieces; their log-mel features alone: %.3f s)\n",
                median(speech), results.front().models.heard.size(), median(logmel));
    std::printf(
        "everything except model inference: %.3f s cpu per hour of two-channel audio (%.1f x copy; target 7 "
        "s)\n",
        median(own) * per_hour, median(own) / copy);
    std::printf("peak memory: %.0f MB (target 3000 MB for an hour of 44.1 kHz stereo)\n",
                *std::max_element(peaks.begin(), peaks.end()));
    return 0;
}
