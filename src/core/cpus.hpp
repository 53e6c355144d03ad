// How much of the machine this process may use, and ways to spread work over it. Thread counts come
// from the process's CPU affinity mask (taskset, cpusets), not from the number of processors the
// machine has, so a run confined to some cores stays on them. Waiting threads block; none spins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace veltrosan {

// Number of CPUs the calling thread may run on (its affinity mask), at least 1.
std::size_t allowed_cpus();

// Runs body(worker) for worker = 0 .. workers-1, worker 0 on the calling thread and the others on
// threads of their own, and returns when all have finished. The first exception a worker throws is
// rethrown here after every worker has ended.
void run_workers(std::size_t workers, const std::function<void(std::size_t worker)>& body);

// Worker threads that take jobs in the order they were submitted. The submitter waits for a job
// through its future, which also carries the job's exception. With no worker thread a job runs at
// once, on the submitting thread. Jobs not yet started when the queue is destroyed never run.
class JobQueue {
public:
    explicit JobQueue(std::size_t threads);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    std::size_t threads() const { return threads_.size(); }

    template <typename Job>
    std::future<std::invoke_result_t<Job&>> submit(Job job) {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Job&>()>>(std::move(job));
        auto result = task->get_future();
        if (threads_.empty()) {
            (*task)();
        } else {
            push([task] { (*task)(); });
        }
        return result;
    }

private:
    void push(std::function<void()> job);
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace veltrosan
