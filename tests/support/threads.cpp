/*
 * Reads the CPUs each thread of this process may run on from the kernel's per-thread status files,
 * and narrows the calling thread's affinity mask for a scope, restoring the saved mask afterwards.
 */
#include "support/threads.hpp"

#include <dirent.h>

#include <fstream>
#include <stdexcept>

namespace veltrosan::testing {

namespace {

std::string cpu_list_in(const std::string& status_path) {
    std::ifstream status(status_path);
    const std::string key = "Cpus_allowed_list:";
    for (std::string line; std::getline(status, line);) {
        // A line counts only when it starts with the key; the list is whatever follows the key
        // after spaces and tabs.
        if (line.rfind(key, 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size()));
    }
    throw std::runtime_error("no CPU list in " + status_path);
}

}  // namespace

std::vector<std::string> thread_cpu_lists() {
    std::vector<std::string> lists;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) throw std::runtime_error("cannot list the threads of this process");
    while (const dirent* entry = ::readdir(dir)) {
        // Skips the . and .. entries; every other entry is one thread.
        if (entry->d_name[0] != '.')
            lists.push_back(cpu_list_in(std::string("/proc/self/task/") + entry->d_name + "/status"));
    }
    ::closedir(dir);
    return lists;
}

std::string this_thread_cpu_list() { return cpu_list_in("/proc/thread-self/status"); }

ConfineToCpus::ConfineToCpus(std::size_t count) {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0)
        throw std::runtime_error("cannot read the CPU mask");
    cpu_set_t kept;
    CPU_ZERO(&kept);
    // Keeps the lowest-numbered allowed CPUs: with the mask {1, 3, 6} and count 2, kept is {1, 3},
    // and count_ ends below count when the mask runs out.
    for (int cpu = 0; cpu < CPU_SETSIZE && count_ < count; ++cpu) {
        if (CPU_ISSET(cpu, &saved_)) {
            CPU_SET(cpu, &kept);
            ++count_;
        }
    }
    if (sched_setaffinity(0, sizeof kept, &kept) != 0) throw std::runtime_error("cannot set the CPU mask");
}

// A failure to restore the mask is ignored.
ConfineToCpus::~ConfineToCpus() { sched_setaffinity(0, sizeof saved_, &saved_); }

}  // namespace veltrosan::testing
