/*
 * Serves a one-file FUSE file system directly over /dev/fuse: a root folder holding a file named
 * "held", whose bytes come from holdBytes and whose inode number is given at construction. mountAt
 * mounts the device descriptor and starts serve on a thread. serve waits on the device and on two
 * eventfds, one to stop and one to let held questions go. A GETATTR for the file from a process
 * running the executable given to watch is counted and signalled on askedFd_, and while hold_ is
 * set its answer is kept back until letGo.
 */
#include "support/test_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kova_test {
namespace {

// Node id that lookups hand out for "held"; the root is FUSE_ROOT_ID.
constexpr std::uint64_t kHeldNode = 2;
constexpr const char* kHeldName = "held";
// The largest request the kernel may hand over in one read.
constexpr std::size_t kRequestBuffer = 1024 * 1024 + 4096;
constexpr std::uint32_t kMaxWrite = 4096;

// Adding 1 makes the eventfd readable. Several raises before a lower wake poll once, because
// lower's read returns and zeroes the whole counter.
void raise(int eventFd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(eventFd, &one, sizeof one);
}

void lower(int eventFd)
{
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(eventFd, &value, sizeof value);
}

// Setting -1 makes a second call do nothing.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

TestFuse::TestFuse(std::uint64_t heldInode) : heldInode_(heldInode)
{
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0)
        throw std::runtime_error(std::string("cannot open /dev/fuse: ") + std::strerror(errno));
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    letGoFd_ = ::eventfd(0, EFD_CLOEXEC);
    askedFd_ = ::eventfd(0, EFD_CLOEXEC);
}

// letGo comes first so no question stays held, and the lazy unmount and stop let serve return
// before join. The descriptors close only after the thread has ended, since it polls them.
TestFuse::~TestFuse()
{
    letGo();
    if (!mountPoint_.empty())
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
    raise(stopFd_);
    if (server_.joinable())
        server_.join();
    for (int* fd : {&device_, &stopFd_, &letGoFd_, &askedFd_})
        closeFd(*fd);
}

// fd hands the open /dev/fuse descriptor to the mount. rootmode is the root's file type in octal,
// a directory, matching the S_IFDIR that serve reports.
std::string TestFuse::mountOptions() const
{
    return "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
           ",group_id=" + std::to_string(::getgid());
}

// Returns the mount's errno, or 0 once mounted and serving; the kernel's first request on the
// device is FUSE_INIT.
int TestFuse::mountAt(const std::string& mountPoint)
{
    if (::mount("kova-test-fuse", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, mountOptions().c_str()) != 0)
        return errno;
    mountPoint_ = mountPoint;
    startServing();
    return 0;
}

void TestFuse::holdBytes(std::string bytes)
{
    heldBytes_ = std::move(bytes);
}

void TestFuse::startServing()
{
    if (!server_.joinable())
        server_ = std::thread([this] { serve(); });
}

void TestFuse::watch(const std::string& executable, bool hold)
{
    std::lock_guard<std::mutex> lock(mutex_);
    watchedExecutable_ = executable;
    hold_ = hold;
}

// hold_ is cleared before the wake-up, so a GETATTR read after it is answered at once, while the
// server thread answers the questions already kept.
void TestFuse::letGo()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = false;
    }
    raise(letGoFd_);
}

// Compares the target of /proc/ID/exe with the watched path, using readlink's length n because it
// writes no terminating null. An empty watched path or a requester of 0 never matches.
bool TestFuse::isWatched(std::uint32_t requester)
{
    std::string watched;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watched = watchedExecutable_;
    }
    if (requester == 0 || watched.empty())
        return false;
    // The requester is a thread; /proc knows threads by their own id too.
    char link[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(requester) + "/exe").c_str(), link, sizeof link);
    return n > 0 && std::string(link, static_cast<std::size_t>(n)) == watched;
}

// The kernel expects the error as a negative errno in the header, and len counts header plus
// payload; with no payload only the header is written.
void TestFuse::reply(std::uint64_t unique, int error, const void* payload, std::size_t size)
{
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), size}};
    // A question the kernel gave up on (its asker was killed) takes no
    // answer: ENOENT, nothing to do.
    [[maybe_unused]] const ssize_t n = ::writev(device_, parts, size ? 2 : 1);
}

void TestFuse::serve()
{
    // Any node other than the root is described as the held file. blocks counts 512-byte units
    // rounded up, so 1000 bytes give (1000 + 511) / 512 = 2; an empty file is 0644, one with bytes
    // 0755.
    const auto attributesOf = [this](std::uint64_t node) {
        fuse_attr attr{};
        if (node == FUSE_ROOT_ID) {
            attr.ino = FUSE_ROOT_ID;
            attr.mode = S_IFDIR | 0755;
            attr.nlink = 2;
        } else {
            attr.ino = heldInode_;
            attr.mode = S_IFREG | (heldBytes_.empty() ? 0644 : 0755);
            attr.nlink = 1;
            attr.size = heldBytes_.size();
            attr.blocks = (heldBytes_.size() + 511) / 512;
        }
        attr.uid = ::getuid();
        attr.gid = ::getgid();
        attr.blksize = 4096;
        return attr;
    };
    // Attributes are never cached: every stat asks again.
    const auto answerAttributes = [&](std::uint64_t unique, std::uint64_t node) {
        fuse_attr_out out{};
        out.attr = attributesOf(node);
        reply(unique, 0, &out, sizeof out);
    };

    std::vector<char> buffer(kRequestBuffer);
    for (;;) {
        // Stop is checked before the let-go wake-up and the device, so a stop ends the loop even
        // with requests waiting. Kept questions are answered before the next request is read.
        pollfd watched[3] = {{device_, POLLIN, 0}, {stopFd_, POLLIN, 0}, {letGoFd_, POLLIN, 0}};
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[1].revents != 0)
            return;
        if (watched[2].revents != 0) {
            lower(letGoFd_);
            for (std::uint64_t unique : heldQuestions_)
                answerAttributes(unique, kHeldNode);
            heldQuestions_.clear();
        }
        if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return;  // the connection was ended
        if (!(watched[0].revents & POLLIN))
            continue;

        const ssize_t n = ::read(device_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == ENOENT || errno == EAGAIN)
                continue;
            return;  // ENODEV: unmounted
        }
        // A read too short for a header holds no request to answer.
        if (static_cast<std::size_t>(n) < sizeof(fuse_in_header))
            continue;
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* argument = buffer.data() + sizeof in;
        const std::size_t argumentSize = static_cast<std::size_t>(n) - sizeof in;

        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init{};
            // min copies only what arrived and leaves the rest zero.
            std::memcpy(&init, argument, std::min(sizeof init, argumentSize));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init.max_readahead;
            out.max_write = kMaxWrite;
            out.time_gran = 1;
            reply(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            // strnlen stops at the end of the read if the name lacks its null. Only "held" in the
            // root is found; every other lookup gets ENOENT.
            const std::string name(argument, strnlen(argument, argumentSize));
            if (in.nodeid != FUSE_ROOT_ID || name != kHeldName) {
                reply(in.unique, ENOENT, nullptr, 0);
                break;
            }
            fuse_entry_out out{};
            out.nodeid = kHeldNode;
            out.generation = 1;
            out.attr = attributesOf(kHeldNode);
            reply(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_GETATTR:
            // When holding, the unique is stored in heldQuestions_ and answered only when the
            // let-go eventfd wakes the loop, so the asker stays blocked in its stat until then.
            if (in.nodeid == kHeldNode && isWatched(in.pid)) {
                ++watched_;
                raise(askedFd_);
                bool hold = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    hold = hold_;
                }
                if (hold) {
                    heldQuestions_.push_back(in.unique);
                    break;
                }
            }
            answerAttributes(in.unique, in.nodeid);
            break;
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            reply(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_READ: {
            fuse_read_in read{};
            std::memcpy(&read, argument, std::min(sizeof read, argumentSize));
            // Clamped to the file: with 10 bytes, offset 8 and size 4096 give bytes 8 and 9.
            // Offset 20 gives from 10 and count 0, an empty answer that reads as end of file.
            // Reads of any other node answer empty.
            const std::size_t from = std::min<std::size_t>(read.offset, heldBytes_.size());
            const std::size_t count = std::min<std::size_t>(read.size, heldBytes_.size() - from);
            reply(in.unique, 0, in.nodeid == kHeldNode ? heldBytes_.data() + from : nullptr,
                  in.nodeid == kHeldNode ? count : 0);
            break;
        }
        case FUSE_READDIR:
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
            reply(in.unique, 0, nullptr, 0);  // the folder lists nothing
            break;
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.frsize = 4096;
            out.st.namelen = 255;
            reply(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            break;  // these take no answer
        default:
            // ENOSYS tells the kernel the operation is not supported.
            reply(in.unique, ENOSYS, nullptr, 0);
            break;
        }
    }
}

}  // namespace kova_test
