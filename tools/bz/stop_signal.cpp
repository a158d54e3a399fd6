#include "stop_signal.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

namespace bz {
namespace {

std::atomic<int> stopSignal{0};

constexpr int kSignalExitBase = 128;

// Removes every file this process holds open whose path starts with
// `prefix`: libzip's temporary archive and the empty-archive temporary.
void removeOpenTemporaries(const std::string& prefix) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return;
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string path(target, static_cast<std::size_t>(n));
        if (path.compare(0, prefix.size(), prefix) == 0) ::unlink(path.c_str());
    }
    ::closedir(fds);
}

void waitForStop(sigset_t signals, std::string temporaryPrefix) {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    stopSignal = received;
    // The packing normally abandons the archive and ends the process well
    // within the grace time; this thread is then gone with it.
    std::this_thread::sleep_for(kStopGrace);
    removeOpenTemporaries(temporaryPrefix);
    // No flush: the packing thread may hold standard output, blocked in a
    // write.
    _exit(kSignalExitBase + received);
}

}  // namespace

bool watchStopSignals(const std::string& zipPath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path zip = fs::absolute(zipPath, ec);
    if (ec) zip = zipPath;
    // The folder as the kernel names it in /proc/self/fd: links resolved.
    const fs::path folder = fs::weakly_canonical(zip.parent_path(), ec);
    const std::string prefix = ((ec ? zip.parent_path() : folder) / zip.filename()).string() + ".";

    // A signal this process was started with ignored (SIGHUP under nohup)
    // is left out: blocked, it would be kept and taken, not discarded.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction inherited {};
        if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, s);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    try {
        std::thread(waitForStop, signals, prefix).detach();
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    return true;
}

bool stopRequested() { return stopSignal.load() != 0; }

int receivedStopSignal() { return stopSignal.load(); }

int exitStatusAfterStop() { return kSignalExitBase + stopSignal.load(); }

}  // namespace bz
