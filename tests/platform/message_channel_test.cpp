#include "platform/message_channel.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/private_tmp.h"
#include "support/run_program.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace {

using namespace KOVA::Platform;
using Misc::kMessageBlockSize;
using Misc::kMessageDeadline;

constexpr auto kReadyWait = std::chrono::seconds(20);
constexpr int kReadyWaitMs = static_cast<int>(std::chrono::milliseconds(kReadyWait).count());

// --- Reading a block ------------------------------------------------------

// Bytes written into a pipe whose writing end is closed afterwards.
class PipeWithBytes {
public:
    explicit PipeWithBytes(const std::string& bytes)
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~PipeWithBytes() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

TEST(MessageBlock, TextEndsAtTheFirstZeroOrAtTheBlocksEnd)
{
    struct Case {
        const char* name;
        std::string block;
        std::string text;
    };
    std::string padded = "hello";
    padded.resize(kMessageBlockSize, '\0');
    std::string withTail = "a";
    withTail += '\0';
    withTail += "hidden";
    withTail.resize(kMessageBlockSize, 'z');
    const Case cases[] = {
        {"ZeroTerminated", padded, "hello"},
        {"BytesAfterTheZeroIgnored", withTail, "a"},
        {"NoZeroCutAtTheEnd", std::string(kMessageBlockSize, 'x'), std::string(kMessageBlockSize, 'x')},
        {"EmptyText", std::string(kMessageBlockSize, '\0'), ""},
    };
    for (const Case& c : cases) {
        PipeWithBytes pipe(c.block);
        EXPECT_EQ(Misc::readMessageBlock(pipe.fd()), c.text) << c.name;
    }
}

TEST(MessageBlock, ReadsNothingPastTheBlock)
{
    PipeWithBytes pipe(std::string(kMessageBlockSize, 'x') + "next");
    EXPECT_EQ(Misc::readMessageBlock(pipe.fd())->size(), kMessageBlockSize);
    char rest[8] = {};
    EXPECT_EQ(::read(pipe.fd(), rest, sizeof(rest)), 4);
    EXPECT_STREQ(rest, "next");
}

TEST(MessageBlock, AShortBlockCarriesNoMessage)
{
    PipeWithBytes pipe("short text without the rest of its block");
    EXPECT_EQ(Misc::readMessageBlock(pipe.fd()), std::nullopt);
}

TEST(MessageChannel, SocketInTheRuntimeFolderElseInTheUsersPrivateFolder)
{
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old != nullptr ? old : "";
    std::string privateSocket = "/tmp/kova-runtime-";
    privateSocket += std::to_string(::geteuid());
    privateSocket += "/kova-ipc-42.sock";
    struct Case {
        const char* runtime;  // nullptr: unset
        std::string path;
    };
    const Case cases[] = {
        {"/run/user/1000", "/run/user/1000/kova-ipc-42.sock"},
        {"relative/dir", privateSocket},
        {"", privateSocket},
        {nullptr, privateSocket},
    };
    for (const Case& c : cases) {
        if (c.runtime != nullptr)
            ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(Misc::messageChannelPath(42), c.path) << (c.runtime != nullptr ? c.runtime : "unset");
    }
    if (old != nullptr)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

// --- Two processes ----------------------------------------------------------

std::string peerProgram() { return kova_test::buildDir() + "/tests/kova_platform_peer"; }

// The receiving process: platform_peer in one of its receive modes, with a
// private folder for the messages it handled.
class Receiver {
public:
    explicit Receiver(std::vector<std::string> modeArgs = {"receive"}) { start(std::move(modeArgs), {}); }
    // A receiver that opens its channel only after `beforeOpen` has been
    // given its process id.
    explicit Receiver(const std::function<void(pid_t)>& beforeOpen) { start({"receive-later"}, beforeOpen); }
    ~Receiver()
    {
        program_->closeInput();
        program_->finish();
        std::filesystem::remove_all(dir_);
    }

    std::string pid() const { return std::to_string(program_->pid()); }
    const std::string& socketPath() const { return path_; }
    // Text of the N-th message handled by the first or second receiver;
    // nullopt when there is none.
    std::optional<std::string> message(int n, const char* receiver = "message") const
    {
        std::string name = receiver;
        name += '-';
        name += std::to_string(n);
        const std::filesystem::path file = std::filesystem::path(dir_) / name;
        if (!std::filesystem::exists(file))
            return std::nullopt;
        return kova_test::readAll(file);
    }
    std::string errors()
    {
        program_->closeInput();
        return program_->finish().err;
    }
    // Sends the receiver a command line and waits for its reply.
    bool command(const std::string& line, const std::string& reply)
    {
        program_->write(line + "\n");
        return program_->waitForOutput(reply + "\n", kReadyWait);
    }

private:
    void start(std::vector<std::string> modeArgs, const std::function<void(pid_t)>& beforeOpen)
    {
        dir_ = kova_test::makeTempDir("channel");
        std::filesystem::permissions(dir_, std::filesystem::perms::all);
        kova_test::ProgramSpec spec;
        spec.program = peerProgram();
        spec.args = std::move(modeArgs);
        spec.args.push_back(dir_);
        program_ = std::make_unique<kova_test::RunningProgram>(spec);
        if (beforeOpen) {
            if (!program_->waitForOutput("\n", kReadyWait))
                throw std::runtime_error("receiver did not start: " + program_->outputSoFar());
            beforeOpen(program_->pid());
            program_->write("open\n");
        }
        // The ready line comes in one write: once it begins, it is whole.
        if (!program_->waitForOutput("ready ", kReadyWait))
            throw std::runtime_error("receiver did not open: " + program_->outputSoFar());
        for (const std::string& line : kova_test::splitLines(program_->outputSoFar())) {
            if (line.starts_with("ready "))
                path_ = line.substr(line.rfind(' ') + 1);
        }
    }

    std::string dir_;
    std::string path_;
    std::unique_ptr<kova_test::RunningProgram> program_;
};

TEST(MessageChannel, TheLongestMessageArrivesWhole)
{
    Receiver receiver;
    const std::string message = kova_test::noise(kMessageBlockSize - 1, 7);
    std::string text = message;
    for (char& c : text)
        c = c == '\0' ? '0' : c;  // a zero would end the text early
    Misc::ipcSend(receiver.pid(), text);
    EXPECT_EQ(receiver.message(1), text);
}

TEST(MessageChannel, SenderReturnsOnlyAfterTheReceiverRan)
{
    Receiver receiver;  // takes a while over each message before writing it
    Misc::ipcSend(receiver.pid(), "first");
    EXPECT_EQ(receiver.message(1), "first");
    Misc::ipcSend(receiver.pid(), "second");
    EXPECT_EQ(receiver.message(2), "second");
}

TEST(MessageChannel, MessagesThatAreNotSent)
{
    Receiver receiver;
    testing::internal::CaptureStderr();
    Misc::ipcSend(receiver.pid(), std::string(kMessageBlockSize, 'x'));  // no room for the zero
    Misc::ipcSend("abc", "to nobody");
    Misc::ipcSend("99999999999999999999999", "to nobody");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("ipc Send Test std::invalid_argument\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("ipc Send Test std::exception\n"), std::string::npos) << errors;

    Misc::ipcSend(receiver.pid(), "marker");
    EXPECT_EQ(receiver.message(1), "marker");  // the first message handled
    EXPECT_EQ(receiver.message(2), std::nullopt);
}

TEST(MessageChannel, ASecondOpenKeepsTheFirstReceiver)
{
    Receiver receiver;
    Misc::ipcSend(receiver.pid(), "who gets this");
    EXPECT_EQ(receiver.message(1), "who gets this");
    EXPECT_EQ(receiver.message(1, "second"), std::nullopt);
}

TEST(MessageChannel, AReceiverThatThrowsDoesNotEndTheChannel)
{
    Receiver receiver;
    Misc::ipcSend(receiver.pid(), "throw");
    Misc::ipcSend(receiver.pid(), "after the failure");
    EXPECT_EQ(receiver.message(1), "after the failure");
    EXPECT_NE(receiver.errors().find("receiver refused the text"), std::string::npos);
}

// Connects to a socket path; -1 when nothing listens there.
int connectTo(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(MessageChannel, ABlockWithoutZeroIsCutAtItsEnd)
{
    Receiver receiver;
    const int fd = connectTo(receiver.socketPath());
    ASSERT_GE(fd, 0);
    const std::string block(kMessageBlockSize, 'q');
    ASSERT_EQ(::send(fd, (block + "overflow").data(), block.size() + 8, MSG_NOSIGNAL),
              static_cast<ssize_t>(block.size() + 8));
    char taken = 0;
    char handled = 0;
    EXPECT_EQ(::read(fd, &taken, 1), 1);
    EXPECT_EQ(::read(fd, &handled, 1), 1);  // handled before this answer
    EXPECT_NE(taken, handled);
    ::close(fd);
    EXPECT_EQ(receiver.message(1), block);
}

TEST(MessageChannel, APeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to start the receiver as another user";
    Receiver receiver({"receive-as", "65534"});
    const int fd = connectTo(receiver.socketPath());  // root may connect to any socket
    ASSERT_GE(fd, 0);
    std::string block = "from another user";
    block.resize(kMessageBlockSize, '\0');
    ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    char answer = 0;
    EXPECT_LE(::read(fd, &answer, 1), 0);  // closed (or reset) without the answer byte
    ::close(fd);
    EXPECT_EQ(receiver.message(1), std::nullopt);
    EXPECT_NE(receiver.errors().find("ipc refused a peer of user 0"), std::string::npos);
}

TEST(MessageChannel, TheSenderTalksOnlyToTheProcessItNamed)
{
    // A socket planted under the name of a process that opened no channel.
    ChildProcess bystander;
    ASSERT_TRUE(bystander.start({"sleep", "30"}));
    const std::optional<std::string> where = Misc::messageChannelPath(bystander.pid());
    ASSERT_TRUE(where);
    const std::string& path = *where;
    const int planted = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(planted, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(planted, 1), 0);

    testing::internal::CaptureStderr();
    Misc::ipcSend(std::to_string(bystander.pid()), "secret");
    const std::string errors = testing::internal::GetCapturedStderr();

    const int accepted = ::accept4(planted, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    char byte = 0;
    EXPECT_EQ(::read(accepted, &byte, 1), 0) << "the planted socket received bytes";
    EXPECT_NE(errors.find("ipc refused a channel not owned by process"), std::string::npos) << errors;
    ::close(accepted);
    ::close(planted);
    ::unlink(path.c_str());
    bystander.kill();
    bystander.wait();
}

TEST(MessageChannel, OnlyTheProcessThatOpenedTheChannelRemovesItsSocket)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.command("fork", "forked"));  // its child has exited normally
    EXPECT_TRUE(std::filesystem::is_socket(receiver.socketPath()));
    Misc::ipcSend(receiver.pid(), "after the child");
    EXPECT_EQ(receiver.message(1), "after the child");

    receiver.errors();  // the receiving process ends normally
    EXPECT_FALSE(std::filesystem::exists(receiver.socketPath()));
}

// --- Deadlines ---------------------------------------------------------------

// A process whose channel listens with the smallest queue and never accepts.
class StalledChannel {
public:
    StalledChannel()
    {
        kova_test::ProgramSpec spec;
        spec.program = peerProgram();
        spec.args = {"stall"};
        program_ = std::make_unique<kova_test::RunningProgram>(spec);
        if (!program_->waitForOutput("\n", kReadyWait))
            throw std::runtime_error("stalled channel did not start: " + program_->outputSoFar());
        const std::string line = kova_test::splitLines(program_->outputSoFar()).front();
        path_ = line.substr(line.rfind(' ') + 1);
    }
    ~StalledChannel() { end(); }

    std::string pid() const { return std::to_string(program_->pid()); }
    const std::string& socketPath() const { return path_; }
    // Ends the process: its socket closes, and a connect waiting for room
    // fails at once.
    void end() { program_->finish(); }

private:
    std::string path_;
    std::unique_ptr<kova_test::RunningProgram> program_;
};

TEST(MessageChannel, ASenderGivesUpOnAChannelThatTakesNoConnection)
{
    StalledChannel stalled;
    // Fill its queue: a further connect has to wait for room.
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        stalled.socketPath().copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_FALSE(queued.empty());

    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto sent = std::async(std::launch::async, [&stalled] { Misc::ipcSend(stalled.pid(), "never taken"); });
    if (sent.wait_for(kMessageDeadline * 6) != std::future_status::ready) {
        ADD_FAILURE() << "the sender still waits long after its deadline";
        stalled.end();
    }
    sent.get();
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_GE(waited, kMessageDeadline) << "a channel with a full queue gets the whole deadline to make room";
    std::string gaveUp = "ipc gave up on process ";
    gaveUp += stalled.pid();
    gaveUp += ": its channel took no connection";
    EXPECT_NE(errors.find(gaveUp), std::string::npos) << errors;
    for (int fd : queued)
        ::close(fd);
}

// Sends "never taken" to `pid`, whose channel never takes a message
// whole, and checks that the sender gives up at the deadline of the block
// and its "taken" answer, no later: `release` ends the silence if it waits
// far beyond that.
void expectSenderGivesUp(const std::string& pid, const std::function<void()>& release)
{
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto sent = std::async(std::launch::async, [&pid] { Misc::ipcSend(pid, "never taken"); });
    if (sent.wait_for(kMessageDeadline * 6) != std::future_status::ready) {
        ADD_FAILURE() << "the sender still waits long after its deadline";
        release();
    }
    sent.get();
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_GE(waited, kMessageDeadline) << "the receiver gets the whole deadline to take the message";
    std::string gaveUp = "ipc gave up on process ";
    gaveUp += pid;
    gaveUp += ": the message was not taken";
    EXPECT_NE(errors.find(gaveUp), std::string::npos) << errors;
}

// Stops every thread of process `pid` and waits until all are stopped.
void stopProcess(pid_t pid)
{
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    for (;;) {
        bool allStopped = true;
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            const std::string stat = kova_test::readAll(task.path() / "stat");
            const std::size_t state = stat.rfind(") ");
            allStopped = allStopped && state != std::string::npos && stat[state + 2] == 'T';
        }
        if (allStopped)
            return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "process " << pid << " did not stop";
        std::this_thread::yield();
    }
}

// Connect lands in the queue of a stopped receiver and the block fits the
// socket's buffer: only the "taken" answer can tell that nobody took it.
// The message is not run once the receiver goes on: its sender has gone.
TEST(MessageChannel, ASenderGivesUpOnAStoppedReceiver)
{
    Receiver receiver;
    const pid_t pid = static_cast<pid_t>(std::stol(receiver.pid()));
    stopProcess(pid);
    expectSenderGivesUp(receiver.pid(), [pid] { ::kill(pid, SIGCONT); });
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    Misc::ipcSend(receiver.pid(), "after the stop");
    EXPECT_EQ(receiver.message(1), "after the stop");
    EXPECT_EQ(receiver.message(2), std::nullopt);
    EXPECT_NE(receiver.errors().find("ipc dropped a message whose sender had stopped waiting"), std::string::npos);
}

// A pipe holding as much as it can: a further write of any size blocks until
// the test reads from it.
class FullPipe {
public:
    FullPipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        const std::string page(4096, 'f');
        while (::write(fds[1], page.data(), page.size()) > 0) {
        }
        while (::write(fds[1], "f", 1) == 1) {
        }
        for (int fd : fds)
            ::fcntl(fd, F_SETFL, 0);  // from now on its writer blocks
        read_ = fds[0];
        write_ = fds[1];
    }
    ~FullPipe()
    {
        closeWriteEnd();
        ::close(read_);
    }
    int writeEnd() const { return write_; }
    void closeWriteEnd()
    {
        if (write_ >= 0)
            ::close(write_);
        write_ = -1;
    }
    // Everything until every writer has closed it (or nothing came for
    // kReadyWait).
    std::string drain()
    {
        std::string bytes;
        char buffer[65536];
        for (pollfd ready{read_, POLLIN, 0}; ::poll(&ready, 1, kReadyWaitMs) > 0;) {
            const ssize_t n = ::read(read_, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

// A forked child of the test that sends one message, its standard error on
// `errorOutput`, and exits; killed and reaped with this object if it is still
// there.
class ForkedSender {
public:
    ForkedSender(const std::string& pid, const std::string& message, int errorOutput) : pid_(::fork())
    {
        if (pid_ == 0) {
            ::dup2(errorOutput, STDERR_FILENO);
            ::close_range(3, ~0U, 0);  // holds none of the test's pipes open
            Misc::ipcSend(pid, message);
            ::_exit(0);
        }
        EXPECT_GT(pid_, 0);
    }
    ~ForkedSender()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            exitedNormally();
        }
    }
    // Waits for the child's end.
    bool exitedNormally()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // True once the child is blocked writing to its standard error (its
    // only thread: the first two fields of /proc/<pid>/syscall); false when
    // it ends first, or after `limit`.
    bool blockedWritingStandardError(std::chrono::milliseconds limit) const
    {
        const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
        const std::string writeToStandardError = std::to_string(SYS_write) + " 0x2 ";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!kova_test::readAll(path).starts_with(writeToStandardError)) {
            siginfo_t ended{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid == pid_ || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    pid_t pid_;
};

// The sender gives up on a stopped receiver and is then held writing its
// give-up line (its standard error a full pipe) while the receiver goes on:
// the message must not run meanwhile.
TEST(MessageChannel, AMessageGivenUpOnNeverRunsWhileItsSenderIsHeldLoggingIt)
{
    Receiver receiver;
    const pid_t pid = static_cast<pid_t>(std::stol(receiver.pid()));
    stopProcess(pid);
    FullPipe senderErrors;
    const auto start = std::chrono::steady_clock::now();
    ForkedSender sender(receiver.pid(), "given up", senderErrors.writeEnd());
    senderErrors.closeWriteEnd();

    const bool held = sender.blockedWritingStandardError(kMessageDeadline * 6);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(held) << "the sender never wrote to its standard error";
    EXPECT_GE(waited, kMessageDeadline) << "the sender logged before its deadline";

    // Taken and run in the order of their connections: once this message
    // has run, the first has run before it or been dropped.
    Misc::ipcSend(receiver.pid(), "after the give-up");
    EXPECT_EQ(receiver.message(1), "after the give-up");
    EXPECT_EQ(receiver.message(2), std::nullopt);
    EXPECT_NE(receiver.errors().find("ipc dropped a message whose sender had stopped waiting"), std::string::npos);

    const std::string log = senderErrors.drain();  // lets the sender go on
    EXPECT_TRUE(sender.exitedNormally());
    std::string gaveUp = "ipc gave up on process ";
    gaveUp += receiver.pid();
    gaveUp += ": the message was not taken\n";
    EXPECT_EQ(log.substr(std::min(log.size(), log.find_first_not_of('f'))), gaveUp) << "what the sender logged";
}

// Connects to `path` and sends `text` as one whole block; -1 when nothing
// listens there.
int sendBlock(const std::string& path, const std::string& text)
{
    const int fd = connectTo(path);
    std::string block = text;
    block.resize(kMessageBlockSize, '\0');
    if (fd >= 0 && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One answer byte of the receiver on `fd`; nullopt when the stream ends, or
// nothing comes for kReadyWait.
std::optional<char> answerOn(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    char answer = 0;
    if (::poll(&ready, 1, kReadyWaitMs) != 1 || ::read(fd, &answer, 1) != 1)
        return std::nullopt;
    return answer;
}

// A message taken whole waits its turn behind a held one while its sender
// hangs up: it is dropped when its turn comes, never run.
TEST(MessageChannel, AMessageWhoseSenderHungUpBeforeItsTurnNeverRuns)
{
    struct Case {
        const char* name;
        bool answerRead;  // the sender read "taken" before it hung up
        std::function<void(int)> hangUp;
    };
    const Case cases[] = {
        {"WritingSideShutDown", true, [](int fd) { ::shutdown(fd, SHUT_WR); }},
        {"SenderGoneWithTheAnswerUnread", false, [](int fd) { ::close(fd); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver;
        const int held = sendBlock(receiver.socketPath(), "hold");
        ASSERT_GE(held, 0);
        const std::optional<char> heldTaken = answerOn(held);
        ASSERT_TRUE(heldTaken);

        const int late = sendBlock(receiver.socketPath(), "late");
        ASSERT_GE(late, 0);
        pollfd answered{late, POLLIN, 0};
        ASSERT_EQ(::poll(&answered, 1, kReadyWaitMs), 1) << "never taken";
        if (c.answerRead) {
            EXPECT_EQ(answerOn(late), heldTaken);
        }
        c.hangUp(late);

        ASSERT_TRUE(receiver.command("release", "released"));
        EXPECT_TRUE(answerOn(held)) << "the held message was not answered as handled";
        ::close(held);
        if (c.answerRead) {
            EXPECT_EQ(answerOn(late), std::nullopt) << "answered as handled";
            ::close(late);
        }
        // Run in the order they were taken: once this has run, the late
        // message has had its turn.
        Misc::ipcSend(receiver.pid(), "after the hang-up");
        EXPECT_EQ(receiver.message(1), "hold");
        EXPECT_EQ(receiver.message(2), "after the hang-up");
        EXPECT_EQ(receiver.message(3), std::nullopt);
        EXPECT_NE(receiver.errors().find("ipc dropped a message whose sender had stopped waiting"),
                  std::string::npos);
    }
}

// A channel whose socket listens and never accepts: the connect lands in
// its queue (room for one) and the block fits the buffer.
TEST(MessageChannel, ASenderGivesUpOnAListenerThatNeverAccepts)
{
    StalledChannel stalled;
    expectSenderGivesUp(stalled.pid(), [&stalled] { stalled.end(); });
}

// A trickle of one byte every 4 s: each byte well within the 5 s that a
// single read was once allowed, the whole far beyond the block's deadline.
constexpr std::chrono::milliseconds kTrickleInterval{4000};
constexpr int kTrickleBytes = 6;

// A peer of the same user that connects and sends its block in such a
// trickle is dropped at the block's deadline, and the message behind it
// goes through meanwhile, not when the trickle ends.
TEST(MessageChannel, ATricklingPeerHoldsUpTheNextMessageOnlyUntilTheDeadline)
{
    Receiver receiver;
    const int fd = connectTo(receiver.socketPath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);

    bool dropped = false;
    std::thread trickler([fd, &dropped] {
        for (int sent = 1; sent < kTrickleBytes && !dropped; ++sent) {
            // The receiver closing the connection makes it readable (end of
            // stream) before the next byte is due.
            pollfd closed{fd, POLLIN, 0};
            dropped = ::poll(&closed, 1, static_cast<int>(kTrickleInterval.count())) > 0 ||
                      ::send(fd, "x", 1, MSG_NOSIGNAL) != 1;
        }
        ::close(fd);
    });
    Misc::ipcSend(receiver.pid(), "behind the trickle");
    trickler.join();
    EXPECT_TRUE(dropped) << "the receiver waited for the whole trickle";
    EXPECT_EQ(receiver.message(1), "behind the trickle");
}

// --- Another user in /tmp, without a runtime folder -----------------------------

using ChannelWithAnotherUserInTmp = kova_test::AnotherUserInTmp;

TEST_F(ChannelWithAnotherUserInTmp, ASocketHeldByAnotherUserAtTheOldNameMeansNothing)
{
    inPrivateTmp([] {
        std::unique_ptr<kova_test::PeerAsNobody> squatter;
        Receiver receiver([&squatter](pid_t pid) {
            std::string oldName = "/tmp/kova-ipc-";
            oldName += std::to_string(::geteuid());
            oldName += '-';
            oldName += std::to_string(pid);
            oldName += ".sock";
            squatter = std::make_unique<kova_test::PeerAsNobody>("listen", oldName);
        });
        ASSERT_TRUE(squatter->ready()) << squatter->output();

        Misc::ipcSend(receiver.pid(), "through the private folder");
        EXPECT_EQ(receiver.message(1), "through the private folder");
    });
}

TEST_F(ChannelWithAnotherUserInTmp, NoChannelInAPrivateFolderTakenByAnotherUser)
{
    std::string folder = "/tmp/kova-runtime-";
    folder += std::to_string(::geteuid());
    inPrivateTmp([&folder] {
        ChildProcess planter;
        ASSERT_TRUE(planter.start(kova_test::asNobody({"mkdir", "-m", "0755", folder}))) << planter.errorText();
        ASSERT_TRUE(planter.wait()->succeeded());

        Receiver receiver;
        EXPECT_EQ(receiver.socketPath(), "-") << "no channel";
        testing::internal::CaptureStderr();
        Misc::ipcSend(receiver.pid(), "lost");
        const std::string senderErrors = testing::internal::GetCapturedStderr();
        const std::string receiverErrors = receiver.errors();
        for (const std::string* errors : {&senderErrors, &receiverErrors})
            EXPECT_NE(errors->find("is not used: it belongs to user 65534\n"), std::string::npos) << *errors;
        EXPECT_NE(receiverErrors.find("ipc channel cannot be opened: no runtime folder"), std::string::npos)
            << receiverErrors;
        EXPECT_EQ(receiver.message(1), std::nullopt);
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing was made in the other user's folder";
    });
}

TEST(MessageChannel, InThisProcess)
{
    // One case only: the channel of a process opens once and stays open.
    std::vector<std::string> received;
    Misc::ipcOpen([&received](std::string text) {
        received.push_back(text);
        if (text == "outer")
            Misc::ipcSend(std::to_string(::getpid()), "inner");  // handled in place
    });
    Misc::ipcSend(std::to_string(::getpid()), "outer");
    EXPECT_EQ(received, (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
