/*
 * Picks the speech model's device and defaults and loads the model. choosedevice asks the
 * DeviceQueries whether CUDA has compute types and devices, reads free GPU memory through the
 * management library opened at run time, builds the WHISPER_MODEL schema from those answers,
 * validates the group and then adjusts cpu_threads. The default DeviceQueries wires in the real
 * probes, and a caller can pass its own. loadspeechmodel takes model_size out of the option copy
 * and hands the remaining options to the loader.
 */
#include "pipeline/device.hpp"

#include <dlfcn.h>

#include <memory>
#include <string>
#include <utility>

#include "config/aux.hpp"
#include "console/printplus.hpp"
#include "core/cpus.hpp"
#include "speech/whisper_model.hpp"

namespace veltrosan::pipeline {
namespace {

// Free bytes are divided by this and truncated, so 7.9 GiB free counts as 7.
constexpr std::uint64_t kGibibyte = 1073741824;

// ---- the management library, opened by its soname ----------------------------------------------

// The library's C interface as far as the memory query uses it: every call returns 0 on success.
struct NvmlMemory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
using NvmlInitFn = int (*)();
using NvmlHandleFn = int (*)(unsigned int, void**);
using NvmlMemoryFn = int (*)(void*, NvmlMemory*);
using NvmlShutdownFn = int (*)();

struct LibraryCloser {
    void operator()(void* lib) const { ::dlclose(lib); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

class NvmlLibrary final : public GpuManagementLibrary {
public:
    // Null when the library or one of its calls is missing.
    static std::unique_ptr<NvmlLibrary> open() {
        // A machine without the driver library gets null here, so the memory query reports 0.
        LibraryHandle lib(::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL));
        if (!lib) return nullptr;
        auto out = std::unique_ptr<NvmlLibrary>(new NvmlLibrary);
        out->init_ = reinterpret_cast<NvmlInitFn>(::dlsym(lib.get(), "nvmlInit_v2"));
        out->handle_ = reinterpret_cast<NvmlHandleFn>(::dlsym(lib.get(), "nvmlDeviceGetHandleByIndex_v2"));
        out->memory_ = reinterpret_cast<NvmlMemoryFn>(::dlsym(lib.get(), "nvmlDeviceGetMemoryInfo"));
        out->shutdown_ = reinterpret_cast<NvmlShutdownFn>(::dlsym(lib.get(), "nvmlShutdown"));
        // The handle is still owned by `lib` at this point, so returning null also closes the
        // library.
        if (!out->init_ || !out->handle_ || !out->memory_ || !out->shutdown_) return nullptr;
        // The handle moves in only after all four symbols resolve, so the function pointers stay
        // valid for the object's whole life.
        out->lib_ = std::move(lib);
        return out;
    }

    bool init() override { return init_() == 0; }
    bool device_handle_by_index(unsigned index, void*& device) override {
        return handle_(index, &device) == 0;
    }
    bool free_memory(void* device, std::uint64_t& free_bytes) override {
        NvmlMemory memory{};
        // NvmlMemory must lay out total, free and used in the library's order, or `free` reads the
        // wrong field.
        if (memory_(device, &memory) != 0) return false;
        free_bytes = memory.free;
        return true;
    }
    bool shutdown() override { return shutdown_() == 0; }

private:
    NvmlLibrary() = default;
    LibraryHandle lib_;
    NvmlInitFn init_ = nullptr;
    NvmlHandleFn handle_ = nullptr;
    NvmlMemoryFn memory_ = nullptr;
    NvmlShutdownFn shutdown_ = nullptr;
};

// ---- the WHISPER_MODEL schema ---------------------------------------------------------------------

Value typed(const char* typer, Value def) {
    return Value::map({{"typer", typer}, {"default", std::move(def)}, {"optional", false}});
}

// Built anew on every call: validation consumes the mode entry.
Value whispermodeldefault(bool cuda, std::int64_t vram, std::int64_t cpucount) {
    // Free memory picks the CUDA defaults: 7 GiB gives large-v3-turbo with float16, 6 gives medium
    // with float16, and 4 gives medium with int8_float16.
    if (cuda) {
        return Value::map({
            {"instruction31", "total"},
            {"device", typed("str", "cuda")},
            {"model_size", typed("str", vram > 6 ? "large-v3-turbo" : "medium")},
            {"compute_type", typed("str", vram > 4 ? "float16" : "int8_float16")},
        });
    }
    return Value::map({
        {"instruction31", "total"},
        {"device", typed("str", "cpu")},
        {"model_size", typed("str", "small")},
        {"compute_type", typed("str", "int8")},
        {"cpu_threads", typed("floatpos", cpucount > 1 ? cpucount / 2 : 1)},
    });
}

bool cuda_usable(const DeviceQueries& queries) {
    try {
        // The device count is asked only when "cuda" lists compute types, because && stops at the
        // first false.
        return !queries.supported_compute_types("cuda").empty() && queries.cuda_device_count() > 0;
    } catch (...) {
        return false;  // an engine that cannot answer has no usable GPU
    }
}

// A share below 1 is a share of the processors; more threads than processors are capped.
void apply_thread_rule(const Value& group, std::int64_t cpucount) {
    const Value* given = group.find("cpu_threads");
    // An absent or null cpu_threads leaves the group untouched and prints no thread line.
    if (given == nullptr || given->is_null()) return;
    const double t = config::checkvar(*given, "floatpos", "WHISPER_MODEL.cpu_threads").as_float();
    // With 8 processors, 0.5 becomes 4 and 12 becomes 8. A value from 1 to 8 keeps the entry as
    // the user wrote it, since the checked number is used only for the comparison.
    if (t > 0 && t < 1) {
        group.as_map().set("cpu_threads",
                           Value(static_cast<std::int64_t>(t * static_cast<double>(cpucount))));
    } else if (t >= 1 && t > static_cast<double>(cpucount)) {
        group.as_map().set("cpu_threads", Value(cpucount));
    }
    printft({Value("CPU Threads: " + group.at("cpu_threads").str() + " of " + std::to_string(cpucount))},
            {.ident = 1, .level = 2});
}

}  // namespace

// Returns whole gibibytes free on device 0, or 0 when the start, the handle, the memory query or
// the shutdown fails.
std::int64_t obter_vram_disponivel_mb(GpuManagementLibrary& nvml) {
    if (!nvml.init()) return 0;
    void* device = nullptr;
    std::uint64_t free_bytes = 0;
    const bool measured = nvml.device_handle_by_index(0, device) && nvml.free_memory(device, free_bytes);
    // Shut down whatever happened after a successful start, so no library state outlives the query.
    const bool closed = nvml.shutdown();
    // A failed shutdown throws away even a successful measurement.
    if (!measured || !closed) return 0;
    return static_cast<std::int64_t>(free_bytes / kGibibyte);
}

std::int64_t obter_vram_disponivel_mb() {
    const std::unique_ptr<NvmlLibrary> nvml = NvmlLibrary::open();
    return nvml ? obter_vram_disponivel_mb(*nvml) : 0;
}

std::int64_t usable_processor_count() { return static_cast<std::int64_t>(allowed_cpus()); }

DeviceQueries::DeviceQueries()
    : supported_compute_types(speech::get_supported_compute_types),
      cuda_device_count(speech::get_cuda_device_count),
      free_vram_gib([] { return obter_vram_disponivel_mb(); }),
      cpu_count(usable_processor_count) {}

// Free memory is read only when CUDA is usable, so on CPU vram stays 0. The device line prints
// before validation, and the thread rule runs only when the group validated.
WhisperModelChoice choosedevice(const Value& config, const DeviceQueries& queries) {
    const std::int64_t cpucount = queries.cpu_count();
    const bool cuda = cuda_usable(queries);
    std::int64_t vram = 0;
    if (cuda) vram = queries.free_vram_gib();
    const Value schema = whispermodeldefault(cuda, vram, cpucount);
    printft({Value(cuda ? "Device CUDA" : "Device CPU")}, {.ident = 1, .level = 2});

    auto [check, group] = config::checkconfig2(config, "WHISPER_MODEL", schema);
    if (check) apply_thread_rule(group, cpucount);
    return {check, group};
}

std::unique_ptr<speech::SpeechModel> loadspeechmodel(const Value& whispermodelconfig2,
                                                     const ModelLoader& loader) {
    printft({Value("Loading Transcription Model..")}, {.ident = 0, .level = 2});
    // model_size defaults to "small" when the copy lacks it. It is erased from the copy so the
    // loader receives only the remaining options.
    Value size("small");
    if (const Value* given = whispermodelconfig2.find("model_size")) {
        size = *given;
        whispermodelconfig2.as_map().erase("model_size");
    }
    const std::string modelsize = config::checkvar(size, "str", "WHISPER_MODEL.model_size").as_text();
    std::unique_ptr<speech::SpeechModel> whisper = loader(modelsize, whispermodelconfig2);
    printft({Value("..Done")}, {.ident = 0, .level = 2});
    return whisper;
}

// Uses the real speech-model loader. The overload above takes any ModelLoader.
std::unique_ptr<speech::SpeechModel> loadspeechmodel(const Value& whispermodelconfig2) {
    return loadspeechmodel(whispermodelconfig2, speech::load_whisper_model);
}

}  // namespace veltrosan::pipeline
