#include "core/files.hpp"

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace veltrosan::files {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes % kMiB == 0 && bytes > 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Key files come through here: what was read of one that then failed is not left in freed memory.
FileRead failed(std::string& bytes, std::string reason) {
    explicit_bzero(bytes.data(), bytes.size());
    FileRead out;
    out.reason = std::move(reason);
    return out;
}

}  // namespace

FileRead read_regular_file(const std::string& path, std::size_t max_bytes) {
    std::string bytes;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer before the type
    // check below could refuse it. It changes nothing for a regular file.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {FileRead::Status::Missing, {}, {}};
        return failed(bytes, std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(bytes, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return failed(bytes, std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return failed(bytes, "not a regular file");
    const std::string too_large = "larger than " + size_text(max_bytes);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return failed(bytes, too_large);
    // Read straight into the result, sized for the file and one byte more, so that a file that
    // grows while it is read is noticed; the bound holds for what is read, not only for the size.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    while (true) {
        if (used == bytes.size()) {
            if (used > max_bytes) return failed(bytes, too_large);
            bytes.resize(std::min(max_bytes, 2 * used) + 1);
        }
        const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(bytes, std::strerror(errno));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (used > max_bytes) return failed(bytes, too_large);
    bytes.resize(used);
    return {FileRead::Status::Read, std::move(bytes), {}};
}

}  // namespace veltrosan::files
