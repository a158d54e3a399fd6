// Process-wide set-up of the net tests: a private local data folder, so the
// daily log file of the response classes lands in a folder of this test
// process only, and readers for what was logged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kova_net_test {

// The private folder that XDG_DATA_HOME points at for this process.
std::string dataHome();

// Every line of every daily log file written by this process so far.
std::vector<std::string> dailyLogLines();

// The lines of the daily log that contain `text`.
std::vector<std::string> dailyLogLinesWith(const std::string& text);

// How many "[ERROR] http error - status code: N" lines the daily log holds
// for `status`.
std::size_t loggedStatusLines(int status);

// Collects the debug log (standard error) while it lives, with the debug-log
// switch on; the switch is off again afterwards.
class DebugLogCapture {
public:
    DebugLogCapture();
    ~DebugLogCapture();
    DebugLogCapture(const DebugLogCapture&) = delete;
    DebugLogCapture& operator=(const DebugLogCapture&) = delete;

    // Ends the capture and returns its lines (without line ends).
    std::vector<std::string> finish();

private:
    bool finished_ = false;
};

// A loopback port that refuses connections while the object lives: bound,
// so no other process takes it, but never listening.
class RefusingPort {
public:
    RefusingPort();  // throws std::runtime_error
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace kova_net_test
