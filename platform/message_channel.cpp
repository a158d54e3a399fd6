#include "platform/message_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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
constexpr char kHandled = 1;

// The channel's diagnostics always reach the debug output (standard
// error), whatever the log switch says.
void debugLine(const std::string& text) { Core::Logger::Log(text, true); }

struct Channel {
    std::mutex lock;
    bool open = false;
    std::function<void(std::string)> receiver;  // set once, before the thread starts
    std::string path;
    pid_t owner = 0;  // the process that opened the channel; its children inherit this copy
};

Channel& channel()
{
    static Channel* instance = new Channel;  // the receiving thread may outlive static destruction
    return *instance;
}

thread_local bool onReceivingThread = false;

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

// Sends all of `data`; false when the connection fails or, with a
// `deadline`, when it passes first.
bool sendAll(int fd, const char* data, std::size_t size, std::optional<Clock::time_point> deadline = {})
{
    std::size_t sent = 0;
    while (sent < size) {
        if (deadline && !limitSendsTo(fd, *deadline))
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

void serveConnection(int fd)
{
    ucred peer{};
    if (!peerOf(fd, peer) || peer.uid != ::geteuid()) {
        debugLine("ipc refused a peer of user " + std::to_string(peer.uid));
        return;
    }
    const std::optional<std::string> text = readMessageBlock(fd);
    if (!text)
        return;
    runReceiver(*text);
    sendAll(fd, &kHandled, 1);
}

void serve(int listenFd)
{
    onReceivingThread = true;
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED)
                    ::usleep(100 * 1000);  // out of descriptors: let others close some
                continue;
            }
            debugLine(std::string("ipc channel closed: ") + std::strerror(errno));
            return;
        }
        serveConnection(fd);
        ::close(fd);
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
    std::vector<char> block(kMessageBlockSize);
    std::size_t received = 0;
    while (received < block.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        const ssize_t n = ::read(fd, block.data() + received, block.size() - received);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        received += static_cast<std::size_t>(n);
    }
    return messageFromBlock(std::string_view(block.data(), block.size()));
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
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !fillAddress(path, address)) {
        debugLine("ipc channel cannot be opened at " + path);
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // A socket left by an earlier process with this id (ids are reused).
    struct stat status{};
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid())
        ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, kListenBacklog) != 0) {
        debugLine("ipc channel cannot be opened at " + path + ": " + std::strerror(errno));
        ::close(fd);
        return;
    }

    if (receiver)
        state.receiver = std::move(receiver);
    state.path = path;
    state.owner = ::getpid();
    state.open = true;
    debugLine("################       g_KOVAWndHook is NULL ##############################");
    std::atexit(removeSocketFile);
    std::thread(serve, fd).detach();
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

    if (pid == ::getpid() && onReceivingThread) {
        // The receiving thread is busy running us: waiting for it would
        // never end.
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
            debugLine(std::string("ipc gave up on process ") + processId + ": its channel took no connection");
            ::close(fd);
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
        debugLine("ipc refused a channel not owned by process " + processId);
        ::close(fd);
        return;
    }
    std::vector<char> block(kMessageBlockSize, '\0');
    std::memcpy(block.data(), message.data(), message.size());
    if (!sendAll(fd, block.data(), block.size(), Clock::now() + kMessageDeadline)) {
        debugLine(std::string("ipc gave up on process ") + processId + ": the message was not taken");
        ::close(fd);
        return;
    }
    char answer = 0;
    while (::read(fd, &answer, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace KOVA::Platform::Misc
