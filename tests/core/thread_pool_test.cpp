#include "core/thread_pool.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logger.h"

namespace {

using KOVA::Core::ThreadPool;
namespace Logger = KOVA::Core::Logger;

// Guards waits that would otherwise hang the test when the pool is broken;
// no test depends on how long anything takes.
constexpr std::chrono::seconds kDeadlockGuard(30);

// Sends the standard error stream (the debug log's channel) into a pipe
// while it lives, so a test can wait for a line the pool writes.
class StderrPipe {
public:
    StderrPipe()
    {
        if (pipe(fds_) != 0 || (saved_ = dup(STDERR_FILENO)) < 0 || dup2(fds_[1], STDERR_FILENO) < 0)
            ADD_FAILURE() << "cannot redirect the standard error stream";
    }
    ~StderrPipe()
    {
        restore();
        close(fds_[0]);
        close(fds_[1]);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    // Waits for one whole line; empty when none comes in time.
    std::string readLine()
    {
        std::string line;
        char c = 0;
        pollfd ready{fds_[0], POLLIN, 0};
        while (poll(&ready, 1, static_cast<int>(kDeadlockGuard.count() * 1000)) == 1 && read(fds_[0], &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        return {};
    }

    void restore()
    {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST(ThreadPool, OneWorkerRunsJobsInQueueOrder)
{
    ThreadPool pool(1);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto blocker = pool.enqueue([opened] { opened.wait(); });

    std::vector<int> order;
    std::vector<std::future<void>> jobs;
    for (int i = 1; i <= 3; ++i)
        jobs.push_back(pool.enqueue([&order, i] { order.push_back(i); }));
    gate.set_value();
    for (auto& job : jobs)
        ASSERT_EQ(job.wait_for(kDeadlockGuard), std::future_status::ready);

    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadPool, FutureCarriesResultOfCallableAndArguments)
{
    ThreadPool pool(2);
    auto sum = pool.enqueue([](int a, int b) { return a + b; }, 40, 2);
    auto moved = pool.enqueue([](std::unique_ptr<std::string> text) { return *text + "!"; },
                              std::make_unique<std::string>("moved"));
    std::string copied = "copied";
    auto copy = pool.enqueue([](std::string text) { return text.size(); }, copied);

    EXPECT_EQ(sum.get(), 42);
    EXPECT_EQ(moved.get(), "moved!");
    EXPECT_EQ(copy.get(), copied.size());
}

TEST(ThreadPool, JobThatThrowsDeliversItThroughItsFutureAndWorkerGoesOn)
{
    ThreadPool pool(1);
    std::thread::id failedOn;
    auto failing = pool.enqueue([&failedOn] {
        failedOn = std::this_thread::get_id();
        throw std::out_of_range("invalid map<K, T> key");
    });
    auto next = pool.enqueue([] { return std::this_thread::get_id(); });

    try {
        failing.get();
        ADD_FAILURE() << "the job's exception did not reach its future";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    ASSERT_EQ(next.wait_for(kDeadlockGuard), std::future_status::ready);
    EXPECT_EQ(next.get(), failedOn);
}

TEST(ThreadPool, SecondWorkerRunsAJobWhileTheFirstIsBusy)
{
    ThreadPool pool(2);
    std::promise<void> secondRan;
    std::future<void> secondRanSignal = secondRan.get_future();
    // The first job only ends once the second has run, which needs a second
    // worker.
    auto first = pool.enqueue([&secondRanSignal] { return secondRanSignal.wait_for(kDeadlockGuard); });
    auto second = pool.enqueue([&secondRan] { secondRan.set_value(); });

    EXPECT_EQ(first.get(), std::future_status::ready);
    second.get();
}

TEST(ThreadPool, JobMayQueueFurtherJobs)
{
    ThreadPool pool(1);
    auto outer = pool.enqueue([&pool] { return pool.enqueue([] { return 7; }); });
    ASSERT_EQ(outer.wait_for(kDeadlockGuard), std::future_status::ready);
    std::future<int> inner = outer.get();
    ASSERT_EQ(inner.wait_for(kDeadlockGuard), std::future_status::ready);
    EXPECT_EQ(inner.get(), 7);
}

class ThreadPoolStopTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { Logger::LogSetting::setUseKovaCoreLog(true); }
    void TearDown() override { Logger::LogSetting::setUseKovaCoreLog(false); }
};

// Destroys a one-worker pool whose worker is busy and whose queue holds
// GetParam() jobs: the stop is reported with that count, every waiting job
// still runs before the destructor returns, and the busy job, which tries
// to queue once more after the stop, is refused.
TEST_P(ThreadPoolStopTest, WaitingJobsStillRunAndNewOnesAreRefused)
{
    const int waiting = GetParam();
    auto pool = std::make_unique<ThreadPool>(1);
    ThreadPool* raw = pool.get();

    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::string refusal;
    pool->enqueue([&, released] {
        started.set_value();
        released.wait();
        try {
            raw->enqueue([] {});
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
    });
    started.get_future().wait();

    std::atomic<int> ran{0};
    for (int i = 0; i < waiting; ++i)
        pool->enqueue([&ran] { ++ran; });

    std::string debugLine;
    {
        StderrPipe debugChannel;
        std::thread destroyer([&pool] { pool.reset(); });
        // The line is written after the stop flag is set and before the
        // workers are joined.
        debugLine = debugChannel.readLine();
        debugChannel.restore();
        release.set_value();
        destroyer.join();
    }

    EXPECT_EQ(debugLine, "ThreadPool remain jobs" + std::to_string(waiting));
    EXPECT_EQ(ran.load(), waiting);
    EXPECT_EQ(refusal, "ThreadPool called Stop All");
}

INSTANTIATE_TEST_SUITE_P(QueuedJobs, ThreadPoolStopTest, ::testing::Values(0, 2, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "_waiting";
                         });

}  // namespace
