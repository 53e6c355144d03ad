#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fifo_writer.hpp"
#include "support/process.hpp"

namespace veltrosan::files {
namespace {

using testing::FifoWriter;
using testing::TempDir;

constexpr std::size_t kLimit = 1000;

std::string describe(const FileRead& r) {
    switch (r.status) {
        case FileRead::Status::Read:
            return "read " + std::to_string(r.bytes.size()) + " bytes";
        case FileRead::Status::Missing:
            return "missing";
        case FileRead::Status::Failed:
            return "failed: " + r.reason;
    }
    return "?";
}

// Only regular files are read, whole and up to the bound; a FIFO without a writer and an endless
// device are refused at once, before a byte is read.
TEST(ReadRegularFile, ReadsRegularFilesOnlyAndWithinTheBound) {
    TempDir dir;
    dir.write("file", "key text\n");
    dir.write("empty", "");
    dir.write("at_limit", std::string(kLimit, 'x'));
    dir.write("over_limit", std::string(kLimit + 1, 'x'));
    ASSERT_EQ(::symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    const FifoWriter fifo(dir.file("fifo"), "fed through the FIFO");

    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {dir.file("file"), "read 9 bytes"},
        {dir.file("link"), "read 9 bytes"},
        {dir.file("empty"), "read 0 bytes"},
        {dir.file("at_limit"), "read 1000 bytes"},
        {dir.file("over_limit"), "failed: larger than 1000 bytes"},
        {dir.file("missing"), "missing"},
        {dir.file("no/such/folder/file"), "missing"},
        {"", "missing"},
        {dir.file("file/below"), "failed: Not a directory"},
        {dir.file("folder"), "failed: Is a directory"},
        {dir.file("fifo"), "failed: not a regular file"},
        {dir.file("zero"), "failed: not a regular file"},
        {"/dev/null", "failed: not a regular file"},
    };
    for (const Case& c : cases) {
        const FileRead r = read_regular_file(c.path, kLimit);
        EXPECT_EQ(describe(r), c.expected) << c.path;
        if (r.status != FileRead::Status::Read) {
            EXPECT_EQ(r.bytes, "") << c.path;
        }
    }
    EXPECT_EQ(read_regular_file(dir.file("file"), kLimit).bytes, "key text\n");
}

// Files whose size says nothing of their length (the kernel's own, sized 0) are read to their end,
// and the bound holds for what is read, not for the size.
TEST(ReadRegularFile, BoundHoldsForWhatIsReadBeyondTheSize) {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    const FileRead whole = read_regular_file("/proc/self/status", std::size_t{1} << 20);
    ASSERT_EQ(whole.status, FileRead::Status::Read) << whole.reason;
    EXPECT_EQ(whole.bytes.rfind("Name:", 0), 0u);
    EXPECT_GT(whole.bytes.size(), 200u);
    EXPECT_EQ(describe(read_regular_file("/proc/self/status", 100)), "failed: larger than 100 bytes");
}

}  // namespace
}  // namespace veltrosan::files
