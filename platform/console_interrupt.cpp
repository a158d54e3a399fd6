#include "platform/console_interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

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

void waitForInterrupt(sigset_t signals, std::function<void()> onInterrupt)
{
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0)
            continue;
        std::lock_guard<std::mutex> lock(endingMutex());
        if (mainIsEnding)
            return;
        onInterrupt();
        std::cout.flush();
        std::fflush(stdout);
        _exit(kInterruptedStatus);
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
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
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
