/*
 * Runs queued jobs on a fixed set of worker threads: each worker loops in workerLoop, sleeping on
 * wakeUp_ until the queue under queueLock_ has a job or stop_ is set. The constructor and the
 * destructor both stop the pool by setting stop_ under the lock, waking every worker and joining
 * them.
 */
#include "core/thread_pool.h"

#include <string>

#include "core/logger.h"

namespace KOVA::Core {

ThreadPool::ThreadPool(size_t workerCount) : workerCount_(workerCount)
{
    workers_.reserve(workerCount_);
    try {
        for (size_t i = 0; i < workerCount_; ++i)
            workers_.emplace_back(&ThreadPool::workerLoop, this);
    } catch (...) {
        // A joinable std::thread must not be destroyed: stop and join the
        // workers already started before the failure leaves.
        {
            std::lock_guard<std::mutex> lock(queueLock_);
            stop_ = true;
        }
        wakeUp_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    size_t remaining = 0;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        stop_ = true;
        remaining = jobs_.size();
    }
    wakeUp_.notify_all();
    Logger::Log("ThreadPool remain jobs" + std::to_string(remaining));
    for (std::thread& worker : workers_)
        worker.join();
}

void ThreadPool::workerLoop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(queueLock_);
            wakeUp_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            // A worker leaves only when stopped with an empty queue, so jobs still queued at stop
            // run first.
            if (stop_ && jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run outside the lock so other workers and enqueue proceed meanwhile.
        job();
    }
}

}  // namespace KOVA::Core
