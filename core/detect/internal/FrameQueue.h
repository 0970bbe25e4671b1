// The reader's worker queue: the caller thread copies each frame's part that
// is read into a job (or hands on the plane it holds) and queues it; worker threads take the jobs in order
// and process them. The queue holds at most two jobs per worker, so that
// the caller waits rather than copying a whole copy's frames ahead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/Threads.h"

namespace quor::reader {

struct EvidenceRecord;

struct FrameJob {
    int64_t order = 0;     // its place among the jobs pushed, from 0 (push sets it)
    int64_t sequence = 0;  // index among the usable frames given
    int64_t group = 0;     // before the geometry is known: the group it is summed into
    double pts = 0;
    // The part read (or the whole frame, `fine`): `data`, rows `stride`
    // bytes apart, in `pixels` (a copy) or in the caller's plane `held`
    // keeps alive until the job is done.
    const uint8_t* data = nullptr;
    int stride = 0;
    std::vector<uint8_t> pixels;
    std::shared_ptr<const uint8_t> held;
    EvidenceRecord* record = nullptr;  // set once the geometry is known
    bool fine = false;                 // the whole frame, also whitened on the fine layout
};

class FrameQueue {
public:
    // process(worker, job) runs on worker `worker` (0 .. workers - 1), one
    // job at a time per worker.
    using Process = std::function<void(int, const FrameJob&)>;

    FrameQueue(int workers, Process process);
    // Stops the workers after the jobs queued so far.
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // A pixel buffer of a finished job to reuse (empty when none is free).
    std::vector<uint8_t> takeBuffer();
    // Queues the job as the next in order; waits while the queue is full.
    void push(FrameJob&& job);
    // Waits until every queued job has been processed.
    void drain();
    // Processes what is queued, then ends the workers; idempotent.
    void stop();

private:
    void run(int worker);

    Process m_process;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_space;
    std::condition_variable m_idle;
    std::deque<FrameJob> m_queue;
    std::vector<std::vector<uint8_t>> m_spare;
    size_t m_capacity = 2;
    int64_t m_pushed = 0;
    int m_busy = 0;
    bool m_stopping = false;
    std::unique_ptr<ThreadGroup> m_workers;
};

}  // namespace quor::reader
