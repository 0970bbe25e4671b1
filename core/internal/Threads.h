// Running one piece of work on several threads, the one way the library
// does it: the reader's geometry search and frame workers and the
// candidates' scoring.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace quor {

// `requested` threads, or the machine's hardware concurrency when it is 0
// or negative; at least 1 and at most `limit`.
int ThreadCount(int requested, int limit);

// Threads that each run work(index), index 0 .. count - 1, started at
// construction and joined by join() or at destruction. Should starting one
// fail, `stop` (when given) is called, so that threads that wait for more
// work return, and the ones already started are joined before the failure
// is passed on: no thread outlives the group.
class ThreadGroup {
public:
    ThreadGroup(int count, const std::function<void(int)>& work, const std::function<void()>& stop = {});
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    void join();
    int size() const { return static_cast<int>(m_threads.size()); }

private:
    std::vector<std::thread> m_threads;
};

// Runs work(index) for index 0 .. count - 1 at the same time, index 0 on the
// calling thread, and returns when all have returned. count < 1 runs it once.
void RunOnThreads(int count, const std::function<void(int)>& work);

}  // namespace quor
