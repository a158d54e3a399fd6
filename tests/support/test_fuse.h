// A FUSE file system served by a thread of the test, standing in for a
// share whose server stops answering: its root holds one file, "held", with
// the inode number the test gives, and it tells the test when a watched
// program asks for that file's attributes (the question a stat of the file
// puts to its file system).
//
// It speaks the kernel's FUSE protocol on /dev/fuse itself; no library.
// Mounting needs CAP_SYS_ADMIN: mount it in a mount namespace of the test's
// own (forked_child.h runWithOwnMounts), so that it never reaches the
// machine. Every other question is answered at once, so the file can be
// opened and closed and other programs on the machine are never kept
// waiting.
//
// The file is empty, or holds the bytes given to holdBytes(): a copy of a
// program then runs from it.
//
// Watched questions: those asked by a thread of a process whose executable
// is the one given to watch(). Each is counted and signalled on askedFd();
// it is answered at once, or, when the watch holds, not before letGo(), as
// a share that stopped answering would keep it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova_test {

class TestFuse {
public:
    // Opens /dev/fuse; nothing is mounted or served yet. Throws
    // std::runtime_error when /dev/fuse cannot be opened.
    explicit TestFuse(std::uint64_t heldInode);
    // Lets held questions go, stops serving and unmounts what mountAt
    // mounted (detached: a file still open keeps it until closed).
    ~TestFuse();
    TestFuse(const TestFuse&) = delete;
    TestFuse& operator=(const TestFuse&) = delete;

    // The options of a mount(2) of type "fuse" served by this object, for a
    // mount made by another process that shares the descriptor (a child in
    // a mount namespace of its own).
    std::string mountOptions() const;
    // From the start of serving on, "held" holds `bytes` and may be run
    // (mode 0755). Call before startServing() or mountAt().
    void holdBytes(std::string bytes);
    // Starts answering, once the mount is made: before it, /dev/fuse has
    // nothing to serve and tells so as an error.
    void startServing();
    // Mounts it at the empty folder `mountPoint` in the caller's mount
    // namespace and starts answering; errno of the mount, or 0.
    int mountAt(const std::string& mountPoint);

    // From now on, questions about "held" asked by processes running
    // `executable` (as /proc/<pid>/exe names it) are watched; held until
    // letGo() when `hold`.
    void watch(const std::string& executable, bool hold);
    // Readable (an eventfd) once a watched question has come.
    int askedFd() const { return askedFd_; }
    // How many watched questions have come.
    int watchedQuestions() const { return watched_.load(); }
    // Answers the held questions and holds no more.
    void letGo();

private:
    void serve();
    void reply(std::uint64_t unique, int error, const void* payload, std::size_t size);
    bool isWatched(std::uint32_t requester);

    std::uint64_t heldInode_;
    std::string heldBytes_;  // set before serving, read by the server thread only
    int device_ = -1;    // /dev/fuse
    int stopFd_ = -1;    // eventfd: end serving
    int letGoFd_ = -1;   // eventfd: answer the held questions
    int askedFd_ = -1;   // eventfd: a watched question came
    std::string mountPoint_;
    std::thread server_;

    std::mutex mutex_;
    std::string watchedExecutable_;  // empty: nothing watched
    bool hold_ = false;
    std::atomic<int> watched_{0};
    std::vector<std::uint64_t> heldQuestions_;  // server thread only
};

}  // namespace kova_test
