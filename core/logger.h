// The two logs of the shared library. Neither has anything to do with the
// progress text the tools pass to their front ends.
//
// The daily log file (LauncherLogger) records server-side failures: HTTP
// error statuses and answers that could not be read. Every program appends
// to the same files:
//
//   folder   <local application data folder>/KOVA_Launcher/Log
//   file     <local date "%Y-%m-%d">.log, one per local calendar day
//   line     <local time "%Y-%m-%d %H:%M:%S"> <tag><message>\n
//   tag      "[INFO] " for level 0, "[ERROR] " for level 1, none otherwise
//
// The time stamp and the file's date come from one reading of the clock, so
// a line written just after midnight goes to the new day's file. Files are
// created when missing and otherwise only appended to: each line is one
// append-mode write, so lines of programs that log at the same moment land
// one after the other and no program truncates another's lines. A link
// standing at a log file's name is not followed: the write fails. Nothing
// rotates or deletes log files.
//
// The debug log (Logger::Log) writes single lines to the debugger output
// channel, which here is the standard error stream, and only while the
// process-wide switch Logger::LogSetting is on (off from the start).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/singleton.h"

namespace KOVA::Core {

class LauncherLogger : public Singleton<LauncherLogger> {
public:
    // Levels of writeLog.
    static constexpr int kInfo = 0;
    static constexpr int kError = 1;

    // Room for one message, its terminating zero included: a message holds
    // at most kMessageCapacity - 1 bytes and is cut there.
    static constexpr size_t kMessageCapacity = 1024;

    // Takes the log folder from FileSystem::applicationSupportDirectory and
    // appends "/KOVA_Launcher/Log". Creates nothing. The programs use the
    // one instance of getInstance.
    LauncherLogger();
    ~LauncherLogger() override;

    // Appends one line to the day's log file, with the message formatted
    // printf-style from `format` and its arguments. `format` is a literal of
    // the caller; text from elsewhere (a server answer, an exception's
    // message) goes through the std::string form, never as a format.
    // Creates the log folder chain and the day's file when missing.
    // Throws std::filesystem::filesystem_error when the folder cannot be
    // created and std::ios_base::failure when the file cannot be opened
    // (a link at its name included) or written. Calls are serialised within the process; thread-safe.
    void writeLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The same, with `message` written as it is (cut at
    // kMessageCapacity - 1 bytes); no character of it is interpreted.
    void writeLog(int level, const std::string& message);

private:
    std::mutex writeLock_;
    std::string logFolder_;
};

namespace Logger {

// The debug log's switch: off at start; no program turns it on.
class LogSetting {
public:
    static bool getUseKovaCoreLog();
    static void setUseKovaCoreLog(bool use);

private:
    static inline std::atomic<bool> useKovaCoreLog_{false};
};

// Writes `text` and "\n" to the debug output channel when the switch is on,
// and nothing otherwise. One write per line, so lines of concurrent callers
// do not interleave. Never fails.
void Log(const std::string& text);

// The same, writing also when `force` is true.
void Log(const std::string& text, bool force);

}  // namespace Logger

}  // namespace KOVA::Core
