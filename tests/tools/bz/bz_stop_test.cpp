// bz.exe ended by a signal while it packs: it gives the archive up, leaves
// no temporary file beside the zip path and keeps the archive that was
// there before, also when nobody reads its output.
#include "platform/child_process.h"
#include "support/standin_process.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kSignalExitBase = 128;

std::string bzPath() { return kova_test::buildDir() + "/tools/bz/bz.exe"; }

// The first field of /proc/<pid>/syscall: the number of the system call the
// process's main thread is blocked in, or "" when it cannot be read.
std::string blockedSyscall(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    in >> number;
    return number;
}

// The state letter of /proc/<pid>/stat ('Z' once it has ended, unreaped).
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class BzStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kova_test::makeTempDir("bzstop");
        folder_ = dir_ / "build";
        fs::create_directories(folder_);
        zip_ = (dir_ / "out.zip").string();
        std::ofstream(zip_) << "previous archive";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> args() const { return {bzPath(), "c", "-storeroot:no", "-y", "-r", "-t:4", zip_, folder_.string()}; }

    // What lies beside the build folder besides it.
    std::set<std::string> besideTheFolder() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path() != folder_) names.insert(entry.path().filename().string());
        return names;
    }

    // Starts the archiver (with `ignoredAtStart` ignored, as a starter under
    // nohup leaves SIGHUP, when not 0), calls `stop` with it at its first
    // "Adding: " line and waits for it: it must end as `signal` ends it,
    // saying so.
    void expectStoppedBy(int signal, const std::function<bool(KOVA::Platform::ChildProcess&)>& stop,
                         int ignoredAtStart = 0) {
        KOVA::Platform::ChildProcess child;
        std::vector<std::string> lines;
        bool sent = false;
        KOVA::Platform::ChildOptions options;
        options.onStdoutLine = [&](const std::string& line) {
            lines.push_back(line);
            if (!sent && line.rfind("Adding: ", 0) == 0) sent = stop(child);
        };
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction previous {};
        if (ignoredAtStart != 0) {
            ASSERT_EQ(::sigaction(ignoredAtStart, &ignore, &previous), 0);
        }
        const bool started = child.start(args(), options);
        if (ignoredAtStart != 0) ::sigaction(ignoredAtStart, &previous, nullptr);
        ASSERT_TRUE(started) << child.errorText();
        const auto exit = child.wait();
        ASSERT_TRUE(exit.has_value());
        ASSERT_TRUE(sent);
        EXPECT_EQ(exit->code, kSignalExitBase + signal);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "ERROR: Stopped by signal " + std::to_string(signal) + "\r\n");
    }

    fs::path dir_, folder_;
    std::string zip_;
};

}  // namespace

TEST_F(BzStopTest, ASignalWhilePackingLeavesOnlyThePreviousArchive) {
    // Sparse files: gigabytes to pack, none on the disk, so the signal
    // always lands long before the packing could end.
    for (int i = 0; i < 3; ++i) {
        std::ofstream(folder_ / ("data" + std::to_string(i) + ".pak")).close();
        fs::resize_file(folder_ / ("data" + std::to_string(i) + ".pak"), 2LL << 30);
    }
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        expectStoppedBy(signal, [signal](KOVA::Platform::ChildProcess& child) { return child.kill(signal); });
        EXPECT_EQ(besideTheFolder(), std::set<std::string>{"out.zip"});
        EXPECT_EQ(kova_test::readAll(zip_), "previous archive");
    }
}

// Started by a program that runs with SIGHUP ignored (under nohup), the
// archiver keeps packing through SIGHUP; SIGTERM still stops it.
TEST_F(BzStopTest, SighupIgnoredByItsStarterDoesNotStopTheRun) {
    std::ofstream(folder_ / "data.pak").close();
    fs::resize_file(folder_ / "data.pak", 2LL << 30);
    // Were SIGHUP taken, it would be taken first: it comes first and has
    // the lower number.
    expectStoppedBy(
        SIGTERM, [](KOVA::Platform::ChildProcess& child) { return child.kill(SIGHUP) && child.kill(SIGTERM); }, SIGHUP);
}

TEST_F(BzStopTest, ASignalEndsTheRunEvenWhileItsOutputIsNotRead) {
    // More progress lines than a pipe holds: unread, they block the packing
    // in a write with the temporary archive open.
    for (int i = 10000; i < 15000; ++i) kova_test::writeFile(folder_ / std::to_string(i), "x");
    KOVA::Platform::ChildProcess child;
    KOVA::Platform::ChildOptions options;
    std::vector<std::string> lines;
    options.onStdoutLine = [&](const std::string& line) { lines.push_back(line); };
    ASSERT_TRUE(child.start(args(), options)) << child.errorText();

    constexpr const char* kWriteCall = "1";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string call;
    while ((call = blockedSyscall(child.pid())) != kWriteCall && std::chrono::steady_clock::now() < deadline) {
        if (call.empty()) {
            child.kill(SIGKILL);
            child.wait();
            GTEST_SKIP() << "cannot see what the archiver is blocked in";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(call, kWriteCall);
    ASSERT_NE(besideTheFolder(), std::set<std::string>{"out.zip"}) << "no temporary archive yet";

    ASSERT_TRUE(child.kill(SIGTERM));
    while (processState(child.pid()) != 'Z' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Looked at before the output is read, which would let the packing go on.
    EXPECT_EQ(besideTheFolder(), std::set<std::string>{"out.zip"});
    const auto exit = child.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, kSignalExitBase + SIGTERM);
    EXPECT_EQ(kova_test::readAll(zip_), "previous archive");
}
