#include "pipeline/ordered_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using veltrosan::pipeline::run_ordered_jobs;
using After = std::vector<std::optional<std::size_t>>;

namespace {

// How long a test waits for something that a correct run makes happen: only a broken run reaches it,
// which then fails the test instead of hanging it.
constexpr std::chrono::seconds kPatience(20);

// What a run did, recorded under a lock: the order work started and ended and finish ran, and on
// which thread finish ran.
struct Journal {
    std::mutex guard;
    std::condition_variable added;
    std::vector<std::string> events;
    std::vector<std::thread::id> finish_threads;

    void add(const std::string& event) {
        const std::lock_guard<std::mutex> lock(guard);
        events.push_back(event);
        added.notify_all();
    }
    std::size_t position(const std::string& event) {
        const std::lock_guard<std::mutex> lock(guard);
        return position_of(event);
    }
    // Waits until `event` is recorded; false when it is not within kPatience.
    bool wait_for(const std::string& event) {
        std::unique_lock<std::mutex> lock(guard);
        return added.wait_for(lock, kPatience, [&] { return position_of(event) < events.size(); });
    }

private:
    std::size_t position_of(const std::string& event) const {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i] == event) return i;
        }
        return events.size();
    }
};

// Lets `count` threads meet, or gives up after a while so that a schedule that never runs them
// side by side fails the test instead of hanging it.
class Meeting {
public:
    explicit Meeting(int count) : left_(count) {}
    bool meet() {
        std::unique_lock<std::mutex> lock(guard_);
        if (--left_ <= 0) all_.notify_all();
        return all_.wait_for(lock, kPatience, [&] { return left_ <= 0; });
    }

private:
    std::mutex guard_;
    std::condition_variable all_;
    int left_;
};

// Counts the threads that end among those that have signed up to it.
class ThreadEnds {
public:
    // Counts the calling thread once it ends (it must end before this object goes).
    void sign_up() { signal().ends = this; }
    // Waits until `count` signed-up threads have ended; false when they do not within kPatience.
    bool wait_for(int count) {
        std::unique_lock<std::mutex> lock(guard_);
        return changed_.wait_for(lock, kPatience, [&] { return ended_ >= count; });
    }

private:
    struct Signal {
        ThreadEnds* ends = nullptr;
        ~Signal() {
            if (ends == nullptr) return;
            const std::lock_guard<std::mutex> lock(ends->guard_);
            ++ends->ended_;
            ends->changed_.notify_all();
        }
    };
    static Signal& signal() {
        thread_local Signal mine;  // destroyed as its thread ends
        return mine;
    }

    std::mutex guard_;
    std::condition_variable changed_;
    int ended_ = 0;
};

}  // namespace

TEST(RunOrderedJobs, OneWorkerRunsEachJobAndTakesItUpBeforeTheNext) {
    Journal journal;
    run_ordered_jobs(
        After(3), 1, [&](std::size_t i) { journal.add("work " + std::to_string(i)); },
        [&](std::size_t i) { journal.add("finish " + std::to_string(i)); });
    EXPECT_EQ(journal.events, (std::vector<std::string>{"work 0", "finish 0", "work 1", "finish 1", "work 2",
                                                        "finish 2"}));
}

TEST(RunOrderedJobs, IndependentJobsRunSideBySideAndAreTakenUpInOrderOnTheCallingThread) {
    // Jobs 0 to 3 can only end once all four have started: one at a time they would never meet.
    Meeting meeting(4);
    std::atomic<int> missed{0};
    Journal journal;
    const std::thread::id caller = std::this_thread::get_id();
    run_ordered_jobs(
        After(8), 4,
        [&](std::size_t i) {
            if (i < 4 && !meeting.meet()) ++missed;
            journal.add("end " + std::to_string(i));
        },
        [&](std::size_t i) {
            journal.add("finish " + std::to_string(i));
            const std::lock_guard<std::mutex> lock(journal.guard);
            journal.finish_threads.push_back(std::this_thread::get_id());
        });
    EXPECT_EQ(missed, 0);
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t finish = journal.position("finish " + std::to_string(i));
        EXPECT_LT(journal.position("end " + std::to_string(i)), finish) << i;
        if (i > 0) {
            EXPECT_LT(journal.position("finish " + std::to_string(i - 1)), finish) << i;
        }
    }
    ASSERT_EQ(journal.finish_threads.size(), 8u);
    for (const std::thread::id& id : journal.finish_threads) EXPECT_EQ(id, caller);
}

TEST(RunOrderedJobs, AJobStartsOnlyOnceTheJobItWaitsForHasEnded) {
    // Chains as a call's speakers make them: 2 waits for 0, 4 for 2, 3 for 1, 5 for 3. Jobs 0 and 2
    // go on until a job of the other chain has started, so a free worker could start the job waiting
    // for them while they run; the others end at once.
    const After after = {std::nullopt, std::nullopt, 0, 1, 2, 3};
    const std::vector<std::optional<std::size_t>> holds_until_started = {
        3, std::nullopt, 5, std::nullopt, std::nullopt, std::nullopt};
    for (std::size_t workers : {2u, 3u, 6u}) {
        Journal journal;
        std::atomic<int> missed{0};
        run_ordered_jobs(
            after, workers,
            [&](std::size_t i) {
                journal.add("start " + std::to_string(i));
                if (const auto other = holds_until_started[i]) {
                    if (!journal.wait_for("start " + std::to_string(*other))) ++missed;
                }
                journal.add("end " + std::to_string(i));
            },
            [](std::size_t) {});
        EXPECT_EQ(missed, 0) << workers << " workers";
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (!after[i]) continue;
            EXPECT_LT(journal.position("end " + std::to_string(*after[i])),
                      journal.position("start " + std::to_string(i)))
                << "job " << i << " with " << workers << " workers";
        }
    }
}

TEST(RunOrderedJobs, TheFirstFailureInJobOrderEndsTheRunAfterTheEarlierJobs) {
    // Job 4 fails at once, job 2 only once job 4 has failed: the run reports job 2, as one job after
    // another would, having taken up 0 and 1 and nothing after. The jobs after 4 wait for it, so
    // they could start only if a failed job counted as done.
    After after(12);
    for (std::size_t i = 5; i < after.size(); ++i) after[i] = 4;
    for (std::size_t workers : {1u, 4u}) {
        Journal journal;
        std::vector<std::size_t> finished;
        std::atomic<int> missed{0};
        std::atomic<int> started_after_failure{0};
        try {
            run_ordered_jobs(
                after, workers,
                [&](std::size_t i) {
                    if (i > 4) ++started_after_failure;
                    if (i == 2) {
                        if (workers > 1 && !journal.wait_for("job 4 failed")) ++missed;
                        throw std::runtime_error("job 2");
                    }
                    if (i == 4) {
                        journal.add("job 4 failed");
                        throw std::runtime_error("job 4");
                    }
                },
                [&](std::size_t i) { finished.push_back(i); });
            ADD_FAILURE() << "no failure came through with " << workers << " workers";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "job 2") << workers;
        }
        EXPECT_EQ(missed, 0) << workers;
        EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1})) << workers;
        EXPECT_EQ(started_after_failure, 0) << workers;
    }
}

TEST(RunOrderedJobs, AFailureWhileTakingUpAJobStopsTheWorkers) {
    // Jobs 0 to 2 meet, so that each of the three workers runs one of them. Job 6 holds its worker
    // until the two others have ended, and every later job waits for job 6: only a run that stops
    // its workers when finish(5) throws, while jobs are left, lets job 6 end, and then no later job
    // starts.
    After after(200);
    for (std::size_t i = 7; i < after.size(); ++i) after[i] = 6;
    Meeting meeting(3);
    ThreadEnds ends;
    std::atomic<int> missed{0};
    std::atomic<int> started_after_6{0};
    EXPECT_THROW(run_ordered_jobs(
                     after, 3,
                     [&](std::size_t i) {
                         ends.sign_up();
                         if (i < 3 && !meeting.meet()) ++missed;
                         if (i == 6 && !ends.wait_for(2)) ++missed;
                         if (i > 6) ++started_after_6;
                     },
                     [](std::size_t i) {
                         if (i == 5) throw std::logic_error("finish 5");
                     }),
                 std::logic_error);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(started_after_6, 0);
}

TEST(RunOrderedJobs, NoJobsAndJobsWaitingOnlyForEarlierOnes) {
    int calls = 0;
    run_ordered_jobs(
        After{}, 4, [&](std::size_t) { ++calls; }, [&](std::size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(run_ordered_jobs(
                     After{std::nullopt, 1}, 2, [](std::size_t) {}, [](std::size_t) {}),
                 std::logic_error);
}
