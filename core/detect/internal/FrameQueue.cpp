// The reader's worker queue.
#include "detect/internal/FrameQueue.h"

#include <utility>

namespace quor::reader {

// Capacity is two jobs per worker, with a count below 1 taken as 1: 4 workers give 8, 0 gives 2.
FrameQueue::FrameQueue(int workers, Process process)
    : m_process(std::move(process)), m_capacity(2 * static_cast<size_t>(workers > 0 ? workers : 1))
{
    m_workers = std::make_unique<ThreadGroup>(
        workers, [this](int worker) { run(worker); },
        [this] {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stopping = true;
            }
            m_ready.notify_all();
        });
}

FrameQueue::~FrameQueue()
{
    stop();
}

void FrameQueue::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so a worker between testing its wait condition and sleeping cannot
        // miss the wakeup.
        m_stopping = true;
    }
    m_ready.notify_all();
    if (m_workers) {
        m_workers->join();
    }
}

void FrameQueue::drain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && m_busy == 0; });
}

void FrameQueue::run(int worker)
{
    for (;;) {
        FrameJob job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // An empty queue here means stopping; jobs still queued at a stop are therefore
            // processed first.
            if (m_queue.empty()) {
                return;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
            // Raised under the lock that pops the job, so drain() cannot see an empty queue and no
            // busy worker while this job is in hand.
            ++m_busy;
        }
        m_space.notify_one();
        m_process(worker, job);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A job that reads a held plane has no pixels of its own to recycle.
            if (job.pixels.capacity() > 0) {
                m_spare.push_back(std::move(job.pixels));
            }
            --m_busy;
        }
        m_idle.notify_all();
    }
}

void FrameQueue::push(FrameJob&& job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_space.wait(lock, [this] { return m_queue.size() < m_capacity; });
    // Numbered under the lock that queues it, so order matches queue position even with several
    // pushers.
    job.order = m_pushed++;
    m_queue.push_back(std::move(job));
    lock.unlock();
    m_ready.notify_one();
}

std::vector<uint8_t> FrameQueue::takeBuffer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spare.empty()) {
        return {};
    }
    // The buffer keeps its former size and bytes.
    std::vector<uint8_t> b = std::move(m_spare.back());
    m_spare.pop_back();
    return b;
}

}  // namespace quor::reader
