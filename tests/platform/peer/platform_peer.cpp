// A second process for the tests of the message channel, the single-
// instance guard and window raising. Each mode prints one "ready" line when
// it is set up, then keeps running until its standard input closes.
//
//   receive DIR              ipcOpen with a receiver that, after a short
//                            pause, writes message N to DIR/message-N (N from
//                            1), and throws for the text "throw"; a second
//                            ipcOpen offers a receiver that writes
//                            DIR/second-N instead. The text "hold" is
//                            written only after the input line "release"
//                            (answered "released"); the messages behind it
//                            wait meanwhile. The input line "fork" forks a
//                            child that exits normally at once; "forked" is
//                            printed once it has ended.
//   receive-as UID DIR       the same after switching to user UID
//   receive-later DIR        prints "pid N" and waits for the input line
//                            "open" before it does what receive does
//   stall                    listens where its message channel would, with
//                            the smallest queue, and never accepts
//   hold-lock PATH           creates PATH (mode 0644) and holds an flock on it
//   listen PATH              listens on a Unix socket at PATH, never accepts
//   window                   a mapped top-level X window with _NET_WM_PID;
//                            prints its id
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/message_channel.h"

namespace {

constexpr auto kHandlingTime = std::chrono::milliseconds(300);

void waitForInputEnd()
{
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
}

int receive(const std::string& dir)
{
    static std::atomic<int> handled{0};
    static std::mutex holdLock;
    static std::condition_variable releasedChanged;
    static bool released = false;
    KOVA::Platform::Misc::ipcOpen([dir](std::string text) {
        std::this_thread::sleep_for(kHandlingTime);
        if (text == "throw")
            throw std::runtime_error("receiver refused the text");
        if (text == "hold") {
            std::unique_lock guard(holdLock);
            releasedChanged.wait(guard, [] { return released; });
        }
        std::ofstream(dir + "/message-" + std::to_string(++handled), std::ios::binary) << text;
    });
    KOVA::Platform::Misc::ipcOpen([dir](std::string text) {
        std::ofstream(dir + "/second-" + std::to_string(++handled), std::ios::binary) << text;
    });
    // Asked before anything is printed: what it writes to std::cerr would
    // flush half a line of std::cout.
    const std::string path = KOVA::Platform::Misc::messageChannelPath(::getpid()).value_or("-");
    std::cout << "ready " << ::getpid() << " " << path << std::endl;
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "fork") {
            const pid_t child = ::fork();
            if (child == 0)
                std::exit(0);  // a normal exit: the exit handlers run
            ::waitpid(child, nullptr, 0);
            std::cout << "forked" << std::endl;
        } else if (command == "release") {
            std::lock_guard guard(holdLock);
            released = true;
            releasedChanged.notify_all();
            std::cout << "released" << std::endl;
        }
    }
    return 0;
}

// A listening Unix socket at `path` that is never accepted from; -1 when it
// cannot be made.
int listenAt(const std::string& path, int backlog)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0) {
        std::perror(path.c_str());
        return -1;
    }
    return fd;
}

int stall()
{
    const std::optional<std::string> path = KOVA::Platform::Misc::messageChannelPath(::getpid());
    if (!path || listenAt(*path, 0) < 0)
        return 2;
    std::cout << "ready " << ::getpid() << " " << *path << std::endl;
    waitForInputEnd();
    ::unlink(path->c_str());
    return 0;
}

int holdLock(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::perror(path.c_str());
        return 2;
    }
    std::cout << "ready" << std::endl;
    waitForInputEnd();
    return 0;
}

int listenOnly(const std::string& path)
{
    if (listenAt(path, 16) < 0)
        return 2;
    std::cout << "ready" << std::endl;
    waitForInputEnd();
    return 0;
}

int window()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::cerr << "no display\n";
        return 2;
    }
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 320, 240, 0, 0, 0);
    const long pid = ::getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(display, window, "peer window");
    XMapWindow(display, window);
    XSync(display, False);
    std::cout << "ready " << window << std::endl;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        if (::poll(fds, 2, -1) < 0)
            continue;
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0)
                break;
        }
    }
    XCloseDisplay(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "receive" && argc == 3)
        return receive(argv[2]);
    if (mode == "receive-later" && argc == 3) {
        std::cout << "pid " << ::getpid() << std::endl;
        std::string line;
        if (!std::getline(std::cin, line) || line != "open")
            return 2;
        return receive(argv[2]);
    }
    if (mode == "receive-as" && argc == 4) {
        const uid_t uid = static_cast<uid_t>(std::stoul(argv[2]));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
            std::perror("setuid");
            return 2;
        }
        ::unsetenv("XDG_RUNTIME_DIR");
        return receive(argv[3]);
    }
    if (mode == "stall" && argc == 2)
        return stall();
    if (mode == "hold-lock" && argc == 3)
        return holdLock(argv[2]);
    if (mode == "listen" && argc == 3)
        return listenOnly(argv[2]);
    if (mode == "window")
        return window();
    std::cerr << "usage: platform_peer receive DIR | receive-as UID DIR | receive-later DIR | stall |\n"
                 "                     hold-lock PATH | listen PATH | window\n";
    return 2;
}
