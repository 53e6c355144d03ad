// Test support: the threads of this process with the CPUs each may run on, and a scope that confines
// the calling thread (and the threads it starts) to some of its CPUs.
#pragma once

#include <sched.h>

#include <cstddef>
#include <string>
#include <vector>

namespace veltrosan::testing {

// The allowed-CPU list of every thread of this process as the kernel shows it ("0-3", "2,5").
std::vector<std::string> thread_cpu_lists();
// The same list for the calling thread.
std::string this_thread_cpu_list();

// Confines the calling thread to the first `count` CPUs of its mask while alive, then restores it.
class ConfineToCpus {
public:
    explicit ConfineToCpus(std::size_t count);
    ~ConfineToCpus();
    ConfineToCpus(const ConfineToCpus&) = delete;
    ConfineToCpus& operator=(const ConfineToCpus&) = delete;
    std::size_t count() const { return count_; }  // CPUs actually kept (fewer when the mask has fewer)

private:
    cpu_set_t saved_;
    std::size_t count_ = 0;
};

}  // namespace veltrosan::testing
