// The set-up script's apt-get, run against a stand-in apt-get on the PATH that fails as apt does while
// another package manager run holds the package lists' lock: it is tried again until that run lets
// go, and only until the deadline; other failures end it at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/process.hpp"

using veltrosan::testing::ProcessResult;
using veltrosan::testing::run_process;
using veltrosan::testing::TempDir;

namespace {

const std::string kLockHeld =
    "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)";

// Runs apt_get_until with `deadline` (a bash expression over SECONDS) and `args`, against a stand-in
// apt-get that writes `failure` and fails its first `failures` runs, then succeeds. Each run's
// arguments are kept in the folder's file "runs", one line a run.
ProcessResult apt_get_until(const TempDir& dir, const std::string& deadline, int failures,
                            const std::string& failure, const std::string& args) {
    dir.write("apt-get",
              "#!/bin/bash\n"
              "echo \"$*\" >> '" +
                  dir.file("runs") +
                  "'\n"
                  "[ \"$(wc -l < '" +
                  dir.file("runs") + "')\" -gt " + std::to_string(failures) +
                  " ] && exit 0\n"
                  "echo '" +
                  failure +
                  "' >&2\n"
                  "exit 100\n");
    std::filesystem::permissions(dir.file("apt-get"), std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    return run_process({"/bin/bash", "-c",
                        "set -euo pipefail; sudo_cmd=(); apt_lock_poll=0; source '" VELTROSAN_SOURCE_DIR
                        "/scripts/apt_get.sh'; apt_get_until $((" +
                            deadline + ")) " + args},
                       {.cwd = "", .env = {"PATH=" + dir.path() + ":" + std::getenv("PATH")}});
}

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(AptGet, ALockAnotherRunHoldsIsWaitedForWithinTheDeadline) {
    const TempDir dir;
    const ProcessResult waited = apt_get_until(dir, "SECONDS + 300", 2, kLockHeld, "update -qq");
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(lines(dir.read("runs")), 3u);
    EXPECT_NE(dir.read("runs").find("-o DPkg::Lock::Timeout="), std::string::npos) << dir.read("runs");
    EXPECT_NE(dir.read("runs").find("update -qq"), std::string::npos) << dir.read("runs");
    EXPECT_EQ(waited.err, "setup: another package manager run holds a lock; waiting for it\n");
}

TEST(AptGet, APastDeadlineOrAnotherFailureEndsItAtOnceWithAptsWords) {
    for (const auto& [deadline, failure] :
         {std::pair{"SECONDS", kLockHeld},
          {"SECONDS + 300", std::string("E: Unable to locate package nope")}}) {
        const TempDir dir;
        const ProcessResult ended = apt_get_until(dir, deadline, 1000, failure, "install -y nope");
        EXPECT_EQ(ended.status, 100) << failure;
        EXPECT_EQ(lines(dir.read("runs")), 1u) << failure;
        EXPECT_EQ(ended.err, failure + "\n");
    }
}
