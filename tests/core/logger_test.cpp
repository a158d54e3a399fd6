/*
 * Tests LauncherLogger, which appends time-stamped lines to one file per local day in
 * KOVA_Launcher/Log below the XDG_DATA_HOME folder, and Logger::Log, which writes debug text to
 * standard error. LoggerTest points XDG_DATA_HOME at a fresh temporary folder before each test and
 * restores it afterwards, so every logger built in a test writes there and logLines() can parse
 * all its files. The tests cover the line format and level tags, the cut to 1023 bytes, appending
 * after earlier lines, concurrent writers losing or splitting no line, and errors after which the
 * logger still writes. DebugLogTest turns the debug switch off after each test, since the switch
 * is set through static functions and would carry into later tests.
 */
#include "core/logger.h"

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {

using KOVA::Core::LauncherLogger;
namespace Logger = KOVA::Core::Logger;
namespace fs = std::filesystem;

// "<date> <time> " at the start of every log line; group 1 is the date.
const std::regex kStampedLine(R"((\d{4}-\d{2}-\d{2}) \d{2}:\d{2}:\d{2} ([\s\S]*))");

// Formats a time as YYYY-MM-DD in local time, the form of the log file names; the 16-byte buffer
// holds the 10 characters and the terminator.
std::string localDate(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[16] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string readFile(const fs::path& path)
{
    // Binary mode keeps the bytes as written, so a stray carriage return or a missing final
    // newline shows up in the checks.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One log line split into the date of its time stamp and what follows the
// stamp (tag and message).
struct LogLine {
    // The stamp's date, matched against the file name; rest begins with the tag when the level has
    // one.
    std::string date;
    std::string rest;
};

// A private local application data folder (XDG_DATA_HOME) for each test,
// removed afterwards; loggers built inside the test log below it.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces XXXXXX in place, which
        // needs the writable buffer from std::string::data().
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/logger-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The earlier value is kept so TearDown can restore it, or unset the variable if there was
        // none.
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            oldDataHome_ = old;
        // The data folder is only named, not created, so a test can check that the logger creates
        // it.
        setDataHome(root_ / "data");
    }

    void TearDown() override
    {
        if (oldDataHome_)
            setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root_, ignored);
    }

    static void setDataHome(const fs::path& folder) { setenv("XDG_DATA_HOME", folder.c_str(), 1); }

    fs::path logFolder() const { return root_ / "data" / "KOVA_Launcher" / "Log"; }

    // Contents of every file in the log folder, by file name.
    std::map<std::string, std::string> logFiles() const
    {
        std::map<std::string, std::string> files;
        // The map sorts files by name, and as names are dates, text order is date order.
        for (const fs::directory_entry& entry : fs::directory_iterator(logFolder()))
            files[entry.path().filename().string()] = readFile(entry.path());
        return files;
    }

    // Every line of every log file, oldest file first, each checked to carry
    // a time stamp whose date is its file's date.
    std::vector<LogLine> logLines() const
    {
        std::vector<LogLine> lines;
        for (const auto& [name, contents] : logFiles()) {
            // A file that does not end in a newline holds a cut or interleaved line.
            EXPECT_TRUE(contents.empty() || contents.back() == '\n') << name << " ends mid-line";
            std::istringstream in(contents);
            std::string text;
            while (std::getline(in, text)) {
                std::smatch match;
                // Every line must begin with a stamp; a line without one is reported and skipped.
                if (!std::regex_match(text, match, kStampedLine)) {
                    ADD_FAILURE() << "line without time stamp in " << name << ": " << text;
                    continue;
                }
                // The stamp's date must equal the file's name, which catches a line written to
                // another day's file.
                EXPECT_EQ(match[1].str() + ".log", name) << "time stamp and file name disagree";
                lines.push_back({match[1].str(), match[2].str()});
            }
        }
        return lines;
    }

    fs::path root_;
    std::optional<std::string> oldDataHome_;
};

TEST_F(LoggerTest, FirstWriteCreatesFolderChainAndTheDaysFile)
{
    ASSERT_FALSE(fs::exists(root_ / "data"));
    // The times before and after bracket the write, so the file may be named after either day if
    // midnight passes in between.
    const std::time_t before = kova_test::wallClockSeconds();
    LauncherLogger logger;
    // Level 1 gives the [ERROR] tag, and the format is expanded as by printf, so %d becomes 404.
    logger.writeLog(1, "http error - status code: %d", 404);
    const std::time_t after = kova_test::wallClockSeconds();

    ASSERT_TRUE(fs::is_directory(logFolder()));
    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string& name = files.begin()->first;
    EXPECT_TRUE(name == localDate(before) + ".log" || name == localDate(after) + ".log") << name;

    const std::string& contents = files.begin()->second;
    // The whole file must be exactly one stamped line, ending in a newline.
    EXPECT_TRUE(std::regex_match(contents,
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[ERROR\] http error - status code: 404\n)")))
        << contents;
}

TEST_F(LoggerTest, LevelSelectsTheTag)
{
    struct Case {
        int level;
        const char* expected;
    };
    // 0 gives [INFO], 1 gives [ERROR], and any other level, here 2 and -1, writes the message with
    // no tag or leading space.
    const Case cases[] = {
        {0, "[INFO] setGameVersionList error"},
        {1, "[ERROR] setGameVersionList error"},
        {2, "setGameVersionList error"},
        {-1, "setGameVersionList error"},
    };
    LauncherLogger logger;
    for (const Case& c : cases)
        logger.writeLog(c.level, "setGameVersionList error");

    const std::vector<LogLine> lines = logLines();
    // All four lines go to one file in writing order, so lines[i] matches cases[i].
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("level " + std::to_string(cases[i].level));
        EXPECT_EQ(lines[i].rest, cases[i].expected);
    }
}

TEST_F(LoggerTest, MessageIsWrittenAsDataAndCutAt1023Bytes)
{
    const std::string tricky = "100% done %s %n %d";
    const std::string longText(2000, 'x');
    struct Case {
        const char* what;
        std::function<void(LauncherLogger&)> write;
        std::string message;
    };
    // With arguments the message is formatted, yet directives inside an argument and in the
    // std::string form are written as they stand. Either way at most 1023 bytes are kept: 1023
    // pass whole, and of 1024 the last byte, the !, is dropped. UTF-8 bytes pass unchanged.
    const Case cases[] = {
        {"format with arguments",
         [](LauncherLogger& l) { l.writeLog(1, "status %d on %s", 500, "/app/check"); },
         "status 500 on /app/check"},
        {"directives inside an argument stay text",
         [&](LauncherLogger& l) { l.writeLog(1, "setGameVersionList out_of_range exception: %s", tricky.c_str()); },
         "setGameVersionList out_of_range exception: " + tricky},
        {"text form is never a format", [&](LauncherLogger& l) { l.writeLog(1, tricky); }, tricky},
        {"formatted message over the limit", [&](LauncherLogger& l) { l.writeLog(1, "%s", longText.c_str()); },
         std::string(1023, 'x')},
        {"text over the limit", [&](LauncherLogger& l) { l.writeLog(1, longText); }, std::string(1023, 'x')},
        {"text of exactly 1023 bytes", [](LauncherLogger& l) { l.writeLog(1, std::string(1023, 'y')); },
         std::string(1023, 'y')},
        {"text of 1024 bytes", [](LauncherLogger& l) { l.writeLog(1, std::string(1023, 'z') + "!"); },
         std::string(1023, 'z')},
        {"UTF-8 passes unchanged", [](LauncherLogger& l) { l.writeLog(1, std::string("f\xC3\xBC\x72 \xE6\x97\xA5")); },
         "f\xC3\xBC\x72 \xE6\x97\xA5"},
    };
    LauncherLogger logger;
    for (const Case& c : cases)
        c.write(logger);

    const std::vector<LogLine> lines = logLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Every line carries the [ERROR] tag of level 1 and one space before the message.
        EXPECT_EQ(lines[i].rest, "[ERROR] " + cases[i].message);
    }
}

TEST_F(LoggerTest, EarlierLinesOfTheDayAreKept)
{
    // Another program has already logged today (or tomorrow, should the
    // date turn while the test runs).
    fs::create_directories(logFolder());
    // Seeds today's and tomorrow's file with one line each, so the new line lands in a file that
    // already has content whichever date the logger sees.
    const std::time_t now = std::time(nullptr);
    for (std::time_t day : {now, now + 24 * 60 * 60})
        std::ofstream(logFolder() / (localDate(day) + ".log"), std::ios::binary)
            << localDate(day) << " 00:00:01 [ERROR] earlier line\n";

    LauncherLogger logger;
    logger.writeLog(1, "later line");

    const std::vector<LogLine> lines = logLines();
    std::multiset<std::string> messages;
    for (const LogLine& line : lines)
        messages.insert(line.rest);
    // Both earlier lines survive and the new one appears once, three lines in all, so the logger
    // appends instead of replacing the file.
    EXPECT_EQ(messages.count("[ERROR] earlier line"), 2u);
    EXPECT_EQ(messages.count("[ERROR] later line"), 1u);
    EXPECT_EQ(lines.size(), 3u);
}

TEST_F(LoggerTest, ConcurrentWritersNeverLoseOrSplitLines)
{
    // Two loggers share no lock, as two programs logging at once.
    LauncherLogger first;
    LauncherLogger second;
    // Six threads, three per logger, each write 150 lines of over 200 bytes, 900 lines in all.
    constexpr int kThreadsPerLogger = 3;
    constexpr int kLinesPerThread = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreadsPerLogger; ++t) {
        // Even-numbered threads share first and odd-numbered ones share second.
        LauncherLogger& logger = t % 2 == 0 ? first : second;
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLinesPerThread; ++i)
                logger.writeLog(1, "writer %d line %d %s", t, i, std::string(200, 'p').c_str());
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::set<std::string> seen;
    for (const LogLine& line : logLines())
        EXPECT_TRUE(seen.insert(line.rest).second) << "duplicate line " << line.rest;
    // Every writer's every line must be found exactly once, so no line was lost.
    for (int t = 0; t < 2 * kThreadsPerLogger; ++t)
        for (int i = 0; i < kLinesPerThread; ++i)
            EXPECT_EQ(seen.count("[ERROR] writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                 std::string(200, 'p')),
                      1u)
                << "writer " << t << " line " << i;
}

TEST_F(LoggerTest, FolderThatCannotBeCreatedRaisesFilesystemError)
{
    // A plain file stands where the data folder should be, so creating the log folder below it
    // fails.
    std::ofstream(root_ / "plain-file") << "not a folder";
    setDataHome(root_ / "plain-file");
    LauncherLogger logger;
    EXPECT_THROW(logger.writeLog(1, "lost"), fs::filesystem_error);
}

TEST_F(LoggerTest, FileThatCannotBeOpenedRaisesAndReleasesTheLock)
{
    const fs::path outside = root_ / "outside.txt";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> block;
    };
    // Each case blocks today's and tomorrow's file names, once with a folder and once with a
    // symbolic link to outside.txt.
    const Case cases[] = {
        {"a folder in the file's place", [](const fs::path& p) { fs::create_directories(p); }},
        {"a link in the file's place is not followed", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
    };
    std::ofstream(outside, std::ios::binary) << "someone's file\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Today's and tomorrow's file, in case the date turns while the test
        // runs.
        const std::time_t now = std::time(nullptr);
        const std::vector<fs::path> blockers = {logFolder() / (localDate(now) + ".log"),
                                                logFolder() / (localDate(now + 24 * 60 * 60) + ".log")};
        fs::create_directories(logFolder());
        for (const fs::path& blocker : blockers)
            c.block(blocker);

        LauncherLogger logger;
        // Opening the blocked file raises std::ios_base::failure instead of failing quietly.
        EXPECT_THROW(logger.writeLog(1, "lost"), std::ios_base::failure);

        for (const fs::path& blocker : blockers)
            fs::remove(blocker);
        // With the blockers gone the same logger writes again, so the failed write left nothing
        // held that blocks the next one.
        logger.writeLog(1, "after the failure");
        const std::vector<LogLine> lines = logLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rest, "[ERROR] after the failure");
        // outside.txt is unchanged, so nothing was written through the link.
        EXPECT_EQ(readFile(outside), "someone's file\n");
        // Removing the log folder lets the next case start empty and find exactly one line again.
        fs::remove_all(logFolder());
    }
}

// A full disk (a small file system of its own; mounting it needs root): the
// write raises, the lock is released and the next write, with room again,
// succeeds.
TEST_F(LoggerTest, AWriteToAFullDiskRaisesAndReleasesTheLock)
{
    fs::create_directories(logFolder());
    // Mounts a 4 KiB tmpfs over the log folder; when the mount fails the test is skipped.
    if (::mount("tmpfs", logFolder().c_str(), "tmpfs", 0, "size=4k") != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    // 4096 bytes of filler use up the file system, so the log line has no room.
    std::ofstream(logFolder() / "filler", std::ios::binary) << std::string(4096, 'x');

    LauncherLogger logger;
    EXPECT_THROW(logger.writeLog(1, "lost"), std::ios_base::failure);

    // Removing the filler gives room again for the next write.
    fs::remove(logFolder() / "filler");
    logger.writeLog(1, "after the failure");
    const std::vector<LogLine> lines = logLines();
    ::umount2(logFolder().c_str(), MNT_DETACH);
    // The unmount just above comes before any ASSERT could return early and leave the file system
    // mounted; the lines were read while it was still in place.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rest, "[ERROR] after the failure");
}

// --- debug log ------------------------------------------------------------

class DebugLogTest : public ::testing::Test {
protected:
    // Turns the switch off so later tests start with it off.
    void TearDown() override { Logger::LogSetting::setUseKovaCoreLog(false); }
};

TEST_F(DebugLogTest, WritesOnlyWhenSwitchedOnOrForced)
{
    // The switch must be off before any test turns it on.
    EXPECT_FALSE(Logger::LogSetting::getUseKovaCoreLog()) << "the switch is off at start";

    struct Case {
        bool switchOn;
        std::optional<bool> force;
        const char* expected;
    };
    // Output appears when the switch is on or force is true, and force false does not silence a
    // switch that is on; each write is the message plus a newline.
    const Case cases[] = {
        {false, std::nullopt, ""},
        {false, false, ""},
        {false, true, "<<request>>\n"},
        {true, std::nullopt, "<<request>>\n"},
        {true, false, "<<request>>\n"},
        {true, true, "<<request>>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("switch ") + (c.switchOn ? "on" : "off") + ", force " +
                     (c.force ? (*c.force ? "true" : "false") : "not given"));
        Logger::LogSetting::setUseKovaCoreLog(c.switchOn);
        EXPECT_EQ(Logger::LogSetting::getUseKovaCoreLog(), c.switchOn);
        ::testing::internal::CaptureStderr();
        if (c.force)
            Logger::Log("<<request>>", *c.force);
        else
            Logger::Log("<<request>>");
        // Capturing restarts for each case, so the captured text is only what this one call wrote.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    }
}

}  // namespace
