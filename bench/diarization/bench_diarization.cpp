// Diarization benchmarks, one measurement per process so that the peak memory is that job's own.
// Usage: bench_diarization diarize MODELS_DIR MINUTES
//            diarizes MINUTES of generated two-speaker audio with the models under MODELS_DIR
//        bench_diarization cluster ROWS_F32 DIM THRESHOLD LABELS_OUT
//            clusters the float32 rows of ROWS_F32 and writes one label per line
// Both print "seconds=<wall time of the measured step> peak_mb=<peak resident memory>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "console/error.hpp"
#include "console/printplus.hpp"
#include "diarization/brenvoll_onnx.hpp"
#include "diarization/clustering.hpp"

using namespace veltrosan;

namespace {

double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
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

int diarize(const std::string& dir, double minutes) {
    const auto wave = conversation(minutes);
    const Value config = Value::map(
        {{"DIARIZATION_ONNX", Value::map({{"directory", dir}, {"providers", Value::list({"CPUExecutionProvider"})}})}});
    const Value group = diarization::getmodeldiarization_onnx(config);
    const auto start = std::chrono::steady_clock::now();
    const auto result = diarization::diarization_onnx(wave, group);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("minutes=%g turns=%zu speakers=%zu seconds=%.3f peak_mb=%.1f\n", minutes,
                result.cronologia_final.size(), result.banco_perfis_voz.size(), took.count(), peak_mb());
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
    const auto start = std::chrono::steady_clock::now();
    const auto labels = diarization::agglomerative_cluster(rows, dim, options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::ofstream f(out);
    for (int l : labels) f << l << '\n';
    std::printf("seconds=%.3f peak_mb=%.1f\n", took.count(), peak_mb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return run_guarded("bench_diarization", [&]() -> int {
        printplus(1);
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "diarize" && argc == 4) return diarize(argv[2], std::atof(argv[3]));
        if (mode == "cluster" && argc == 6) {
            return cluster(argv[2], static_cast<std::size_t>(std::atol(argv[3])), argv[4], argv[5]);
        }
        std::cerr << "usage: bench_diarization diarize MODELS_DIR MINUTES | cluster ROWS_F32 DIM THRESHOLD OUT\n";
        return 2;
    });
}
