#include "platform/console_interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/new_file.h"

namespace KOVA::Platform::Console {

namespace {

// Never destroyed: the interrupt thread may still take it while the globals
// of a returning main go away.
std::mutex& endingMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}
bool mainIsEnding = false;

// The three signals, less those this process inherited ignored (nohup
// ignores SIGHUP, a shell's background job SIGINT): a blocked signal is
// never discarded, so catching one of those would let it stop the program
// its starter meant to shield. Left out, it stays ignored.
sigset_t caughtSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited {};
        if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaddset(&signals, s);
    }
    return signals;
}

// Ends the process by `signal` under its default action. The signal is
// raised on this thread and unblocked here only, so it is taken here
// whatever the other threads block.
[[noreturn]] void endBySignal(int signal)
{
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Not reached: the signal's default action ends the process.
    _exit(128 + signal);
}

// Ends the process as a stop by `received` does.
[[noreturn]] void endAfter(int received)
{
    if (received != SIGINT)
        endBySignal(received);
    _exit(kInterruptedStatus);
}

// The signal whose stop the watchdog times; 0 until a stop begins. Never
// destroyed, like endingMutex.
struct StopWatch {
    std::mutex mutex;
    std::condition_variable started;
    int signal = 0;
};

StopWatch& stopWatch()
{
    static auto* watch = new StopWatch;
    return *watch;
}

// The watchdog thread: idle until a stop begins, then ends the process
// kStopTimeLimit later unless the stop has ended it first. It touches
// neither standard output nor the program's output lock.
void watchTheStop()
{
    StopWatch& watch = stopWatch();
    int received = 0;
    {
        std::unique_lock<std::mutex> lock(watch.mutex);
        watch.started.wait(lock, [&] { return watch.signal != 0; });
        received = watch.signal;
    }
    std::this_thread::sleep_for(kStopTimeLimit);
    KOVA::Core::abandonNewFiles();
    endAfter(received);
}

void startTheWatch(int received)
{
    StopWatch& watch = stopWatch();
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.signal = received;
    }
    watch.started.notify_one();
}

void waitForInterrupt(sigset_t signals, std::function<void()> onInterrupt)
{
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0)
            continue;
        std::lock_guard<std::mutex> lock(endingMutex());
        if (mainIsEnding)
            return;
        startTheWatch(received);
        onInterrupt();
        // The worker that writes a file may be anywhere in it and is not
        // unwound: its temporary file goes now, and it can start no other.
        KOVA::Core::abandonNewFiles();
        std::cout.flush();
        std::fflush(stdout);
        endAfter(received);
    }
}

}  // namespace

int exitStatusFor(int code)
{
    const int low = code & 0xFF;
    return code != 0 && low == 0 ? 1 : low;
}

bool catchInterrupt(std::function<void()> onInterrupt)
{
    const sigset_t signals = caughtSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        // Started now rather than at the stop, which must not depend on a
        // thread being available then.
        std::thread(watchTheStop).detach();
        std::thread(waitForInterrupt, signals, std::move(onInterrupt)).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

int finishProcess(int code)
{
    std::lock_guard<std::mutex> lock(endingMutex());
    mainIsEnding = true;
    std::cout.flush();
    std::fflush(stdout);
    return exitStatusFor(code);
}

}  // namespace KOVA::Platform::Console
