/*
 * Sizes and runs parallel work. allowed_cpus counts the CPUs in the affinity mask, and run_workers
 * starts a fixed set of threads for one body and waits for all of them. JobQueue keeps long-lived
 * threads that take type-erased jobs from a shared deque under one mutex, woken by a condition
 * variable.
 */
#include "core/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace veltrosan {

std::size_t allowed_cpus() {
    // The mask is read with growing buffers, for machines with more CPUs than a default set holds.
    for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 4) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int got = sched_getaffinity(0, bytes, set);
        // errno is saved before CPU_FREE, which could change it.
        const int error = errno;
        const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (error != EINVAL) break;
    }
    // hardware_concurrency may report 0, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

void run_workers(std::size_t workers, const std::function<void(std::size_t worker)>& body) {
    std::exception_ptr failure;
    std::mutex guard;
    auto guarded = [&](std::size_t worker) {
        try {
            body(worker);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(guard);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(guarded, w);
        // With workers of 0 or 1, body runs once, as worker 0, on the calling thread.
        guarded(0);
    }
    // Leaving the block above joins every jthread, so failure is read only after all workers have
    // ended.
    if (failure) std::rethrow_exception(failure);
}

JobQueue::JobQueue(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

JobQueue::~JobQueue() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Pending jobs are dropped under the lock; destroying their packaged tasks unrun makes
        // their futures report a broken promise instead of waiting forever.
        jobs_.clear();
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void JobQueue::push(std::function<void()> job) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void JobQueue::work() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Empty here means stopping_ was set, since the wait returns only on that or on a
            // queued job.
            if (jobs_.empty()) return;
            // Taken out under the lock and run after it is released, so other workers can take
            // jobs meanwhile.
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();  // a packaged task: its exception goes to its future
    }
}

}  // namespace veltrosan
