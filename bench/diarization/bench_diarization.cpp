// Diarization benchmarks, one measurement per process so that the peak memory is that job's own.
// Usage: bench_diarization diarize MODELS_DIR MINUTES [MIN_VOICE_PROBABILITY]
//            diarizes MINUTES of generated two-speaker audio with the models under MODELS_DIR, on one
//            worker per CPU the process may use; prints the model runs and a digest of the result
//        bench_diarization cluster ROWS_F32 DIM CUT LABELS_OUT
//            clusters the float32 rows of ROWS_F32, cut at the distance CUT or, written nK, into K
//            clusters, and writes one label per line
// Both print "seconds=<wall time of the measured step> cpu_seconds=<its CPU time>
// peak_mb=<peak resident memory>" among their figures.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "console/error.hpp"
#include "console/printplus.hpp"
#include "core/cpus.hpp"
#include "diarization/brenvoll_onnx.hpp"
#include "diarization/clustering.hpp"

using namespace veltrosan;

namespace {

double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// User plus system CPU seconds of the whole process so far.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// FNV-1a of a text: equal digests mean equal turns and profiles, digit for digit.
std::uint64_t digest(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Speakers take turns of 1-8 s at a positive or negative level with noise, with short pauses.
std::vector<float> conversation(double minutes) {
    std::vector<float> w(static_cast<std::size_t>(minutes * 60 * 16000), 0.0f);
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> turn(1.0, 8.0);
    std::uniform_real_distribution<double> pause(0.2, 1.5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::size_t i = 0;
    float level = 0.5f;
    while (i < w.size()) {
        const std::size_t end = std::min(w.size(), i + static_cast<std::size_t>(turn(gen) * 16000));
        for (; i < end; ++i) w[i] = level + noise(gen);
        i += static_cast<std::size_t>(pause(gen) * 16000);
        level = -level;
    }
    return w;
}

// Counts the runs of a session it passes them to.
class Counted final : public diarization::ModelSession {
public:
    explicit Counted(diarization::ModelSession& inner) : inner_(inner) {}
    const std::string& input_name() const override { return inner_.input_name(); }
    std::vector<diarization::Tensor> run(std::span<const float> data,
                                         const std::vector<std::int64_t>& shape) override {
        ++runs;
        return inner_.run(data, shape);
    }
    std::atomic<std::size_t> runs{0};

private:
    diarization::ModelSession& inner_;
};

// The same steps as diarization_onnx (sessions opened for the channel, one worker per CPU the
// process may use), with the model runs counted.
int diarize(const std::string& dir, double minutes, const Value& min_voice_probability) {
    const auto wave = conversation(minutes);
    Value settings = Value::map({{"directory", dir}, {"providers", Value::list({"CPUExecutionProvider"})}});
    if (!min_voice_probability.is_null()) settings["min_voice_probability"] = min_voice_probability;
    const Value group = diarization::getmodeldiarization_onnx(Value::map({{"DIARIZATION_ONNX", settings}}));
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto sessions = diarization::loadmodelonnx(group);
    Counted segmentation(sessions.segmentation);
    Counted embedding(sessions.embedding);
    const std::size_t cpus = allowed_cpus();
    JobQueue jobs(cpus > 1 ? cpus : 0);
    const auto result = diarization::diarize_channel(wave, group, segmentation, embedding, &jobs);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf(
        "minutes=%g cpus=%zu windows=%zu phrases=%zu turns=%zu speakers=%zu digest=%016llx seconds=%.3f "
        "cpu_seconds=%.3f peak_mb=%.1f\n",
        minutes, cpus, segmentation.runs.load(), embedding.runs.load(), result.cronologia_final.size(),
        result.banco_perfis_voz.size(),
        static_cast<unsigned long long>(
            digest(result.cronologia_final.repr() + result.banco_perfis_voz.repr())),
        took.count(), cpu_seconds() - cpu_before, peak_mb());
    return 0;
}

int cluster(const std::string& path, std::size_t dim, const std::string& cut, const std::string& out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<float> rows(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
    diarization::ClusteringOptions options;
    if (cut.starts_with("n")) {
        options.n_clusters = static_cast<std::size_t>(std::atol(cut.c_str() + 1));
    } else {
        options.distance_threshold = std::atof(cut.c_str());
    }
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto labels = diarization::agglomerative_cluster(rows, dim, options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::ofstream f(out);
    for (int l : labels) f << l << '\n';
    std::printf("seconds=%.3f cpu_seconds=%.3f peak_mb=%.1f\n", took.count(), cpu_seconds() - cpu_before,
                peak_mb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run_guarded("bench_diarization", [&]() -> int {
        printplus(1);
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "diarize" && (argc == 4 || argc == 5)) {
            return diarize(argv[2], std::atof(argv[3]), argc == 5 ? Value(std::atof(argv[4])) : Value());
        }
        if (mode == "cluster" && argc == 6) {
            return cluster(argv[2], static_cast<std::size_t>(std::atol(argv[3])), argv[4], argv[5]);
        }
        std::cerr << "usage: bench_diarization diarize MODELS_DIR MINUTES | cluster ROWS_F32 DIM THRESHOLD OUT\n";
        return 2;
    });
}
