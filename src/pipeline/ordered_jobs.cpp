#include "pipeline/ordered_jobs.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "core/cpus.hpp"

namespace veltrosan::pipeline {
namespace {

enum class State { waiting, running, done };

class Schedule {
public:
    Schedule(const std::vector<std::optional<std::size_t>>& after, const std::function<void(std::size_t)>& work)
        : after_(after),
          work_(work),
          state_(after.size(), State::waiting),
          errors_(after.size()),
          limit_(after.size()) {}

    // A worker's loop: take the lowest job that may start, run it, until none is left or the run
    // stops.
    void serve() {
        std::unique_lock<std::mutex> lock(guard_);
        while (true) {
            std::optional<std::size_t> next;
            changed_.wait(lock, [&] {
                next = ready_job();
                return stopping_ || next || first_waiting_ >= limit_;
            });
            if (stopping_ || !next) return;
            state_[*next] = State::running;
            lock.unlock();
            std::exception_ptr error;
            try {
                work_(*next);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            state_[*next] = State::done;
            errors_[*next] = error;
            // The run ends at its first failing job: what comes after it is not started.
            if (error) limit_ = std::min(limit_, *next);
            changed_.notify_all();
        }
    }

    // Waits until job i has run; rethrows its failure.
    void wait_for(std::size_t i) {
        std::unique_lock<std::mutex> lock(guard_);
        changed_.wait(lock, [&] { return state_[i] == State::done; });
        if (errors_[i]) std::rethrow_exception(errors_[i]);
    }

    void stop() {
        const std::lock_guard<std::mutex> lock(guard_);
        stopping_ = true;
        changed_.notify_all();
    }

private:
    // Called with the lock held. Jobs before `first_waiting_` have all started.
    std::optional<std::size_t> ready_job() {
        while (first_waiting_ < state_.size() && state_[first_waiting_] != State::waiting) ++first_waiting_;
        for (std::size_t i = first_waiting_; i < limit_; ++i) {
            if (state_[i] != State::waiting) continue;
            // A job that failed bounds `limit_`, so the jobs waiting for it are never reached.
            if (!after_[i] || state_[*after_[i]] == State::done) return i;
        }
        return std::nullopt;
    }

    const std::vector<std::optional<std::size_t>>& after_;
    const std::function<void(std::size_t)>& work_;
    std::mutex guard_;
    std::condition_variable changed_;
    std::vector<State> state_;
    std::vector<std::exception_ptr> errors_;  // a done job's failure, if it failed
    std::size_t first_waiting_ = 0;
    std::size_t limit_;  // jobs from here on are not started: the lowest failing job so far
    bool stopping_ = false;
};

}  // namespace

void run_ordered_jobs(const std::vector<std::optional<std::size_t>>& after, std::size_t workers,
                      const std::function<void(std::size_t)>& work,
                      const std::function<void(std::size_t)>& finish) {
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i] && *after[i] >= i) throw std::logic_error("a job can only wait for an earlier one");
    }
    if (workers <= 1 || after.size() <= 1) {
        for (std::size_t i = 0; i < after.size(); ++i) {
            work(i);
            finish(i);
        }
        return;
    }
    Schedule schedule(after, work);
    // The calling thread takes the results up in order; the others serve the jobs. Only the calling
    // thread's part can throw, and whatever way it leaves, the workers stop and are waited for.
    run_workers(std::min(workers, after.size()) + 1, [&](std::size_t worker) {
        if (worker > 0) {
            schedule.serve();
            return;
        }
        try {
            for (std::size_t i = 0; i < after.size(); ++i) {
                schedule.wait_for(i);
                finish(i);
            }
        } catch (...) {
            schedule.stop();
            throw;
        }
    });
}

}  // namespace veltrosan::pipeline
