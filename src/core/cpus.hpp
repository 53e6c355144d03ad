// How much of the machine this process may use, and a way to spread work over it. Thread counts come
// from the process's CPU affinity mask (taskset, cpusets), not from the number of processors the
// machine has, so a run confined to some cores stays on them.
#pragma once

#include <cstddef>
#include <functional>

namespace veltrosan {

// Number of CPUs the calling thread may run on (its affinity mask), at least 1.
std::size_t allowed_cpus();

// Runs body(worker) for worker = 0 .. workers-1, worker 0 on the calling thread and the others on
// threads of their own, and returns when all have finished. The first exception a worker throws is
// rethrown here after every worker has ended.
void run_workers(std::size_t workers, const std::function<void(std::size_t worker)>& body);

}  // namespace veltrosan
