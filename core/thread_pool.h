// ThreadPool: a fixed set of worker threads over one first-in, first-out job
// queue. Each queued job hands its caller a std::future for its outcome.
//
// Life: the workers start in the constructor and run until the destructor,
// which sets the stop flag, lets the workers drain the queue (every job
// queued before the stop still runs) and joins them in start order. A pool
// is never restarted; a user that needs a fresh one builds a new one.
//
// Threads: enqueue may be called from any thread, jobs included (the queue
// lock is never held while a job runs). The destructor must run on a thread
// that is not one of the pool's workers, and it waits for every running and
// queued job, however long they block.
//
// Failures: a job never lets an exception out into its worker; whatever it
// throws is stored in its future and the worker goes on with the next job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace KOVA::Core {

class ThreadPool {
public:
    // Text of the error raised by enqueue once the pool is stopping.
    static constexpr const char* kStoppedMessage = "ThreadPool called Stop All";

    // Starts `workerCount` workers. Throws std::system_error when a thread
    // cannot be started; the workers already started are stopped and joined
    // before the exception leaves.
    explicit ThreadPool(size_t workerCount);

    // Stops the pool: sets the stop flag, wakes every worker, writes the
    // debug-log line "ThreadPool remain jobs<N>" (N = jobs still queued at
    // that moment) and joins the workers after they have run every queued
    // job.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The result type of a job: the callable run on copies of its
    // arguments, passed as rvalues (as std::async and std::thread do).
    template <class F, class... Args>
    using JobResult = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;

    // Queues `callable(args...)` at the back of the queue and wakes one
    // worker. The callable and arguments are copied or moved into the job.
    // The future delivers the result or the exception the call threw.
    // Throws std::runtime_error(kStoppedMessage) once the pool is stopping;
    // nothing is queued then.
    template <class F, class... Args>
    std::future<JobResult<F, Args...>> enqueue(F&& callable, Args&&... args);

private:
    void workerLoop();

    size_t workerCount_;
    std::vector<std::thread> workers_;
    std::condition_variable wakeUp_;
    std::mutex queueLock_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
};

template <class F, class... Args>
std::future<ThreadPool::JobResult<F, Args...>> ThreadPool::enqueue(F&& callable, Args&&... args)
{
    using Result = JobResult<F, Args...>;
    // std::function needs a copyable target, so the move-only task is held
    // by a shared pointer.
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [callable = std::forward<F>(callable), ... args = std::forward<Args>(args)]() mutable -> Result {
            return std::invoke(std::move(callable), std::move(args)...);
        });
    std::future<Result> result = task->get_future();
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        if (stop_)
            throw std::runtime_error(kStoppedMessage);
        jobs_.emplace_back([task] { (*task)(); });
    }
    wakeUp_.notify_one();
    return result;
}

}  // namespace KOVA::Core
