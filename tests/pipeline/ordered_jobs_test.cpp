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

// What a run did, recorded under a lock: the order work started and ended and finish ran, and on
// which thread finish ran.
struct Journal {
    std::mutex guard;
    std::vector<std::string> events;
    std::vector<std::thread::id> finish_threads;

    void add(const std::string& event) {
        const std::lock_guard<std::mutex> lock(guard);
        events.push_back(event);
    }
    std::size_t position(const std::string& event) {
        const std::lock_guard<std::mutex> lock(guard);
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
        return all_.wait_for(lock, std::chrono::seconds(20), [&] { return left_ <= 0; });
    }

private:
    std::mutex guard_;
    std::condition_variable all_;
    int left_;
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
    // Chains as a call's speakers make them: 2 waits for 0, 4 for 2, 3 for 1, 5 for 3.
    const After after = {std::nullopt, std::nullopt, 0, 1, 2, 3};
    for (std::size_t workers : {2u, 3u, 6u}) {
        Journal journal;
        run_ordered_jobs(
            after, workers,
            [&](std::size_t i) {
                journal.add("start " + std::to_string(i));
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? 1 : 15));
                journal.add("end " + std::to_string(i));
            },
            [](std::size_t) {});
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (!after[i]) continue;
            EXPECT_LT(journal.position("end " + std::to_string(*after[i])),
                      journal.position("start " + std::to_string(i)))
                << "job " << i << " with " << workers << " workers";
        }
    }
}

TEST(RunOrderedJobs, TheFirstFailureInJobOrderEndsTheRunAfterTheEarlierJobs) {
    // Job 4 fails at once, job 2 only after a while: the run reports job 2, as one job after
    // another would, having taken up 0 and 1 and nothing after.
    for (std::size_t workers : {1u, 4u}) {
        std::vector<std::size_t> finished;
        std::atomic<int> started_after_failure{0};
        std::atomic<bool> failed{false};
        try {
            run_ordered_jobs(
                After(12), workers,
                [&](std::size_t i) {
                    if (failed && i >= 8) ++started_after_failure;
                    if (i == 2) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(workers > 1 ? 50 : 0));
                        failed = true;
                        throw std::runtime_error("job 2");
                    }
                    if (i == 4) throw std::runtime_error("job 4");
                },
                [&](std::size_t i) { finished.push_back(i); });
            ADD_FAILURE() << "no failure came through with " << workers << " workers";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "job 2") << workers;
        }
        EXPECT_EQ(finished, (std::vector<std::size_t>{0, 1})) << workers;
        EXPECT_EQ(started_after_failure, 0) << workers;
    }
}

TEST(RunOrderedJobs, AFailureWhileTakingUpAJobStopsTheWorkers) {
    std::atomic<std::size_t> worked{0};
    EXPECT_THROW(run_ordered_jobs(
                     After(200), 3,
                     [&](std::size_t) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         ++worked;
                     },
                     [](std::size_t i) {
                         if (i == 5) throw std::logic_error("finish 5");
                     }),
                 std::logic_error);
    EXPECT_LT(worked.load(), 200u);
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
