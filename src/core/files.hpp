// Whole-file reads of what a user names as a file (key files, configuration and definition files,
// result files): only regular files are read, and never more than a bound, so that a FIFO, a
// device such as /dev/zero or a runaway file can neither block the run nor fill the memory.
#pragma once

#include <cstddef>
#include <string>

namespace veltrosan::files {

struct FileRead {
    enum class Status { Read, Missing, Failed };
    Status status = Status::Failed;
    std::string bytes;   // the whole file when Read
    std::string reason;  // why not, when Failed ("Is a directory", "not a regular file", ...)
};

// Reads the regular file at `path` whole. Missing: nothing exists there (an empty path, a path
// through a directory that does not exist). Failed: anything else that keeps it from being read —
// no permission, a directory, a special file (refused before a byte is read, and the open never
// waits for a FIFO's writer), or more than `max_bytes` bytes. Bytes read before a failure are wiped.
FileRead read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace veltrosan::files
