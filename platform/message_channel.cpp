#include "platform/message_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "platform/xdg_folders.h"

namespace KOVA::Platform::Misc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 16;
// Connections the receiving end holds open at once, being read or waiting
// for their turn to run; beyond that it takes no more until one closes.
constexpr std::size_t kMaxOpenConnections = 64;
// The receiver's two answers on a connection.
constexpr char kTaken = 1;
constexpr char kHandled = 2;

// The channel's diagnostics always reach the debug output (standard
// error), whatever the log switch says.
void debugLine(const std::string& text) { Core::Logger::Log(text, true); }

// A message taken whole, waiting for its turn to run; its connection stays
// open for the handled answer.
struct TakenMessage {
    int fd;
    std::string text;
};

struct Channel {
    std::mutex lock;
    bool open = false;
    std::function<void(std::string)> receiver;  // set once, before the threads start
    std::string path;
    pid_t owner = 0;  // the process that opened the channel; its children inherit this copy

    // From the receiving thread to the running thread, in arrival order.
    std::mutex queueLock;
    std::condition_variable queued;
    std::deque<TakenMessage> taken;
    // Connections open on the receiving end: those being read, those taken
    // and not yet answered as handled.
    std::size_t openConnections = 0;  // under queueLock
    int wakeFd = -1;  // eventfd: the running thread closed a connection
};

Channel& channel()
{
    static Channel* instance = new Channel;  // the channel's threads may outlive static destruction
    return *instance;
}

thread_local bool onRunningThread = false;

// Runs at exit in the process that opened the channel, and in every child
// it forked since (atexit handlers are inherited): only the first removes.
void removeSocketFile()
{
    const Channel& state = channel();
    if (!state.path.empty() && state.owner == ::getpid())
        ::unlink(state.path.c_str());
}

bool fillAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool peerOf(int fd, ucred& peer)
{
    socklen_t length = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer);
}

// Limits the blocking connect and sends of `fd` to what is left until
// `deadline` (for a Unix socket, SO_SNDTIMEO bounds connect too); false when
// nothing is left.
bool limitSendsTo(int fd, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(left % 1000000);
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

// Sends all of `data`; false when the connection fails or `deadline`
// passes first.
bool sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < size) {
        if (!limitSendsTo(fd, deadline))
            return false;
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits until `deadline` for the receiver's taken answer; false when it
// does not come (the connection ends or the deadline passes first).
bool awaitTaken(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        char answer = 0;
        const ssize_t n = ::read(fd, &answer, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1 && answer == kTaken;
    }
}

// Looks, without waiting, whether the taken answer has come.
bool takenMeanwhile(int fd)
{
    char answer = 0;
    ssize_t n = 0;
    while ((n = ::recv(fd, &answer, 1, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return n == 1 && answer == kTaken;
}

// Waits, without limit, for what became of a taken message: true when it
// was handled, false when the stream ends first (the receiver dropped it
// unrun, or the receiving process ended).
bool awaitHandled(int fd)
{
    char answer = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, &answer, 1)) < 0 && errno == EINTR) {
    }
    return n == 1 && answer == kHandled;
}

void runReceiver(const std::string& text)
{
    debugLine("################   Copy Data Called ##############################");
    const auto& receiver = channel().receiver;
    if (!receiver)
        return;
    try {
        receiver(text);
    } catch (const std::exception& error) {
        debugLine(std::string("ipc receiver failed: ") + error.what());
    } catch (...) {
        debugLine("ipc receiver failed");
    }
}

// One block coming in on a connection, read a step at a time as its bytes
// arrive, never past its end.
class BlockReader {
public:
    enum class Step { More, Whole, Ended };

    // One read of what `fd` has ready: More until the block is whole; Ended
    // when the stream ends or fails first.
    Step readFrom(int fd)
    {
        const ssize_t n = ::read(fd, block_.data() + received_, block_.size() - received_);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return Step::More;
        if (n <= 0)
            return Step::Ended;
        received_ += static_cast<std::size_t>(n);
        return received_ == block_.size() ? Step::Whole : Step::More;
    }
    std::string text() const { return messageFromBlock(std::string_view(block_.data(), block_.size())); }

private:
    std::vector<char> block_ = std::vector<char>(kMessageBlockSize);
    std::size_t received_ = 0;
};

// Closes a connection of the receiving end and gives its room back.
void releaseConnection(int fd)
{
    ::close(fd);
    Channel& state = channel();
    std::lock_guard guard(state.queueLock);
    --state.openConnections;
}

// A whole message whose sender has stopped waiting: it never runs.
void dropUnrun(int fd)
{
    debugLine("ipc dropped a message whose sender had stopped waiting");
    releaseConnection(fd);
}

// Whether the sender of a taken message has hung up: the stream has ended
// (nothing follows a block), or was reset by a sender process that ended
// with the taken answer unread.
bool senderHungUp(int fd)
{
    char next = 0;
    ssize_t n = 0;
    while ((n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The running thread: runs the receiver for one taken message at a time,
// in arrival order, then answers it as handled; a message whose sender has
// hung up by its turn is dropped instead.
void run()
{
    onRunningThread = true;
    Channel& state = channel();
    for (;;) {
        TakenMessage message;
        {
            std::unique_lock guard(state.queueLock);
            state.queued.wait(guard, [&state] { return !state.taken.empty(); });
            message = std::move(state.taken.front());
            state.taken.pop_front();
        }
        if (senderHungUp(message.fd)) {
            dropUnrun(message.fd);
        } else {
            runReceiver(message.text);
            ::send(message.fd, &kHandled, 1, MSG_NOSIGNAL | MSG_DONTWAIT);  // the sender may have gone
            releaseConnection(message.fd);
        }
        // The receiving thread may be waiting for room to take connections.
        const std::uint64_t one = 1;
        if (::write(state.wakeFd, &one, sizeof(one)) < 0) {
            // Only a full counter fails, and then a wake-up is pending anyway.
        }
    }
}

// A connection of the receiving thread whose block is still coming.
struct Incoming {
    int fd;
    Clock::time_point deadline;
    BlockReader block;
};

// Answers a whole block as taken and queues it to run. A sender that has
// closed its connection is gone (the answer fails): its message is dropped
// unrun.
void take(int fd, std::string text)
{
    if (::send(fd, &kTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        dropUnrun(fd);
        return;
    }
    Channel& state = channel();
    std::lock_guard guard(state.queueLock);
    state.taken.push_back({fd, std::move(text)});
    state.queued.notify_one();
}

// Accepts what waits in the queue, as long as there is room; false when
// the channel can take no connection ever again.
bool acceptWaiting(int listenFd, std::list<Incoming>& incoming)
{
    Channel& state = channel();
    for (;;) {
        {
            std::lock_guard guard(state.queueLock);
            if (state.openConnections >= kMaxOpenConnections)
                return true;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                return true;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                ::usleep(100 * 1000);  // out of descriptors: let others close some
                return true;
            }
            debugLine(std::string("ipc channel closed: ") + std::strerror(errno));
            return false;
        }
        ucred peer{};
        if (!peerOf(fd, peer) || peer.uid != ::geteuid()) {
            debugLine("ipc refused a peer of user " + std::to_string(peer.uid));
            ::close(fd);
            continue;
        }
        {
            std::lock_guard guard(state.queueLock);
            ++state.openConnections;
        }
        incoming.push_back({fd, Clock::now() + kMessageDeadline, {}});
    }
}

// The receiving thread: reads the blocks of all its connections at once, so
// a peer that sends slowly holds up nobody else, and gives each one
// kMessageDeadline from its accept to come whole.
void receive(int listenFd)
{
    Channel& state = channel();
    std::list<Incoming> incoming;
    std::vector<pollfd> ready;
    for (;;) {
        bool room = false;
        {
            std::lock_guard guard(state.queueLock);
            room = state.openConnections < kMaxOpenConnections;
        }
        ready.clear();
        ready.push_back({state.wakeFd, POLLIN, 0});
        ready.push_back({room ? listenFd : -1, POLLIN, 0});
        Clock::time_point first = Clock::time_point::max();
        for (const Incoming& connection : incoming) {
            ready.push_back({connection.fd, POLLIN, 0});
            first = std::min(first, connection.deadline);
        }
        int timeout = -1;
        if (!incoming.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
        }
        if (::poll(ready.data(), ready.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            debugLine(std::string("ipc channel closed: ") + std::strerror(errno));
            return;
        }

        if (ready[0].revents != 0) {
            std::uint64_t closed = 0;
            if (::read(state.wakeFd, &closed, sizeof(closed)) < 0) {
                // Already drained: the room is counted under queueLock anyway.
            }
        }
        const Clock::time_point now = Clock::now();
        auto connection = incoming.begin();
        for (std::size_t i = 2; i < ready.size(); ++i) {
            const auto current = connection++;
            BlockReader::Step step = BlockReader::Step::More;
            if (ready[i].revents != 0)
                step = current->block.readFrom(current->fd);
            if (step == BlockReader::Step::Whole)
                take(current->fd, current->block.text());
            else if (step == BlockReader::Step::Ended || now >= current->deadline)
                releaseConnection(current->fd);  // ended early, or too slow: no message
            else
                continue;
            incoming.erase(current);
        }
        if (ready[1].revents != 0 && !acceptWaiting(listenFd, incoming))
            return;
    }
}

}  // namespace

std::optional<std::string> messageChannelPath(pid_t pid)
{
    const std::optional<std::filesystem::path> folder = Xdg::userRuntimeFolder();
    if (!folder)
        return std::nullopt;
    std::string path = folder->string();
    path += "/kova-ipc-";
    path += std::to_string(pid);
    path += ".sock";
    return path;
}

std::string messageFromBlock(std::string_view block)
{
    return std::string(block.substr(0, block.find('\0')));
}

std::optional<std::string> readMessageBlock(int fd, std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    BlockReader block;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        switch (block.readFrom(fd)) {
        case BlockReader::Step::Whole: return block.text();
        case BlockReader::Step::Ended: return std::nullopt;
        case BlockReader::Step::More: break;
        }
    }
}

void ipcOpen(std::function<void(std::string)> receiver)
{
    Channel& state = channel();
    std::lock_guard guard(state.lock);
    if (state.open)
        return;

    const std::optional<std::string> where = messageChannelPath(::getpid());
    if (!where) {
        debugLine("ipc channel cannot be opened: no runtime folder");
        return;
    }
    const std::string& path = *where;
    sockaddr_un address{};
    // Non-blocking: the receiving thread accepts only what poll says waits.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const auto fail = [&](const std::string& line) {
        debugLine(line);
        if (fd >= 0)
            ::close(fd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    };
    if (fd < 0 || wakeFd < 0 || !fillAddress(path, address)) {
        fail("ipc channel cannot be opened at " + path);
        return;
    }
    // A socket left by an earlier process with this id (ids are reused).
    struct stat status{};
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid())
        ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, kListenBacklog) != 0) {
        fail("ipc channel cannot be opened at " + path + ": " + std::strerror(errno));
        return;
    }

    if (receiver)
        state.receiver = std::move(receiver);
    state.path = path;
    state.owner = ::getpid();
    state.wakeFd = wakeFd;
    state.open = true;
    debugLine("################       g_KOVAWndHook is NULL ##############################");
    std::atexit(removeSocketFile);
    std::thread(run).detach();
    std::thread(receive, fd).detach();
}

void ipcSend(const std::string& processId, const std::string& message)
{
    long pid = 0;
    try {
        pid = std::stol(processId);
    } catch (const std::invalid_argument& error) {
        debugLine("ipc Send Test std::invalid_argument");
        debugLine(error.what());
        return;
    } catch (const std::exception& error) {
        debugLine("ipc Send Test std::exception");
        debugLine(error.what());
        return;
    }
    if (message.size() + 1 > kMessageBlockSize || pid <= 0 || pid > static_cast<long>(INT32_MAX))
        return;

    if (pid == ::getpid() && onRunningThread) {
        // The running thread is busy running us: waiting for it would never
        // end.
        runReceiver(message);
        return;
    }

    const std::optional<std::string> path = messageChannelPath(static_cast<pid_t>(pid));
    sockaddr_un address{};
    if (!path || !fillAddress(*path, address))
        return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // A full queue makes connect wait for room, as long as the send limit
    // allows; EAGAIN then means the deadline passed.
    const Clock::time_point connectDeadline = Clock::now() + kMessageDeadline;
    for (;;) {
        if (!limitSendsTo(fd, connectDeadline)) {
            ::close(fd);
            debugLine(std::string("ipc gave up on process ") + processId + ": its channel took no connection");
            return;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            break;
        if (errno != EINTR && errno != EAGAIN) {
            ::close(fd);  // that process has no open channel
            return;
        }
    }
    ucred peer{};
    if (!peerOf(fd, peer) || peer.pid != static_cast<pid_t>(pid) || peer.uid != ::geteuid()) {
        ::close(fd);
        debugLine("ipc refused a channel not owned by process " + processId);
        return;
    }
    // Until the receiver has taken the whole message, a stopped or stalled
    // receiver must not hold the sender: one deadline for the block and the
    // taken answer. A message the receiver took is then waited for without
    // limit, however long the receiver runs; the wait ends when its process
    // does.
    std::vector<char> block(kMessageBlockSize, '\0');
    std::memcpy(block.data(), message.data(), message.size());
    const Clock::time_point takenDeadline = Clock::now() + kMessageDeadline;
    if (sendAll(fd, block.data(), block.size(), takenDeadline) && awaitTaken(fd, takenDeadline)) {
        awaitHandled(fd);  // the stream ends early only with the receiving process
        ::close(fd);
        return;
    }
    // Giving up (see the header): the hang-up first, then the look for an
    // answer that came meanwhile; an answer found leaves the outcome to the
    // receiver. The line is logged only once the connection is closed, so
    // a sender held up writing it holds no message open.
    ::shutdown(fd, SHUT_WR);
    const bool handled = takenMeanwhile(fd) && awaitHandled(fd);
    ::close(fd);
    if (!handled)
        debugLine(std::string("ipc gave up on process ") + processId + ": the message was not taken");
}

}  // namespace KOVA::Platform::Misc
