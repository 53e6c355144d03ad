// Device and speech-model choice for one call: the CPU or the GPU from the speech engine's
// capability queries, model size and precision from the free GPU memory, the WHISPER_MODEL group with
// its thread-count rule, and the loading of the speech model from that group's option copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "speech/speech_model.hpp"

namespace veltrosan::pipeline {

// The four calls of the NVIDIA management library that the free-memory query makes. Each returns
// true on success.
class GpuManagementLibrary {
public:
    virtual ~GpuManagementLibrary() = default;
    virtual bool init() = 0;
    virtual bool device_handle_by_index(unsigned index, void*& device) = 0;
    virtual bool free_memory(void* device, std::uint64_t& free_bytes) = 0;
    virtual bool shutdown() = 0;
};

// Free memory of GPU 0 in whole gibibytes (not megabytes, whatever the name says), truncated. Any
// failing call gives 0 and the calls after it are skipped, except that the library is always shut
// down once its initialisation succeeded.
std::int64_t obter_vram_disponivel_mb(GpuManagementLibrary& nvml);
// The same over the system's libnvidia-ml.so.1, looked up by its soname only; 0 when it cannot be
// loaded or lacks one of the calls.
std::int64_t obter_vram_disponivel_mb();

// What the device choice asks of the machine. A default-constructed value asks the real speech
// engine, the management library and the operating system; tests replace members with fakes.
struct DeviceQueries {
    std::function<std::vector<std::string>(const std::string& device)> supported_compute_types;
    std::function<int()> cuda_device_count;
    std::function<std::int64_t()> free_vram_gib;
    std::function<std::int64_t()> cpu_count;

    DeviceQueries();
};

// The number of processors this process may run on (its affinity mask, as taskset or a cpuset
// leaves it), at least 1.
std::int64_t usable_processor_count();

// The outcome of the device choice: the validated WHISPER_MODEL group, and whether validation ran
// (false when a true RESET handed the group back as written).
struct WhisperModelChoice {
    bool check = false;
    Value whispermodelconfig;
};

// Chooses "cuda" when the engine lists compute types for CUDA and sees a CUDA device (a query that
// throws means the CPU), prints "Device CUDA" or "Device CPU", validates the WHISPER_MODEL group of
// `config` against the defaults of that device and applies the thread-count rule with its
// "CPU Threads: <n> of <cpus>" line. A bad value ends the run with code 7.
WhisperModelChoice choosedevice(const Value& config, const DeviceQueries& queries = {});

using ModelLoader =
    std::function<std::unique_ptr<speech::SpeechModel>(const std::string& size, const Value& options)>;

// Loads the speech model between "Loading Transcription Model.." and "..Done": removes `model_size`
// from the option copy `whispermodelconfig2` (default "small"; null ends the run with code 7) and hands
// every remaining entry to the loader as a named option, in the copy's order. The loader's own
// failures pass through and end the run as an unexpected failure.
std::unique_ptr<speech::SpeechModel> loadspeechmodel(const Value& whispermodelconfig2,
                                                     const ModelLoader& loader);
// The same with the Whisper front end's loader.
std::unique_ptr<speech::SpeechModel> loadspeechmodel(const Value& whispermodelconfig2);

}  // namespace veltrosan::pipeline
