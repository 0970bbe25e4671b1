// The library's thread helper.
#include "internal/Threads.h"

#include <algorithm>

namespace quor {

int ThreadCount(int requested, int limit)
{
    const int n = requested > 0 ? requested : static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency() may return 0, which the lower bound lifts to 1. std::max keeps the
    // bounds in order for std::clamp.
    return std::clamp(n, 1, std::max(1, limit));
}

ThreadGroup::ThreadGroup(int count, const std::function<void(int)>& work, const std::function<void()>& stop)
{
    try {
        m_threads.reserve(static_cast<size_t>(std::max(0, count)));
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back(work, i);
        }
    } catch (...) {
        if (stop) {
            stop();
        }
        // The destructor does not run when the constructor throws, so started threads are joined
        // here.
        join();
        throw;
    }
}

ThreadGroup::~ThreadGroup()
{
    join();
}

void ThreadGroup::join()
{
    for (std::thread& t : m_threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    m_threads.clear();
}

void RunOnThreads(int count, const std::function<void(int)>& work)
{
    // Index 0 is left for the calling thread. Should work(0) throw, the group's destructor still
    // joins the others.
    ThreadGroup others(std::max(0, count - 1), [&work](int i) { work(i + 1); });
    work(0);
    others.join();
}

}  // namespace quor
