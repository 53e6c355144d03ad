// Small program for the per-call configuration tests that need a process of their own.
// Usage: callconfig_driver vram      prints the free memory of GPU 0 in whole GiB, as the system's
//                                    NVIDIA management library reports it (found by its soname).
#include <string>

#include "console/error.hpp"
#include "console/printplus.hpp"
#include "pipeline/device.hpp"

using namespace veltrosan;

int main(int argc, char** argv) {
    return run_guarded("callconfig_driver", [&]() -> int {
        const std::string what = argc > 1 ? argv[1] : "";
        if (what != "vram" || argc != 2) return 64;
        console_write(std::to_string(pipeline::obter_vram_disponivel_mb()) + "\n");
        console_flush();
        return 0;
    });
}
