// Loaded ahead of the C library into a child process (LD_PRELOAD), this makes stat() give the file
// named VELTROSAN_STAT_FILE (in any folder) a size of VELTROSAN_STAT_SIZE bytes while it holds fewer:
// the file as a program meets it when another process cuts it or rewrites it in place right after
// the program took its size.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

void give_size(const char* path, struct stat* status) {
    const char* name = std::getenv("VELTROSAN_STAT_FILE");
    const char* size = std::getenv("VELTROSAN_STAT_SIZE");
    if (name == nullptr || size == nullptr || !S_ISREG(status->st_mode)) return;
    const char* slash = std::strrchr(path, '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0) status->st_size = std::atoll(size);
}

}  // namespace

extern "C" int stat(const char* path, struct stat* status) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    static const auto real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
    const int result = real(path, status);
    if (result == 0) give_size(path, status);
    return result;
}
