/*
 * Tests how the pipeline picks a transcription device and model settings, reads free GPU memory
 * and loads the speech model, all driven through injected machine queries, GPU libraries and model
 * loaders. `choose` runs `choosedevice` on a config and a `DeviceQueries` set and returns both the
 * printed lines and the returned choice. The device rows cover the GPU and CPU defaults and how a
 * written `cpu_threads` is treated on each device. The memory rows check truncation to whole
 * gibibytes and the init, handle, memory, shutdown call order, both in process through
 * `FakeGpuLibrary` and in a child process that loads a library by soname. The speech rows check
 * how `loadspeechmodel` splits `model_size` off from the other options.
 */
#include "pipeline/device.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "callconfig_helpers.hpp"
#include "console/printplus.hpp"
#include "speech/whisper_model.hpp"
#include "support/failexit.hpp"
#include "support/process.hpp"

namespace veltrosan::pipeline {
namespace {

using testing::CaptureStdout;
using testing::cpu_machine;
using testing::failure_of;
using testing::gpu_machine;
using testing::LoaderCall;
using testing::recording_loader;

// Bytes in one gibibyte. Byte counts at and just below whole gibibytes test truncation, so 8 *
// kGiB - 1 reads as 7.
constexpr std::uint64_t kGiB = 1073741824;

// Nests a group under WHISPER_MODEL, the key whose members the error texts name as
// WHISPER_MODEL.cpu_threads and WHISPER_MODEL.model_size.
Value config_with(Value whisper_model) { return Value::map({{"WHISPER_MODEL", std::move(whisper_model)}}); }

// Holds what `choosedevice` printed together with what it returned, so each row can check both.
struct Choice {
    std::string printed;
    WhisperModelChoice choice;
};

// The print level is set before capture begins, so the compared text is produced at a known level
// whatever an earlier test set. The capture is read only after `choosedevice` returns.
Choice choose(const Value& config, const DeviceQueries& machine) {
    printplus(2);
    CaptureStdout out;
    WhisperModelChoice choice = choosedevice(config, machine);
    return {out.text(), choice};
}

// ---- device and defaults --------------------------------------------------------------------------

TEST(DeviceChoice, FreeGpuMemoryPicksSizeAndPrecision) {
    // Free GiB maps to a group. 0 to 4 gives medium at int8_float16, 5 and 6 give medium at
    // float16, and 7 or more gives large-v3-turbo at float16.
    const struct {
        std::int64_t vram;
        const char* group;
    } cases[] = {
        {0, "{'device': 'cuda', 'model_size': 'medium', 'compute_type': 'int8_float16'}"},
        {4, "{'device': 'cuda', 'model_size': 'medium', 'compute_type': 'int8_float16'}"},
        {5, "{'device': 'cuda', 'model_size': 'medium', 'compute_type': 'float16'}"},
        {6, "{'device': 'cuda', 'model_size': 'medium', 'compute_type': 'float16'}"},
        {7, "{'device': 'cuda', 'model_size': 'large-v3-turbo', 'compute_type': 'float16'}"},
        {8, "{'device': 'cuda', 'model_size': 'large-v3-turbo', 'compute_type': 'float16'}"},
    };
    // An empty config leaves every key to the defaults, and the check flag stays set for each row.
    for (const auto& c : cases) {
        const Choice r = choose(Value::map(), gpu_machine(c.vram));
        EXPECT_EQ(r.printed, "    Device CUDA\n") << c.vram;
        EXPECT_TRUE(r.choice.check);
        EXPECT_EQ(r.choice.whispermodelconfig.repr(), c.group) << c.vram;
    }
}

TEST(DeviceChoice, WithoutAUsableGpuTheCpuRunsASmallModel) {
    int count_asked = 0;
    int memory_asked = 0;
    // Builds queries where "types" or "count" makes that query throw. Free memory is fixed at 8
    // GiB so that any call to it would show in `memory_asked`.
    auto machine = [&](std::vector<std::string> types, int devices, const char* throwing) {
        DeviceQueries q;
        q.supported_compute_types = [types, throwing](const std::string& device) {
            EXPECT_EQ(device, "cuda");
            if (std::string(throwing) == "types") throw std::runtime_error("no engine");
            return types;
        };
        // Counts calls so each row can show whether the device count was asked at all.
        q.cuda_device_count = [devices, throwing, &count_asked] {
            ++count_asked;
            if (std::string(throwing) == "count") throw std::runtime_error("no driver");
            return devices;
        };
        q.free_vram_gib = [&memory_asked]() -> std::int64_t { return ++memory_asked, 8; };
        q.cpu_count = [] { return std::int64_t{8}; };
        return q;
    };
    const struct {
        const char* name;
        DeviceQueries queries;
        // Zero where the compute types are empty or throw, which shows that the device count is
        // asked only after CUDA types are found.
        int count_asked;
    } cases[] = {
        {"no CUDA compute types", machine({}, 1, ""), 0},
        {"no CUDA device", machine({"float16"}, 0, ""), 1},
        {"compute types query throws", machine({"float16"}, 1, "types"), 0},
        {"device count query throws", machine({"float16"}, 1, "count"), 1},
    };
    for (const auto& c : cases) {
        // The lambdas capture the counter by reference, so it is cleared before each row.
        count_asked = 0;
        const Choice r = choose(Value::map(), c.queries);
        EXPECT_EQ(r.printed, "    Device CPU\n    CPU Threads: 4.0 of 8\n") << c.name;
        EXPECT_EQ(r.choice.whispermodelconfig.repr(),
                  "{'device': 'cpu', 'model_size': 'small', 'compute_type': 'int8', 'cpu_threads': 4.0}")
            << c.name;
        EXPECT_EQ(count_asked, c.count_asked) << c.name;
    }
    // Across all four CPU fallbacks the free memory is never read.
    EXPECT_EQ(memory_asked, 0);
}

TEST(DeviceChoice, TheCpuDefaultIsHalfTheProcessorsAndAtLeastOne) {
    const struct {
        std::int64_t cpus;
        const char* threads;
    } cases[] = {{1, "1.0"}, {2, "1.0"}, {3, "1.0"}, {4, "2.0"}, {5, "2.0"}, {8, "4.0"}, {64, "32.0"}};
    for (const auto& c : cases) {
        const Choice r = choose(Value::map(), cpu_machine(c.cpus));
        EXPECT_EQ(r.choice.whispermodelconfig.at("cpu_threads").repr(), c.threads) << c.cpus;
    }
}

TEST(DeviceChoice, DefaultsFollowTheDeviceFoundNotTheUsersDevice) {
    // A user device of cpu on an 8 GiB GPU keeps "cpu" in the group, but the size and precision
    // come from the GPU found and the printed line says CUDA.
    const Choice r = choose(config_with(Value::map({{"device", "cpu"}})), gpu_machine(8));
    EXPECT_EQ(r.printed, "    Device CUDA\n");
    EXPECT_EQ(r.choice.whispermodelconfig.repr(),
              "{'device': 'cpu', 'model_size': 'large-v3-turbo', 'compute_type': 'float16'}");
}

TEST(DeviceChoice, ATrueResetTakesTheGroupAsWrittenWithoutTheThreadRule) {
    // With RESET true the RESET key is dropped, no defaults are added, the check flag is cleared,
    // and 0.5 is kept rather than read as a share. The printed output is only the device line.
    const Choice r = choose(
        config_with(Value::map({{"RESET", true}, {"device", "cpu"}, {"cpu_threads", 0.5}})), cpu_machine(8));
    EXPECT_FALSE(r.choice.check);
    EXPECT_EQ(r.printed, "    Device CPU\n");
    EXPECT_EQ(r.choice.whispermodelconfig.repr(), "{'device': 'cpu', 'cpu_threads': 0.5}");
}

// ---- the thread-count rule ------------------------------------------------------------------------

TEST(ThreadRule, SharesCapsAndWholeCountsOnEightProcessors) {
    const struct {
        const char* name;
        Value given;  // null: not written
        // On 8 processors, a value between 0 and 1 is a share rounded down to a whole count (0.5
        // gives 4, 0.1 gives 0.8 and so 0). Above 8 the value is capped at 8, and an in-range
        // count becomes a float (2 gives 2.0). Text is read as a number.
        const char* stored;
    } cases[] = {
        {"default", Value(), "4.0"}, {"half", 0.5, "4"}, {"a tenth", 0.1, "0"}, {"too many", 16, "8"},
        {"two", 2, "2.0"},           {"zero", 0, "0.0"}, {"eight", 8, "8.0"},   {"share as text", "0.5", "4"},
        {"just above", 8.5, "8"},
    };
    for (const auto& c : cases) {
        // Omitting the key lets the default of half the processors apply.
        const Value group = c.given.is_null() ? Value::map() : Value::map({{"cpu_threads", c.given}});
        const Choice r = choose(config_with(group), cpu_machine(8));
        EXPECT_EQ(r.choice.whispermodelconfig.at("cpu_threads").repr(), c.stored) << c.name;
        // The printed count is the stored value exactly, whole or float.
        EXPECT_EQ(r.printed, std::string("    Device CPU\n    CPU Threads: ") + c.stored + " of 8\n")
            << c.name;
    }
}

TEST(ThreadRule, OnTheGpuOnlyAThreadCountTheUserWroteIsTouched) {
    const struct {
        const char* name;
        Value given;
        // Unlike on the CPU, a whole count keeps its integer form and text stays text, while
        // shares and caps still become counts on 8 processors.
        const char* stored;  // null: no key, no line
    } cases[] = {
        {"not written", Value(), nullptr},
        {"share", 0.25, "2"},
        {"whole count stays as written", 2, "2"},
        {"text stays as written", "3", "'3'"},
        {"too many", 20.0, "8"},
    };
    for (const auto& c : cases) {
        const Value group = c.given.is_null() ? Value::map() : Value::map({{"cpu_threads", c.given}});
        const Choice r = choose(config_with(group), gpu_machine(8));
        if (c.stored == nullptr) {
            EXPECT_FALSE(r.choice.whispermodelconfig.contains("cpu_threads")) << c.name;
            EXPECT_EQ(r.printed, "    Device CUDA\n") << c.name;
            continue;
        }
        const Value& stored = r.choice.whispermodelconfig.at("cpu_threads");
        EXPECT_EQ(stored.repr(), c.stored) << c.name;
        // `str()` rather than `repr()` here, so text such as '3' prints without quotes.
        EXPECT_EQ(r.printed, "    Device CUDA\n    CPU Threads: " + stored.str() + " of 8\n") << c.name;
    }
}

TEST(ThreadRule, ANegativeOrNonNumericCountEndsTheRunWithCode7) {
    const struct {
        const char* name;
        Value given;
        DeviceQueries machine;
    } cases[] = {
        {"negative on the cpu", -1, cpu_machine(8)},
        {"text on the cpu", "many", cpu_machine(8)},
        {"negative on the gpu", -1, gpu_machine(8)},
        {"list on the gpu", Value::list({1}), gpu_machine(8)},
    };
    // A negative number, unreadable text and a list each fail the same way on either device.
    for (const auto& c : cases) {
        const auto failure = failure_of([&] {
            choosedevice(config_with(Value::map({{"cpu_threads", c.given}})), c.machine);
        });
        ASSERT_TRUE(failure.has_value()) << c.name;
        EXPECT_EQ(failure->code, 7) << c.name;
        EXPECT_EQ(failure->detail, "Error, value WHISPER_MODEL.cpu_threads must be a Positive Float")
            << c.name;
    }
}

// ---- free GPU memory ------------------------------------------------------------------------------

// Records the calls and fails the one named.
class FakeGpuLibrary final : public GpuManagementLibrary {
public:
    // `failing` is a prefix of the step names to fail, so "handle" matches "handle(0)". An empty
    // prefix fails nothing.
    FakeGpuLibrary(std::uint64_t free, std::string failing = "")
        : free_(free), failing_(std::move(failing)) {}
    bool init() override { return step("init"); }
    // Hands out the address of `free_` as the device handle, so `free_memory` can check that it
    // got back the handle it gave.
    bool device_handle_by_index(unsigned index, void*& device) override {
        device = &free_;
        return step("handle(" + std::to_string(index) + ")");
    }
    bool free_memory(void* device, std::uint64_t& free_bytes) override {
        if (device != &free_) return step("memory of an unknown device");
        free_bytes = free_;
        return step("memory");
    }
    bool shutdown() override { return step("shutdown"); }
    // Space-separated step names in call order, including steps that failed.
    std::string calls;

private:
    bool step(const std::string& name) {
        calls += (calls.empty() ? "" : " ") + name;
        // Returns false only when `failing_` is non-empty and the name starts with it.
        return name.rfind(failing_, 0) != 0 || failing_.empty();
    }
    std::uint64_t free_;
    std::string failing_;
};

TEST(FreeGpuMemory, WholeGibibytesTruncatedAndZeroOnAnyFailure) {
    const struct {
        std::uint64_t free;
        const char* failing;
        std::int64_t gib;
        const char* calls;
    } cases[] = {
        {8 * kGiB, "", 8, "init handle(0) memory shutdown"},
        {8 * kGiB - 1, "", 7, "init handle(0) memory shutdown"},
        {6 * kGiB + 9 * kGiB / 10, "", 6, "init handle(0) memory shutdown"},
        {kGiB - 1, "", 0, "init handle(0) memory shutdown"},
        {0, "", 0, "init handle(0) memory shutdown"},
        {8 * kGiB, "init", 0, "init"},
        // Once started, the library is always shut down again.
        {8 * kGiB, "handle", 0, "init handle(0) shutdown"},
        {8 * kGiB, "memory", 0, "init handle(0) memory shutdown"},
        {8 * kGiB, "shutdown", 0, "init handle(0) memory shutdown"},
    };
    for (const auto& c : cases) {
        FakeGpuLibrary nvml(c.free, c.failing);
        EXPECT_EQ(obter_vram_disponivel_mb(nvml), c.gib) << c.free << " " << c.failing;
        EXPECT_EQ(nvml.calls, c.calls) << c.free << " " << c.failing;
    }
}

TEST(FreeGpuMemory, NoManagementLibraryMeansNoFreeMemory) {
    // If the system library loads, the real query could report memory, so the test is skipped. The
    // probe handle is closed at once.
    if (void* lib = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL)) {
        ::dlclose(lib);
        GTEST_SKIP() << "this machine has the NVIDIA management library";
    }
    // The overload without a library argument loads the system library itself.
    EXPECT_EQ(obter_vram_disponivel_mb(), 0);
}

// The real query over a stand-in library found by its soname, in a child process whose library path
// leads to it.
TEST(FreeGpuMemory, TheSystemLibraryIsCalledInOrderAndShutDown) {
    // Each row passes the free bytes and the failing function name to the loaded library through
    // the environment. 8589934592 is 8 * kGiB, which prints 8, and one byte less prints 7.
    const struct {
        const char* free;
        const char* failing;
        const char* printed;
        const char* calls;
    } cases[] = {
        {"8589934592", "", "8\n",
         "nvmlInit_v2\nnvmlDeviceGetHandleByIndex_v2 0\nnvmlDeviceGetMemoryInfo\nnvmlShutdown\n"},
        {"8589934591", "", "7\n",
         "nvmlInit_v2\nnvmlDeviceGetHandleByIndex_v2 0\nnvmlDeviceGetMemoryInfo\nnvmlShutdown\n"},
        {"8589934592", "nvmlInit_v2", "0\n", "nvmlInit_v2\n"},
        {"8589934592", "nvmlDeviceGetHandleByIndex_v2", "0\n",
         "nvmlInit_v2\nnvmlDeviceGetHandleByIndex_v2 0\nnvmlShutdown\n"},
        {"8589934592", "nvmlDeviceGetMemoryInfo", "0\n",
         "nvmlInit_v2\nnvmlDeviceGetHandleByIndex_v2 0\nnvmlDeviceGetMemoryInfo\nnvmlShutdown\n"},
    };
    for (const auto& c : cases) {
        testing::ProcessOptions opt;
        // The search path has to be in the child's environment before it starts, because the
        // dynamic loader reads it at process start.
        opt.env = {std::string("LD_LIBRARY_PATH=") + VELTROSAN_FAKE_NVML_DIR,
                   std::string("FAKE_NVML_FREE=") + c.free, std::string("FAKE_NVML_FAIL=") + c.failing};
        // The driver's "vram" mode prints the result on stdout, and the loaded library logs each
        // call on stderr.
        const auto r = testing::run_process({testing::driver_path("callconfig_driver"), "vram"}, opt);
        // Exit status is 0 even when a call fails, because failure shows only as a printed 0.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.printed) << c.failing;
        EXPECT_EQ(r.err, c.calls) << c.failing;
    }
}

// ---- the speech model -----------------------------------------------------------------------------

TEST(SpeechModelLoad, TheSizeLeavesTheCopyAndTheRestBecomesNamedOptions) {
    // `model_size` is removed from the copy and passed as the size, and the remaining keys become
    // the options. A missing size becomes "small", and the number 3 is passed as "3".
    const struct {
        const char* name;
        Value copy;
        const char* size;
        const char* options;
    } cases[] = {
        {"size given", Value::map({{"device", "cpu"}, {"model_size", "medium"}, {"compute_type", "int8"}}),
         "medium", "{'device': 'cpu', 'compute_type': 'int8'}"},
        {"no size", Value::map({{"device", "cpu"}}), "small", "{'device': 'cpu'}"},
        {"number as size", Value::map({{"model_size", 3}, {"cpu_threads", 2.0}}), "3",
         "{'cpu_threads': 2.0}"},
        {"empty", Value::map(), "small", "{}"},
    };
    for (const auto& c : cases) {
        std::vector<LoaderCall> calls;
        printplus(2);
        CaptureStdout out;
        // The recording loader stores each call, and the load must still return a model.
        EXPECT_NE(loadspeechmodel(c.copy, recording_loader(calls)), nullptr);
        EXPECT_EQ(out.text(), "Loading Transcription Model..\n..Done\n") << c.name;
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].size, c.size) << c.name;
        EXPECT_EQ(calls[0].options, c.options) << c.name;
    }
}

// A null size fails with code 7 before the loader is called.
TEST(SpeechModelLoad, ANullSizeEndsTheRunWithCode7) {
    std::vector<LoaderCall> calls;
    const auto failure = failure_of([&] {
        loadspeechmodel(Value::map({{"model_size", Value()}}), recording_loader(calls));
    });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, 7);
    EXPECT_EQ(failure->detail, "Error, value WHISPER_MODEL.model_size must be a String");
    EXPECT_TRUE(calls.empty());
}

TEST(SpeechModelLoad, TheFrontEndRefusesWhatItDoesNotKnowAndNeverLeavesTheMachine) {
    // Lowers printing for these loads, which use the loader that takes only the options.
    printplus(0);
    const struct {
        const char* name;
        Value options;
    } cases[] = {
        {"unknown option", Value::map({{"device", "cpu"}, {"hub_url", "x"}})},
        {"remote models folder",
         Value::map({{"device", "cpu"}, {"download_root", "https://models.invalid/whisper"}})},
        {"unknown size", Value::map({{"model_size", "gigantic"}, {"device", "cpu"}})},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(loadspeechmodel(c.options), std::exception) << c.name;
    }
}

}  // namespace
}  // namespace veltrosan::pipeline
