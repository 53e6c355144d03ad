// Test support: the processor time this thread spends in a piece of work. Tests that guard against
// quadratic behaviour measure it instead of wall time, which a busy machine stretches.
#pragma once

#include <ctime>
#include <utility>

namespace veltrosan::testing {

template <class Work>
double thread_cpu_seconds(Work&& work) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
}

// The processor time of the calling thread and of the whole process in a piece of work: where the
// two agree, no other thread did any of it.
struct CpuSeconds {
    double thread = 0.0;
    double process = 0.0;
};

template <class Work>
CpuSeconds thread_and_process_cpu_seconds(Work&& work) {
    timespec start{}, end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    const double thread = thread_cpu_seconds(std::forward<Work>(work));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    return {thread, static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9};
}

}  // namespace veltrosan::testing
