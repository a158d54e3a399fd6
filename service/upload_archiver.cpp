/*
 * Runs the Windows archiver, bz.exe, and sweeps up what killed archivers leave behind. runArchiver
 * ends earlier archivers of this user and starts the child through ArchiverRunRegistration, which
 * counts it in a process-wide book under the lock that stopArchiverRuns closes. It then polls
 * until the child exits, an "ERROR: " line arrives, or a cancel or stop is seen. In the last two
 * cases it ends the child with endArchiver and maps the outcome to 0, -1, -2 or the kill errno.
 * removeStaleArchiverTemporaries judges each candidate by the identity and open-file key of one
 * O_PATH descriptor, and removes only names that still hold that same file.
 */
#include "service/upload_archiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/child_process.h"
#include "platform/machine_info.h"
#include "service/upload_archiver_runs.h"
#include "service/upload_archiver_zip.h"
#include "service/upload_cancel.h"
#include "service/upload_config.h"

namespace KOVA::Service {
namespace {

// Searched for anywhere in a stdout line, not only at its start; the line is kept from the marker
// on.
constexpr const char* kErrorMarker = "ERROR: ";

// The random tails of the archivers' temporary names (isArchiverTemporaryName).
constexpr std::string_view kLibzipTail = ".zip.";
// Random characters after each tail: ".zip." takes 6 of 0-9 a-z, ".zip.bz-" takes 8 of 0-9 a-f.
constexpr std::size_t kLibzipRandom = 6;
constexpr std::string_view kBzTail = ".zip.bz-";
constexpr std::size_t kBzRandom = 8;

// ASCII only; an upper-case letter makes the name fail.
bool isLowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True when `name` is a non-empty archive name, `tail`, and `count`
// characters that `allowed` takes.
bool endsInTail(std::string_view name, std::string_view tail, std::size_t count, bool (*allowed)(char)) {
    // The strict test needs at least one character before the tail: "a.zip.abc123" (12 > 5+6)
    // passes, ".zip.abc123" (11) does not.
    if (name.size() <= tail.size() + count) return false;
    const std::string_view random = name.substr(name.size() - count);
    return name.substr(name.size() - count - tail.size(), tail.size()) == tail &&
           std::all_of(random.begin(), random.end(), allowed);
}

// The error line as it is shown: without its line end.
std::string withoutLineEnd(std::string line) {
    // Cuts at the first CRLF and then trims trailing CR or LF characters, so "ERROR: x\r\n" and
    // "ERROR: x\n" both give "ERROR: x".
    const std::size_t crlf = line.find("\r\n");
    if (crlf != std::string::npos) line.resize(crlf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// A signal wins over the exit code when both are set.
std::string exitText(const KOVA::Platform::ChildExit& exit) {
    if (exit.signal != 0) return std::string(kErrorMarker) + kArchiverFileName + " was ended by signal " +
                                 std::to_string(exit.signal);
    return std::string(kErrorMarker) + kArchiverFileName + " ended with exit code " + std::to_string(exit.code);
}

// The archiver runs of this process, for stopArchiverRuns.
struct ArchiverRuns {
    std::mutex mutex;
    std::condition_variable runEnded;
    // Guarded by mutex; stopArchiverRuns waits until it reaches 0.
    int running = 0;                  // runs between their start and their clean-up
    // Atomic so that archiverRunsClosed can read it without the mutex, from the poll predicates.
    std::atomic<bool> closed{false};  // no run may start any more
};

ArchiverRuns& archiverRuns() {
    // Allocated and never deleted, so no destructor runs at exit while an interrupt thread still
    // uses it.
    static auto* runs = new ArchiverRuns;
    return *runs;
}

}  // namespace

ArchiverRunRegistration::Start ArchiverRunRegistration::start(KOVA::Platform::ChildProcess& child,
                                                              const std::vector<std::string>& argv,
                                                              KOVA::Platform::ChildOptions options) {
    ArchiverRuns& runs = archiverRuns();
    std::lock_guard<std::mutex> lock(runs.mutex);
    // The check and the start share the lock that stopArchiverRuns takes to close the book, so a
    // started child is always counted before that call can wait.
    if (runs.closed) return Start::Closed;
    // A failed start is not counted and entered_ stays false, so the destructor then does nothing.
    if (!child.start(argv, std::move(options))) return Start::Failed;
    ++runs.running;
    entered_ = true;
    return Start::Started;
}

ArchiverRunRegistration::~ArchiverRunRegistration() {
    if (!entered_) return;
    ArchiverRuns& runs = archiverRuns();
    {
        std::lock_guard<std::mutex> lock(runs.mutex);
        --runs.running;
    }
    // Notified after the lock is released; the waiter's predicate re-reads running under the lock.
    runs.runEnded.notify_all();
}

void endArchiver(KOVA::Platform::ChildProcess& child) {
    child.kill(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kArchiverStopGrace;
    // The predicate ends the wait, with no exit, once the grace deadline passes.
    const auto exit =
        child.wait([deadline] { return std::chrono::steady_clock::now() >= deadline; }, kArchiverPollInterval);
    if (!exit) {
        child.kill(SIGKILL);
        // This plain wait reaps the child after SIGKILL.
        child.wait();
    }
}

bool archiverRunsClosed() { return archiverRuns().closed.load(); }

bool isArchiverTemporaryName(std::string_view name) {
    return endsInTail(name, kLibzipTail, kLibzipRandom, isLowerAlnum) ||
           endsInTail(name, kBzTail, kBzRandom, isLowerHex);
}

int removeStaleArchiverTemporaries(const std::filesystem::path& folder, std::vector<std::string>* removed) {
    // O_DIRECTORY makes a non-directory fail (ENOTDIR). After fdopendir succeeds, the DIR owns fd
    // and closedir closes it.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* list = ::fdopendir(fd);
    if (!list) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    struct Candidate {
        std::string name;
        KOVA::Core::FileId id;
        KOVA::Platform::OpenFileKey key;
    };
    std::vector<Candidate> candidates;
    const uid_t user = ::geteuid();
    // errno is cleared before every readdir, so a non-zero value after the loop is a listing error
    // and not the end of the list.
    errno = 0;
    while (const dirent* entry = ::readdir(list)) {
        const std::string_view name = entry->d_name;
        if (isArchiverTemporaryName(name) || isZipTemporaryName(name)) {
            // Identity, kind, owner and the key of the held-open look all come
            // from this one descriptor (the entry itself, never a link's
            // target); it is closed before the look, which would count it.
            KOVA::Core::Descriptor file(::openat(fd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat status {};
            std::optional<KOVA::Platform::OpenFileKey> key;
            // Checks run left to right; the key is taken only for a regular file of this user, and
            // a file it cannot be taken for is skipped.
            if (file.fd() >= 0 && ::fstat(file.fd(), &status) == 0 && S_ISREG(status.st_mode) &&
                status.st_uid == user && (key = KOVA::Platform::openFileKey(file.fd())))
                candidates.push_back({std::string(name), KOVA::Core::FileId::of(status), *key});
        }
        errno = 0;
    }
    // Saved before later calls can overwrite errno.
    const int listError = errno;

    std::vector<KOVA::Platform::OpenFileKey> keys;
    for (const Candidate& c : candidates) keys.push_back(c.key);
    const auto held =
        keys.empty() ? std::vector<KOVA::Platform::OpenFileKey>() : KOVA::Platform::findFilesHeldOpen(keys);
    for (const Candidate& c : candidates) {
        // When the lookup fails (no value), every candidate is skipped, so nothing is removed.
        if (!held || std::find(held->begin(), held->end(), c.key) != held->end()) continue;
        // The name still names the file that was judged.
        struct stat status {};
        // A name replaced by another file since the listing gets a different FileId and is left
        // alone.
        if (::fstatat(fd, c.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(KOVA::Core::FileId::of(status) == c.id))
            continue;
        // A failed unlink is ignored and does not change the result.
        if (::unlinkat(fd, c.name.c_str(), 0) == 0 && removed) removed->push_back(c.name);
    }
    ::closedir(list);
    // The listing error is returned even when some files were removed.
    return listError;
}

std::string getArchiverPath() {
    return joinPath(KOVA::Platform::Misc::getCurrentPath(), kArchiverFileName);
}

std::vector<std::string> buildArchiverArguments(const std::string& archiverPath, const std::string& zipPath,
                                                const std::string& folder,
                                                const std::vector<std::string>& exclusions,
                                                unsigned processorCount) {
    std::vector<std::string> argv = {archiverPath, "c", "-storeroot:no", "-y", "-r"};
    // hardware_concurrency may return 0; then no "-t:" is passed.
    if (processorCount != 0) argv.push_back("-t:" + std::to_string(processorCount));
    if (!exclusions.empty()) {
        std::string list = "-ex:";
        // Exclusions {".DS_Store", ".sh"} give "-ex:*.DS_Store;*.sh".
        for (std::size_t i = 0; i < exclusions.size(); ++i) list += (i ? ";*" : "*") + exclusions[i];
        argv.push_back(std::move(list));
    }
    argv.push_back(zipPath);
    argv.push_back(folder);
    return argv;
}

int killArchiverProcesses() {
    return killArchiverProcesses(getArchiverPath());
}

int killArchiverProcesses(const std::string& archiverPath) {
    const auto running = KOVA::Platform::findUserProcessesRunning(archiverPath);
    if (!running) return -1;
    for (pid_t pid : *running) {
        // A process that ended since the list was taken needs no ending.
        if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return errno;
    }
    return 0;
}

int runArchiver(const std::string& zipPath, const std::string& folder, const std::vector<std::string>& exclusions,
                const ArchiverCallback& outputCallback) {
    return runArchiver(getArchiverPath(), zipPath, folder, exclusions, outputCallback);
}

int runArchiver(const std::string& archiverPath, const std::string& zipPath, const std::string& folder,
                const std::vector<std::string>& exclusions, const ArchiverCallback& outputCallback) {
    // Cleared first, so a cancel left from an earlier run does not end this one.
    uploadCancelFlag = false;
    // A run after stopArchiverRuns starts nothing; the start below decides
    // it for a stop that comes meanwhile.
    if (archiverRunsClosed()) return -2;

    // Kept and returned at the end of a successful run, so a failed kill surfaces as that run's
    // result.
    const int status = killArchiverProcesses(archiverPath);
    if (status == -1) return -1;
    auto stopAsked = [] { return uploadCancelFlag.load() || archiverRunsClosed(); };

    // Once the run ends (error line or stop), nothing more is passed on.
    std::string errorLine;
    bool ending = false;
    auto pass = [&](const std::string& text) {
        // Drops output once the run is ending or a cancel or stop is seen.
        if (!ending && !stopAsked() && outputCallback) outputCallback(text);
    };
    KOVA::Platform::ChildOptions options;
    options.onStdoutLine = [&](const std::string& line) {
        // After the first error line, later stdout lines are dropped. Stderr goes through pass and
        // keeps flowing until ending is set.
        if (ending || !errorLine.empty()) return;
        const std::size_t at = line.find(kErrorMarker);
        if (at != std::string::npos)
            errorLine = line.substr(at);
        else
            pass(line);
    };
    options.onStderrLine = pass;
    // This thread waits for the archiver until it ends (upload_archiver.h).
    options.endWithParent = true;

    const auto argv = buildArchiverArguments(archiverPath, zipPath, folder, exclusions,
                                             std::thread::hardware_concurrency());
    // Declared before child, so the child is destroyed (and reaped) before the run is counted out.
    ArchiverRunRegistration registration;
    KOVA::Platform::ChildProcess child;
    switch (registration.start(child, argv, std::move(options))) {
        case ArchiverRunRegistration::Start::Started: break;
        case ArchiverRunRegistration::Start::Closed: return -2;
        case ArchiverRunRegistration::Start::Failed: return -1;
    }

    // The run ends at the first error line or at a stop; the archiver is
    // then ended rather than waited for, so that none outlives the run.
    const auto exit = child.wait([&] { return !errorLine.empty() || stopAsked(); }, kArchiverPollInterval);
    if (!exit) {
        // Set before endArchiver so that lines read while the child is being ended are not passed
        // on.
        ending = true;
        endArchiver(child);
    }
    // An error line wins over a stop and over the exit status.
    if (!errorLine.empty()) {
        // Called directly, bypassing pass, so the error still shows although ending is set.
        if (outputCallback) outputCallback(withoutLineEnd(errorLine));
        return -1;
    }
    // No exit and no error line: a cancel or stopArchiverRuns ended the run.
    if (!exit) {
        // Whatever lies at the zip path now is not this run's archive.
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(zipPath), ignored);
        return -2;
    }
    // A non-zero code or a signal; the text comes from exitText.
    if (!exit->succeeded()) {
        if (outputCallback) outputCallback(exitText(*exit));
        return -1;
    }
    // 0, or the errno of an earlier archiver that could not be ended.
    return status;
}

bool stopArchiverRuns(std::chrono::milliseconds timeout) {
    ArchiverRuns& runs = archiverRuns();
    std::unique_lock<std::mutex> lock(runs.mutex);
    // Never reset, so every later run in this process returns -2.
    runs.closed = true;
    // False when the timeout passes with a run still counted.
    return runs.runEnded.wait_for(lock, timeout, [&runs] { return runs.running == 0; });
}

int compressFolder(const std::string& zipPath, const std::string& folder, ArchiverCallback outputCallback,
                   ArchiverCallback logCallback) {
    // Any platform letter other than "W" packs with zip.
    if (KOVA::Platform::Info::getOsName() != "W")
        return compressFolderWithZip(zipPath, folder, std::move(outputCallback), std::move(logCallback));
    return compressFolder(getArchiverPath(), zipPath, folder, std::move(outputCallback), std::move(logCallback));
}

int compressFolder(const std::string& archiverPath, const std::string& zipPath, const std::string& folder,
                   ArchiverCallback outputCallback, ArchiverCallback logCallback) {
    const int result = runArchiver(archiverPath, zipPath, folder, kArchiverExclusions, outputCallback);
    // Results other than 0 and -1 (a cancel, a kill errno) log nothing.
    if (logCallback) {
        if (result == 0) logCallback("Compress Done.");
        if (result == -1) logCallback("Compress Failed.");
    }
    return result;
}

}  // namespace KOVA::Service
