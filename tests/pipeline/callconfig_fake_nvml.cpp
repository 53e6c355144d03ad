// A stand-in for the NVIDIA management library, built as libnvidia-ml.so.1 so that a process whose
// library path leads here loads it by the soname. It writes each call's name to standard error,
// reports FAKE_NVML_FREE bytes free on GPU 0 and fails the call named by FAKE_NVML_FAIL.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Memory {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

int device_zero = 0;

int call(const char* name) {
    std::fprintf(stderr, "%s\n", name);
    const char* failing = std::getenv("FAKE_NVML_FAIL");
    return failing != nullptr && std::strcmp(failing, name) == 0 ? 999 : 0;
}

}  // namespace

extern "C" {

int nvmlInit_v2() { return call("nvmlInit_v2"); }

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
    std::fprintf(stderr, "nvmlDeviceGetHandleByIndex_v2 %u\n", index);
    const char* failing = std::getenv("FAKE_NVML_FAIL");
    if (failing != nullptr && std::strcmp(failing, "nvmlDeviceGetHandleByIndex_v2") == 0) return 999;
    *device = &device_zero;
    return 0;
}

int nvmlDeviceGetMemoryInfo(void* device, Memory* memory) {
    if (call("nvmlDeviceGetMemoryInfo") != 0 || device != &device_zero) return 999;
    const char* free = std::getenv("FAKE_NVML_FREE");
    memory->free = free != nullptr ? std::strtoull(free, nullptr, 10) : 0;
    memory->total = memory->free;
    memory->used = 0;
    return 0;
}

int nvmlShutdown() { return call("nvmlShutdown"); }
}
