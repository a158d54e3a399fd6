// Loaded by the crash-dump tests with dlopen, in a process whose dump
// handlers are set. Its constructor, which runs while dlopen holds the
// dynamic loader's lock, makes a new thread crash, waits until that
// thread's dump file is in the current folder (the first thing its handler
// makes, before the backtrace, which needs the loader's lock), then crashes
// itself: two crashing threads, the first held by the lock the second holds.
#include <pthread.h>

#include <filesystem>

namespace {

void* crashNow(void*)
{
    *static_cast<volatile int*>(nullptr) = 1;
    return nullptr;
}

__attribute__((constructor)) void crashWhileLoading()
{
    pthread_t first;
    if (pthread_create(&first, nullptr, crashNow, nullptr) != 0)
        return;
    while (std::filesystem::is_empty(std::filesystem::current_path())) {
    }
    crashNow(nullptr);
}

}  // namespace
