// The library's one way of running work on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/Threads.h"

namespace quor {
namespace {

TEST(ThreadsTest, CountTakesTheRequestOrTheMachineWithinLimits)
{
    const int machine = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    struct Row {
        int requested;
        int limit;
        int expected;
    };
    const Row rows[] = {
        {3, 64, 3}, {100, 64, 64}, {0, 1000, machine}, {-2, 1000, machine}, {0, 1, 1}, {5, 0, 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ThreadCount(row.requested, row.limit), row.expected)
            << row.requested << " within " << row.limit;
    }
}

// Every index runs once, all of them at the same time (each waits until all
// have started, which would never happen one after another), index 0 on the
// calling thread.
TEST(ThreadsTest, RunOnThreadsRunsEveryIndexAtOnce)
{
    for (const int count : {1, 2, 5}) {
        SCOPED_TRACE(count);
        std::mutex mutex;
        std::condition_variable all;
        int started = 0;
        bool together = true;
        std::vector<int> runs(static_cast<size_t>(count), 0);
        std::thread::id first;
        RunOnThreads(count, [&](int index) {
            std::unique_lock<std::mutex> lock(mutex);
            ++runs[static_cast<size_t>(index)];
            if (index == 0) {
                first = std::this_thread::get_id();
            }
            ++started;
            all.notify_all();
            together =
                all.wait_for(lock, std::chrono::seconds(20), [&] { return started >= count; }) && together;
        });
        EXPECT_TRUE(together);
        EXPECT_EQ(runs, std::vector<int>(static_cast<size_t>(count), 1));
        EXPECT_EQ(first, std::this_thread::get_id());
    }
    std::atomic<int> once{0};
    RunOnThreads(0, [&](int index) { once += index == 0 ? 1 : 100; });
    EXPECT_EQ(once, 1);
}

// A group joins its threads when it goes, so work that outlives the scope
// of its data cannot happen.
TEST(ThreadsTest, GroupJoinsWhenItGoes)
{
    std::atomic<int> done{0};
    {
        ThreadGroup group(3, [&](int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++done;
        });
        EXPECT_EQ(group.size(), 3);
    }
    EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace quor
