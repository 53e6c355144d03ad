// Test support: the processor time this thread spends in a piece of work. Tests that guard against
// quadratic behaviour measure it instead of wall time, which a busy machine stretches.
#pragma once

#include <ctime>

namespace veltrosan::testing {

template <class Work>
double thread_cpu_seconds(Work&& work) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
}

}  // namespace veltrosan::testing
