// A test program stands for a program started from a terminal: SIGINT,
// SIGQUIT, SIGTERM and SIGHUP at their default action, whatever its starter
// ignored (a background job of a script is started with SIGINT and SIGQUIT
// ignored, a program under nohup with SIGHUP). The programs the tests start
// inherit that, and the tests that are about a signal started ignored set
// it themselves. Done before main, ahead of any thread.
#include <signal.h>

#include <initializer_list>

namespace {

const bool kStopSignalsDefault = [] {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        sigaction(s, &defaults, nullptr);
    return true;
}();

}  // namespace
