// Small program for tests that must watch a whole process: diarizes 12.5 s of silence with the models
// of the directory given, printing the number of turns.
// Usage: diarization_driver DIRECTORY
#include <string>
#include <vector>

#include "console/error.hpp"
#include "console/printplus.hpp"
#include "diarization/brenvoll_onnx.hpp"

using namespace veltrosan;

int main(int argc, char** argv) {
    return run_guarded("brenvoll", [&]() -> int {
        printplus(2);
        const Value config = Value::map({{"DIARIZATION_ONNX", Value::map({{"directory", argc > 1 ? argv[1] : ""},
                                                                          {"providers", Value::list()}})}});
        const Value group = diarization::getmodeldiarization_onnx(config);
        const std::vector<float> silence(200000, 0.0f);
        const auto result = diarization::diarization_onnx(silence, group);
        printvb({Value(static_cast<std::int64_t>(result.cronologia_final.size()))});
        return 0;
    });
}
