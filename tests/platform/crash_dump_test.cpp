#include "platform/crash_dump.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/desktop_home.h"
#include "support/test_util.h"

namespace {

namespace Misc = KOVA::Platform::Misc;
namespace fs = std::filesystem;

std::time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return ::timegm(&parts);
}

TEST(CrashDumpName, IsTheUtcTimeWithoutLeadingZeros)
{
    struct Case {
        std::time_t seconds;
        long milliseconds;
        const char* name;
    };
    const Case cases[] = {
        {utc(2026, 3, 4, 5, 6, 7), 89, "2026-3-4_5-6-7-89.dmp"},
        {0, 0, "1970-1-1_0-0-0-0.dmp"},
        {utc(2024, 2, 29, 23, 59, 59), 999, "2024-2-29_23-59-59-999.dmp"},
        {utc(2000, 12, 31, 12, 0, 0), 5, "2000-12-31_12-0-0-5.dmp"},
        {utc(2100, 3, 1, 0, 0, 1), 100, "2100-3-1_0-0-1-100.dmp"},
    };
    for (const Case& c : cases) {
        char name[Misc::kDumpNameSize];
        EXPECT_EQ(Misc::dumpFileName(c.seconds, c.milliseconds, name), std::string(c.name).size());
        EXPECT_STREQ(name, c.name);
    }
}

// What stands at a dump's name decides the name it gets; nothing standing
// there is ever opened.
class DumpFileTest : public kova_test::DesktopHome {};

TEST_F(DumpFileTest, ATakenNameIsNeverWrittenThrough)
{
    const std::time_t when = utc(2026, 3, 4, 5, 6, 7);
    const std::string base = "2026-3-4_5-6-7-89";
    struct Case {
        const char* name;
        int taken;  // names taken: 0 none, 1 the time's own, 16 every one
        bool links;  // taken by links (to outside) rather than by files
        const char* created;  // nullptr: no dump
    };
    const Case cases[] = {
        {"free", 0, false, ".dmp"},
        {"a file there", 1, false, ".1.dmp"},
        {"a link there", 1, true, ".1.dmp"},
        {"every name taken by files", 16, false, nullptr},
        {"every name taken by links", 16, true, nullptr},
    };
    const fs::path outside = root() / "outside";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(work()))
            fs::remove(entry.path());  // the current folder itself stays
        fs::remove_all(outside);
        fs::create_directories(outside);
        kova_test::writeFile(outside / "kept.txt", "kept");
        std::set<std::string> before;
        for (int i = 0; i < c.taken; ++i) {
            // Appended piece by piece: g++ 12 at -O2/-O3 sees a false
            // overlap in "literal" + std::string (-Wrestrict).
            std::string name = base;
            if (i != 0) {
                name += '.';
                name += std::to_string(i);
            }
            name += ".dmp";
            if (!c.links)
                kova_test::writeFile(work() / name, "earlier");
            else if (i % 2 == 0)
                fs::create_symlink(outside / "kept.txt", work() / name);
            else
                fs::create_symlink(outside / ("made-" + std::to_string(i)), work() / name);
            before.insert(name);
        }

        char name[Misc::kDumpNameSize];
        const int fd = Misc::createDumpFile(when, 89, name);
        if (fd >= 0)
            ::close(fd);
        std::set<std::string> after = kova_test::filesBelow(work());
        if (!c.created) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(after, before);
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(std::string(name), base + c.created);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work() / name)));
            after.erase(name);
            EXPECT_EQ(after, before);
        }
        for (const std::string& taken : before) {
            if (!c.links) {
                EXPECT_EQ(kova_test::readAll(work() / taken), "earlier");
            }
        }
        EXPECT_EQ(kova_test::filesBelow(outside), (std::set<std::string>{"kept.txt"}));
        EXPECT_EQ(kova_test::readAll(outside / "kept.txt"), "kept");
    }
}

int overflowStack(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth < 0)  // never: keeps the recursion from being seen as endless
        return 0;
    return overflowStack(depth + 1) + frame[0];
}

struct CrashCase {
    const char* name;
    int signal;
    const char* signalName;
    void (*crash)();
};

const CrashCase kCrashes[] = {
    {"null_write", SIGSEGV, "SIGSEGV", [] { *static_cast<volatile int*>(nullptr) = 1; }},
    {"stack_overflow", SIGSEGV, "SIGSEGV", [] { std::exit(overflowStack(0)); }},
    {"abort", SIGABRT, "SIGABRT", [] { std::abort(); }},
    {"integer_division_by_zero", SIGFPE, "SIGFPE", [] {
         volatile int dividend = 7;
         volatile int zero = 0;
         volatile int result = dividend / zero;
         (void)result;
     }},
    {"bus_error_raised", SIGBUS, "SIGBUS", [] { ::raise(SIGBUS); }},
};

class CrashDumpTest : public kova_test::DesktopHome, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashDumpTest, WritesOneDumpAndStillEndsByTheSignal)
{
    const CrashCase& c = GetParam();
    const std::time_t before = kova_test::wallClockSeconds();
    const kova_test::ForkedExit exit = kova_test::runForked([&] {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        Misc::setDump();
        c.crash();
        return 0;
    });
    const std::time_t after = kova_test::wallClockSeconds();
    EXPECT_EQ(exit.signal, c.signal);

    const std::set<std::string> files = kova_test::filesBelow(work());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = *files.begin();
    std::smatch parts;
    const std::regex pattern(R"(^(\d+)-(\d+)-(\d+)_(\d+)-(\d+)-(\d+)-(\d+)\.dmp$)");
    ASSERT_TRUE(std::regex_match(name, parts, pattern)) << name;
    const std::time_t named = utc(std::stoi(parts[1]), std::stoi(parts[2]), std::stoi(parts[3]),
                                  std::stoi(parts[4]), std::stoi(parts[5]), std::stoi(parts[6]));
    EXPECT_GE(named, before);
    EXPECT_LE(named, after);

    const std::string dump = kova_test::readAll(work() / name);
    EXPECT_NE(dump.find("signal " + std::to_string(c.signal) + " (" + c.signalName + ")\n"), std::string::npos);
    EXPECT_NE(dump.find("fault address 0x"), std::string::npos);
#if defined(__x86_64__)
    EXPECT_NE(dump.find("  rip 0x"), std::string::npos);
#endif
    const std::size_t backtrace = dump.find("\nbacktrace:\n");
    const std::size_t map = dump.find("\nmemory map:\n");
    ASSERT_NE(backtrace, std::string::npos);
    ASSERT_NE(map, std::string::npos);
    // Frames name the test program; the map lists its stack and the program.
    const std::string frames = dump.substr(backtrace, map - backtrace);
    EXPECT_NE(frames.find("kova_platform_tests"), std::string::npos) << frames;
    const std::string maps = dump.substr(map);
    EXPECT_NE(maps.find("[stack]"), std::string::npos);
    EXPECT_NE(maps.find("kova_platform_tests"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashDumpTest, ::testing::ValuesIn(kCrashes),
                         [](const auto& info) { return std::string(info.param.name); });

// Two threads of one process crash together, in a child process started
// again and again: each time one whole dump (it ends with the last line of
// the memory map, its final section) and the process ends by the signal.
class TwoThreadsCrash : public kova_test::DesktopHome {
protected:
    static constexpr int kRuns = 50;

    enum class Second {
        AtTheSameMoment,     // both leave one barrier and fault
        WhileTheFirstWrites  // once the first one's dump file is there
    };

    // The child: writes the last line of its memory map to `lastLineFile`,
    // then crashes in two threads as `second` says.
    static int crashTwice(Second second, const fs::path& lastLineFile)
    {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        Misc::setDump();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        const auto fault = [] { *static_cast<volatile int*>(nullptr) = 1; };
        std::thread first([&] {
            ++ready;
            while (!go) {
            }
            fault();
        });
        std::thread other([&] {
            ++ready;
            while (!go) {
            }
            if (second == Second::WhileTheFirstWrites) {
                while (fs::is_empty(fs::current_path())) {
                }
            }
            fault();
        });
        while (ready < 2) {
        }
        // Both threads exist now: the map they crash with ends the same way.
        const std::vector<std::string> maps = kova_test::splitLines(kova_test::readAll("/proc/self/maps"));
        kova_test::writeFile(lastLineFile, maps.back() + "\n");
        go = true;
        first.join();  // never: the crash ends the process
        other.join();
        return 0;
    }

    void crashAndCheck(Second second)
    {
        const fs::path lastLineFile = root() / "last-map-line";
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            for (const auto& entry : fs::directory_iterator(work()))
                fs::remove(entry.path());
            const kova_test::ForkedExit exit = kova_test::runForked([&] { return crashTwice(second, lastLineFile); });
            EXPECT_EQ(exit.signal, SIGSEGV);
            const std::set<std::string> files = kova_test::filesBelow(work());
            ASSERT_EQ(files.size(), 1u) << "one dump per crash";
            const std::string dump = kova_test::readAll(work() / *files.begin());
            ASSERT_NE(dump.find("signal 11 (SIGSEGV)\n"), std::string::npos) << dump;
            const std::size_t map = dump.find("\nmemory map:\n");
            ASSERT_NE(map, std::string::npos) << dump;
            const std::string lastLine = kova_test::readAll(lastLineFile);
            ASSERT_FALSE(lastLine.empty());
            ASSERT_TRUE(dump.ends_with(lastLine)) << "the dump was cut short:\n" << dump.substr(map);
        }
    }
};

TEST_F(TwoThreadsCrash, AtTheSameMomentOneWholeDump) { crashAndCheck(Second::AtTheSameMoment); }

TEST_F(TwoThreadsCrash, WhileTheFirstWritesOneWholeDump) { crashAndCheck(Second::WhileTheFirstWrites); }

// How a forked child ended, or that it was still running at the limit.
struct BoundedExit {
    kova_test::ForkedExit exit;
    bool hung = false;  // killed (SIGKILL) at the limit
};

// Runs `body` in a forked child as runForked does, waiting at most `limit`.
BoundedExit runForkedWithin(std::chrono::milliseconds limit, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    BoundedExit result;
    if (pid < 0)
        return result;
    // Readable once the child has ended (glibc 2.36's pidfd header is not
    // usable from C++).
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd endedPoll{ended, POLLIN, 0};
    int ready = -1;
    while (ended >= 0 && (ready = ::poll(&endedPoll, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
        ::kill(pid, SIGKILL);
        result.hung = true;
    }
    if (ended >= 0)
        ::close(ended);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return result;
    if (WIFEXITED(status))
        result.exit.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit.signal = WTERMSIG(status);
    return result;
}

// The first thread's backtrace waits for the dynamic loader's lock, which
// the second holds: it crashed in a library's constructor, under that lock,
// while the first wrote its dump. The process still ends by the signal (the
// first dump cut short) instead of hanging.
TEST_F(TwoThreadsCrash, OneUnderTheLoaderLockStillEndsTheProcess)
{
    const BoundedExit ended = runForkedWithin(std::chrono::seconds(60), [] {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        Misc::setDump();
        ::dlopen(KOVA_CRASH_IN_LOADER_LIBRARY, RTLD_NOW);
        return 0;
    });
    EXPECT_FALSE(ended.hung) << "the process hung";
    EXPECT_EQ(ended.exit.signal, SIGSEGV);
    EXPECT_EQ(kova_test::filesBelow(work()).size(), 1u) << "the first thread's dump";
}

// A shared current folder where links stand at every name a dump of the
// next seconds would take (half of them to files outside, half to names
// outside that do not exist): the crash writes its dump under another name,
// and nothing outside is made or changed.
class PlantedDumpNamesTest : public DumpFileTest {
protected:
    // The dump names from a second before (the clock may step) to several
    // seconds after: far more than a fork and a fault take.
    static std::vector<std::string> nextDumpNames()
    {
        std::vector<std::string> names;
        const std::time_t now = kova_test::wallClockSeconds();
        for (std::time_t second = now - 1; second <= now + 5; ++second) {
            for (long millisecond = 0; millisecond < 1000; ++millisecond) {
                char name[Misc::kDumpNameSize];
                Misc::dumpFileName(second, millisecond, name);
                names.emplace_back(name);
            }
        }
        return names;
    }

    fs::path outside() const { return root() / "outside"; }

    // Files outside under every other name, holding "kept".
    void makeOutsideFiles(const std::vector<std::string>& names) const
    {
        fs::create_directories(outside());
        for (std::size_t i = 0; i < names.size(); i += 2)
            kova_test::writeFile(outside() / names[i], "kept");
    }

    // Crashes a process with the dump handlers in the current folder, where
    // a link stands at each of `names`, and checks that the one dump there
    // took the first other name, the links are all still there, and
    // outside is as makeOutsideFiles left it.
    void crashAndCheck(const std::vector<std::string>& names) const
    {
        const kova_test::ForkedExit exit = kova_test::runForked([] {
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            Misc::setDump();
            ::raise(SIGSEGV);
            return 0;
        });
        EXPECT_EQ(exit.signal, SIGSEGV);

        std::vector<std::string> dumps;
        std::size_t links = 0;
        for (const auto& entry : fs::directory_iterator(work())) {
            if (entry.is_symlink())
                ++links;
            else
                dumps.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(links, names.size());
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_TRUE(std::regex_match(dumps[0], std::regex(R"(^\d+-\d+-\d+_\d+-\d+-\d+-\d+\.1\.dmp$)"))) << dumps[0];
        EXPECT_NE(kova_test::readAll(work() / dumps[0]).find("signal 11 (SIGSEGV)"), std::string::npos);
        std::size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(outside())) {
            EXPECT_EQ(kova_test::readAll(entry.path()), "kept") << entry.path();
            ++kept;
        }
        EXPECT_EQ(kept, (names.size() + 1) / 2) << "nothing is made outside";
    }
};

TEST_F(PlantedDumpNamesTest, LinksOfTheSameUserAreNotFollowed)
{
    const std::vector<std::string> names = nextDumpNames();
    makeOutsideFiles(names);
    for (const std::string& name : names)
        fs::create_symlink(outside() / name, work() / name);
    crashAndCheck(names);
}

// The links are another user's, planted in a folder everyone may write
// (sticky, as /tmp); this machine's kernel may follow such links for root.
// Needs root to act as the second user (setpriv).
TEST_F(PlantedDumpNamesTest, LinksOfAnotherUserInASharedFolderAreNotFollowed)
{
    constexpr uid_t kNobody = 65534;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant links as a second user (setpriv --reuid=65534)";
    const std::vector<std::string> names = nextDumpNames();
    makeOutsideFiles(names);
    fs::permissions(root(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(work(), fs::perms::all | fs::perms::sticky_bit);
    std::string targets;
    for (const std::string& name : names) {
        targets += (outside() / name).string();
        targets += '\0';
    }
    kova_test::writeFile(root() / "targets", targets);
    KOVA::Platform::ChildProcess planter;
    ASSERT_TRUE(planter.start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "xargs", "-0",
                               "-a", (root() / "targets").string(), "ln", "-s", "-t", work().string()}))
        << planter.errorText();
    const auto planted = planter.wait();
    ASSERT_TRUE(planted && planted->succeeded());
    struct stat status {};
    ASSERT_EQ(::lstat((work() / names.front()).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);
    crashAndCheck(names);
}

// Without setDump a fault writes nothing.
class CrashDumpOff : public kova_test::DesktopHome {};

TEST_F(CrashDumpOff, NoDumpWithoutTheHandlers)
{
    const kova_test::ForkedExit exit = kova_test::runForked([] {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::raise(SIGSEGV);
        return 0;
    });
    EXPECT_EQ(exit.signal, SIGSEGV);
    EXPECT_TRUE(kova_test::filesBelow(work()).empty());
}

}  // namespace
