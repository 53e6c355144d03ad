// Restarts itself the way the program does, then prints GLIBC_TUNABLES and its arguments, one per
// line, so that a test sees what the restarted process was given.
#include <cstdio>
#include <cstdlib>

#include "cli/brenvoll.hpp"

int main(int argc, char** argv) {
    veltrosan::cli::restart_with_huge_pages(argv);
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::printf("%s\n", tunables == nullptr ? "(none)" : tunables);
    for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
}
