/*
 * Tests the Singleton base in two ways. First, eight threads released together by a latch all call
 * getInstance and must get one object that was built once. Second, an exit death test checks that
 * a used instance is built once and deleted during std::exit, and that a singleton nobody asks for
 * is never built. Each derived class keeps its constructor and destructor private and befriends
 * Singleton<T>, so only the base can create and destroy it.
 */
#include "core/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

namespace {

using KOVA::Core::Singleton;

class Counted : public Singleton<Counted> {
public:
    // Counts constructor runs across all threads; inline static needs no out-of-line definition.
    static inline std::atomic<int> constructions{0};
    int value = 7;

private:
    // Without this friendship Singleton<Counted> could not reach the private constructor and
    // destructor.
    friend class Singleton<Counted>;
    Counted() { ++constructions; }
    ~Counted() override = default;
};

TEST(Singleton, ConcurrentFirstCallsBuildOneInstance)
{
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<Counted*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Blocks until all eight threads arrive, so their first getInstance calls overlap as
            // closely as possible.
            start.arrive_and_wait();
            seen[i] = Counted::getInstance();
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(Counted::constructions.load(), 1);
    ASSERT_NE(seen[0], nullptr);
    for (Counted* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    // A call made after every thread has finished still returns the same pointer.
    EXPECT_EQ(Counted::getInstance(), seen[0]);
    EXPECT_EQ(seen[0]->value, 7);
}

// Two services for the exit test: one is used, one never is. Each reports its
// construction and deletion on standard error, which the test reads.
class UsedService : public Singleton<UsedService> {
private:
    friend class Singleton<UsedService>;
    UsedService() { std::fputs("built used\n", stderr); }
    ~UsedService() override { std::fputs("deleted used\n", stderr); }
};

class UnusedService : public Singleton<UnusedService> {
private:
    friend class Singleton<UnusedService>;
    UnusedService() { std::fputs("built unused\n", stderr); }
    ~UnusedService() override { std::fputs("deleted unused\n", stderr); }
};

TEST(SingletonDeathTest, UsedInstanceIsDeletedOnceAtExitUnusedNeverBuilt)
{
    // The threadsafe style makes the child re-run the test program for this test alone instead of
    // forking a process that has already run other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchored pattern requires this exact order: the second getInstance prints nothing, the
    // destructor runs during exit after "main done", and "built unused" never appears.
    EXPECT_EXIT(
        {
            UsedService::getInstance();
            UsedService::getInstance();
            std::fputs("main done\n", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^built used\nmain done\ndeleted used\n$");
}

}  // namespace
