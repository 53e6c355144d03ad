#include "core/cpus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/threads.hpp"

namespace veltrosan {
namespace {

TEST(Cpus, CountFollowsTheAffinityMask) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(allowed_cpus(), static_cast<std::size_t>(CPU_COUNT(&mask)));
    {
        testing::ConfineToCpus one(1);
        EXPECT_EQ(allowed_cpus(), 1u);
    }
    if (CPU_COUNT(&mask) >= 2) {
        testing::ConfineToCpus two(2);
        EXPECT_EQ(allowed_cpus(), 2u);
    }
}

TEST(Cpus, JobsRunInOrderAndHandBackResultsAndFailures) {
    // Without worker threads a job runs at once, on the thread that submits it.
    JobQueue inline_jobs(0);
    auto here = inline_jobs.submit([] { return std::this_thread::get_id(); });
    EXPECT_EQ(here.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(here.get(), std::this_thread::get_id());

    JobQueue jobs(3);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 50; ++i) {
        results.push_back(jobs.submit([i] {
            if (i == 7) throw std::runtime_error("job 7 failed");
            return i * i;
        }));
    }
    auto elsewhere = jobs.submit([] { return std::this_thread::get_id(); });
    EXPECT_NE(elsewhere.get(), std::this_thread::get_id());
    for (int i = 0; i < 50; ++i) {
        if (i == 7) {
            EXPECT_THROW(results[i].get(), std::runtime_error);
        } else {
            EXPECT_EQ(results[i].get(), i * i);
        }
    }
}

TEST(Cpus, WorkersAllRunBeforeAFailureIsRethrown) {
    std::atomic<int> ran{0};
    EXPECT_THROW(run_workers(4,
                             [&](std::size_t worker) {
                                 ++ran;
                                 if (worker == 2) throw std::invalid_argument("worker 2");
                             }),
                 std::invalid_argument);
    EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace veltrosan
