// Loads one audio file as a call does, in an address space that may grow by MIB mebibytes only, so
// that a test can watch a file too long for the memory end the whole process.
// Usage: audio_driver PATH MIB
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "console/error.hpp"
#include "console/printplus.hpp"
#include "pipeline/audio_stages.hpp"

using namespace veltrosan;

namespace {

// Lets this process's address space grow by `bytes` at most from its present size.
bool limit_address_space_growth(rlim_t bytes) {
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t kib = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) kib = std::stoul(line.substr(7));
    }
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kib * 1024 + bytes);
    return kib != 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !limit_address_space_growth(std::stoul(argv[2]) << 20)) return 2;
    return run_guarded("audio_driver", [&] {
        printplus(0);
        pipeline::loadaudio(argv[1]);
        return 0;
    });
}
