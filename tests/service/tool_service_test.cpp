/*
 * Tests for LauncherTool's job lifecycle. ScriptedTool runs scripted lambdas as its process and
 * postProcess steps, and FrontEnd records finish codes, log lines and the threads they arrive on.
 * Each run needs its own init with a config. run then calls process, calls postProcess only when
 * process returned 0, and passes the final code to the finish callback, either synchronously or
 * returning 0 at once. stop raises a signal that the steps poll, logs a line and returns the
 * result field. Further tests cover how escaped exceptions become codes and error text, how
 * destruction ends a running job, and the text helpers.
 */
#include "service/launcher_tool.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/tool_config.h"

namespace {

using KOVA::Core::LauncherToolException;
using KOVA::Service::LauncherTool;
using KOVA::Service::LauncherToolConfig;

// A tool whose two steps do whatever the test scripts.
class ScriptedTool : public LauncherTool {
public:
    using Step = std::function<int(ScriptedTool&)>;

    // The name and version given here reappear in getName and getVersionText.
    ScriptedTool() : LauncherTool("Uploader App", "1.0.8.0") {}
    // The steps use this class's members, so the job must end first.
    ~ScriptedTool() { shutdown(); }

    // The counters are atomic because the steps run on a worker thread.
    int process() override
    {
        ++processCalls;
        // An empty Step counts as a step that returns 0.
        return onProcess ? onProcess(*this) : 0;
    }
    int postProcess() override
    {
        ++postProcessCalls;
        return onPostProcess ? onPostProcess(*this) : 0;
    }

    // The stop test the real steps make.
    bool stopRequested() { return stopFuture_.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; }
    // A long step: works until a stop is seen, then gives up with -1.
    int workUntilStopped()
    {
        // Tells the test that the job is inside its step before a stop is sent. A promise can be
        // fulfilled only once, so each ScriptedTool can make this call in one run only.
        started.set_value();
        while (!stopRequested()) {
        }
        return -1;
    }
    // Expose the base's protected error text and config pointer so the tests can check them.
    std::string errorText() const { return errorText_; }
    LauncherToolConfig* config() const { return config_; }

    Step onProcess;
    Step onPostProcess;
    std::atomic<int> processCalls{0};
    std::atomic<int> postProcessCalls{0};
    std::promise<void> started;
};

// Records the finish callback's calls and the log lines with their threads.
// Declare it before the tool, so the tool (and its workers) go first.
struct FrontEnd {
    void bind(LauncherTool& tool)
    {
        // The finish code is recorded under the lock. The promise is fulfilled only for the first
        // finish, because a second set_value would throw, and only after the lock is released.
        tool.setFinishCallback([this](int code) {
            bool first = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                finishCodes.push_back(code);
                finishThread = std::this_thread::get_id();
                first = finishCodes.size() == 1;
            }
            // Later finishes are only recorded, which lets tests count them.
            if (first)
                finished.set_value(code);
        });
        tool.setLogCallback([this](std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            logLines.push_back(line);
            logThreads.push_back(std::this_thread::get_id());
        });
    }
    // The code of the first finish.
    int waitForFinish() { return finishedFuture.get(); }

    std::mutex mutex;
    std::vector<int> finishCodes;
    std::thread::id finishThread;
    std::vector<std::string> logLines;
    std::vector<std::thread::id> logThreads;
    std::promise<int> finished;
    // The future is taken at construction, so waitForFinish can be called only once.
    std::future<int> finishedFuture = finished.get_future();
};

// --- The job's steps and result ------------------------------------------------

struct StepCase {
    const char* name;
    ScriptedTool::Step process;
    ScriptedTool::Step postProcess;
    int code;
    bool postProcessRuns;
    std::string errorText;  // "" when the steps leave it untouched
};

// Any nonzero code from process, positive or negative, skips postProcess. A std exception gives
// kEscapedFailureCode with its message as the error text. A LauncherToolException keeps its own
// code unless that code is 0, which would read as success, so it also becomes kEscapedFailureCode.
// Anything else thrown gives "Unknown failure".
std::vector<StepCase> stepCases()
{
    return {
        {"both succeed", nullptr, nullptr, 0, true, ""},
        {"failed process skips postProcess", [](ScriptedTool&) { return -104; }, nullptr, -104, false, ""},
        {"failed postProcess", nullptr, [](ScriptedTool&) { return -108; }, -108, true, ""},
        {"positive code is a failure too", [](ScriptedTool&) { return 101; }, nullptr, 101, false, ""},
        {"std exception in process",
         [](ScriptedTool&) -> int { throw std::runtime_error("disk gone"); }, nullptr,
         LauncherTool::kEscapedFailureCode, false, "disk gone"},
        {"tool exception keeps its code", nullptr,
         [](ScriptedTool&) -> int { throw LauncherToolException("server said no", 4031); }, 4031, true,
         "server said no"},
        {"tool exception with code 0 still fails", nullptr,
         [](ScriptedTool&) -> int { throw LauncherToolException("odd", 0); }, LauncherTool::kEscapedFailureCode,
         true, "odd"},
        {"non-standard exception", [](ScriptedTool&) -> int { throw 42; }, nullptr,
         LauncherTool::kEscapedFailureCode, false, "Unknown failure"},
    };
}

TEST(ToolServiceRun, SynchronousRunReturnsTheJobsCode)
{
    for (const StepCase& c : stepCases()) {
        SCOPED_TRACE(c.name);
        FrontEnd front;
        ScriptedTool tool;
        front.bind(tool);
        tool.onProcess = c.process;
        tool.onPostProcess = c.postProcess;
        LauncherToolConfig config;

        ASSERT_EQ(tool.init(&config), 0);
        EXPECT_EQ(tool.config(), &config);
        // A synchronous run returns only after the finish callback has received the code.
        EXPECT_EQ(tool.run(false), c.code);
        EXPECT_EQ(tool.processCalls.load(), 1);
        EXPECT_EQ(tool.postProcessCalls.load(), c.postProcessRuns ? 1 : 0);
        EXPECT_EQ(front.finishCodes, std::vector<int>{c.code});
        EXPECT_EQ(tool.errorText(), c.errorText);
        // getErrorMessage adds the "[ERROR] " prefix even when the error text is empty.
        EXPECT_EQ(tool.getErrorMessage(), "[ERROR] " + c.errorText);
        // stop returns the result field as the finished job left it.
        EXPECT_EQ(tool.stop(), c.code);  // the result field as the job left it
    }
}

TEST(ToolServiceRun, AsynchronousRunReturnsAtOnceAndFinishesOnAWorker)
{
    for (const StepCase& c : stepCases()) {
        SCOPED_TRACE(c.name);
        FrontEnd front;
        std::promise<void> gate;
        std::shared_future<void> gateOpen = gate.get_future().share();
        ScriptedTool tool;
        front.bind(tool);
        // process waits for the gate, so the job cannot finish before run(true) has returned and
        // the gate is opened.
        tool.onProcess = [&](ScriptedTool& self) {
            // A shared_future, because the wait happens on the worker while the test thread
            // fulfils the promise.
            gateOpen.wait();
            return c.process ? c.process(self) : 0;
        };
        tool.onPostProcess = c.postProcess;
        LauncherToolConfig config;
        ASSERT_EQ(tool.init(&config), 0);

        // The job cannot end before the gate opens, so a run that waited for
        // it would never return here.
        EXPECT_EQ(tool.run(true), 0);
        gate.set_value();

        EXPECT_EQ(front.waitForFinish(), c.code);
        // The finish arrives on a thread other than the test's.
        EXPECT_NE(front.finishThread, std::this_thread::get_id());
        EXPECT_EQ(tool.postProcessCalls.load(), c.postProcessRuns ? 1 : 0);
    }
}

TEST(ToolServiceRun, StepsReachTheFrontEndThroughTheCallbacks)
{
    FrontEnd front;
    ScriptedTool tool;
    front.bind(tool);
    tool.setInputCallback([] { return std::string("y"); });
    tool.onProcess = [](ScriptedTool& self) {
        self.printLog("asked: " + self.requestInput());
        return 0;
    };
    LauncherToolConfig config;
    tool.init(&config);
    EXPECT_EQ(tool.run(false), 0);

    ASSERT_EQ(front.logLines, std::vector<std::string>{"asked: y"});
    // The log line and the finish come from the same worker thread, which is not the test thread
    // even though the run is synchronous.
    EXPECT_EQ(front.logThreads[0], front.finishThread);
    EXPECT_NE(front.finishThread, std::this_thread::get_id());
}

TEST(ToolServiceRun, MissingCallbacksDropTextAndAnswerEmpty)
{
    ScriptedTool tool;
    std::string answer = "unset";
    tool.onProcess = [&](ScriptedTool& self) {
        self.printLog("nobody listens");
        // With no input callback set, requestInput gives an empty string, and the log line above
        // is dropped.
        answer = self.requestInput();
        return 3;
    };
    LauncherToolConfig config;
    tool.init(&config);
    EXPECT_EQ(tool.run(false), 3);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(tool.stop(), 3);
}

TEST(ToolServiceRun, FinishCallbackThatThrowsStillEndsTheRun)
{
    ScriptedTool tool;
    tool.setFinishCallback([](int) { throw std::runtime_error("window gone"); });
    LauncherToolConfig config;
    tool.init(&config);
    // The exception from the finish callback does not escape run, and run still returns the job's
    // code.
    EXPECT_EQ(tool.run(false), 0);
}

TEST(ToolServiceRun, EachRunNeedsItsOwnInit)
{
    ScriptedTool tool;
    // Without init, process is never called, and run fails with kNotInitialisedCode and a
    // non-empty error text.
    EXPECT_EQ(tool.run(false), LauncherTool::kNotInitialisedCode);
    EXPECT_NE(tool.errorText(), "");
    EXPECT_EQ(tool.processCalls.load(), 0);

    LauncherToolConfig config;
    tool.init(&config);
    EXPECT_EQ(tool.run(false), 0);
    // A completed run uses up the init, so both synchronous and asynchronous runs are refused
    // until init is called again.
    EXPECT_EQ(tool.run(false), LauncherTool::kNotInitialisedCode);
    EXPECT_EQ(tool.run(true), LauncherTool::kNotInitialisedCode);
    EXPECT_EQ(tool.processCalls.load(), 1);

    tool.init(&config);
    EXPECT_EQ(tool.run(false), 0);
    EXPECT_EQ(tool.processCalls.load(), 2);
}

// --- Stop -------------------------------------------------------------------------

// An initialised tool whose job works until it sees the stop signal.
class ToolServiceStopDuringRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        front.bind(tool);
        // process loops until the stop signal is seen, so these runs end only through stop.
        tool.onProcess = [](ScriptedTool& self) { return self.workUntilStopped(); };
        ASSERT_EQ(tool.init(&config), 0);
    }

    // Declared before the tool, so the tool (and its workers) go first.
    FrontEnd front;
    LauncherToolConfig config;
    ScriptedTool tool;
    // tool is declared before this member, so it is already built when its promise's future is
    // taken here.
    std::future<void> started = tool.started.get_future();
};

TEST_F(ToolServiceStopDuringRun, StopEndsAnAsynchronousRun)
{
    ASSERT_EQ(tool.run(true), 0);
    started.wait();

    // Each stop logs "Stopping the process...." on the caller's thread. The job ends with -1, and
    // because -1 is nonzero postProcess never runs.
    EXPECT_NO_THROW(tool.stop());
    EXPECT_NO_THROW(tool.stop());  // a second stop is harmless
    EXPECT_EQ(front.waitForFinish(), -1);
    EXPECT_EQ(tool.postProcessCalls.load(), 0);

    std::lock_guard<std::mutex> lock(front.mutex);
    // Two stops, two stop lines.
    ASSERT_EQ(front.logLines, (std::vector<std::string>{"Stopping the process....", "Stopping the process...."}));
    // The stop line arrives on the thread that called stop, not on the worker.
    EXPECT_EQ(front.logThreads[0], std::this_thread::get_id());
    EXPECT_EQ(front.finishCodes, std::vector<int>{-1});
}

TEST_F(ToolServiceStopDuringRun, StopWhileASynchronousRunWaits)
{
    // As a console's interrupt thread does while main waits in run.
    std::thread interrupt([&] {
        started.wait();
        tool.stop();
    });
    // The blocked run(false) returns -1 once the other thread's stop ends the job.
    EXPECT_EQ(tool.run(false), -1);
    interrupt.join();
    EXPECT_EQ(front.finishCodes, std::vector<int>{-1});
}

TEST(ToolServiceStop, StopBeforeRunIsSeenByTheRun)
{
    ScriptedTool tool;
    tool.onProcess = [](ScriptedTool& self) { return self.stopRequested() ? -1 : 0; };
    LauncherToolConfig config;
    tool.init(&config);
    // Stop after init but before run returns the untouched result field, 0, and its signal stays
    // raised into the following run.
    EXPECT_EQ(tool.stop(), 0);
    EXPECT_EQ(tool.run(false), -1);
}

TEST(ToolServiceStop, InitGivesAFreshStopSignal)
{
    FrontEnd front;
    ScriptedTool tool;
    front.bind(tool);
    tool.onProcess = [](ScriptedTool& self) { return self.stopRequested() ? -1 : 0; };
    LauncherToolConfig config;

    // The first init replaces the signal, so a stop made before it does not reach the first run,
    // and each later init gives a fresh, unraised signal.
    tool.stop();  // before the first init: logged, nothing to wait for
    tool.init(&config);
    EXPECT_EQ(tool.run(false), 0);

    tool.init(&config);
    tool.stop();
    EXPECT_EQ(tool.run(false), -1);

    tool.init(&config);
    EXPECT_EQ(tool.run(false), 0);
    EXPECT_EQ(front.finishCodes, (std::vector<int>{0, -1, 0}));
    // Only the two stop calls log a line. Runs add finish codes only.
    EXPECT_EQ(front.logLines.size(), 2U);
}

TEST(ToolServiceStop, StopWithoutRunNeverHoldsUpInitOrDestruction)
{
    FrontEnd front;
    LauncherToolConfig config;
    {
        ScriptedTool tool;
        front.bind(tool);
        tool.onProcess = [](ScriptedTool& self) { return self.stopRequested() ? -1 : 0; };
        tool.init(&config);
        EXPECT_EQ(tool.stop(), 0);
        EXPECT_EQ(tool.stop(), 0);
        tool.init(&config);  // drops the pool with the stop's waiter
        EXPECT_EQ(tool.run(false), 0);

        tool.init(&config);
        tool.stop();
    }  // and the destructor drops the next one
    // All three stop calls logged a line, and only the one run finished.
    EXPECT_EQ(front.logLines.size(), 3U);
    EXPECT_EQ(front.finishCodes, std::vector<int>{0});
}

// --- Destruction --------------------------------------------------------------

TEST(ToolServiceLifetime, DestroyingARunningToolStopsAndWaitsForTheJob)
{
    std::atomic<bool> jobEnded{false};
    std::atomic<int> finishCode{0};
    std::vector<std::string> logLines;
    {
        // Held in a unique_ptr so that reset can destroy the tool while its job is still running.
        auto tool = std::make_unique<ScriptedTool>();
        std::future<void> started = tool->started.get_future();
        tool->setLogCallback([&](std::string& line) { logLines.push_back(line); });
        tool->setFinishCallback([&](int code) { finishCode = code; });
        tool->onProcess = [&](ScriptedTool& self) {
            const int code = self.workUntilStopped();
            jobEnded = true;
            return code;
        };
        LauncherToolConfig config;
        tool->init(&config);
        ASSERT_EQ(tool->run(true), 0);
        started.wait();
        // reset returns only after the job has ended, which jobEnded then confirms.
        tool.reset();
        EXPECT_TRUE(jobEnded);
    }
    // The finish callback still receives -1 from the stopped job.
    EXPECT_EQ(finishCode, -1);
    EXPECT_TRUE(logLines.empty());  // no stop line from a tool going away
}

TEST(ToolServiceLifetime, DestroyingAToolRunsNoJobOfItsOwn)
{
    LauncherToolConfig config;
    std::atomic<int> jobs{0};
    std::atomic<int> finishes{0};
    const auto script = [&](ScriptedTool& tool) {
        tool.onProcess = [&](ScriptedTool&) {
            ++jobs;
            return 0;
        };
        tool.setFinishCallback([&](int) { ++finishes; });
    };
    {
        ScriptedTool neverInitialised;
        script(neverInitialised);
    }
    {
        ScriptedTool initialised;
        script(initialised);
        initialised.init(&config);
    }
    EXPECT_EQ(jobs.load(), 0);
    EXPECT_EQ(finishes.load(), 0);
    {
        ScriptedTool finished;
        script(finished);
        finished.init(&config);
        EXPECT_EQ(finished.run(false), 0);
    }
    EXPECT_EQ(jobs.load(), 1);
    EXPECT_EQ(finishes.load(), 1);
}

// --- Texts ---------------------------------------------------------------------

TEST(ToolServiceTexts, VersionTextNamesToolVersionAndBuildDate)
{
    ScriptedTool tool;
    EXPECT_EQ(tool.getName(), "Uploader App");
    // The expected text is the name, the version and "Compiled on" followed by a date of the form
    // Mmm dd yyyy, with a space-padded day.
    EXPECT_TRUE(std::regex_match(tool.getVersionText(),
                                 std::regex(R"(Uploader App 1\.0\.8\.0 Compiled on [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4})")))
        << tool.getVersionText();
}

TEST(ToolServiceTexts, LocalTimeTextHasTwoDigitYearAndT)
{
    const std::string text = KOVA::Service::getLocalTimeText();
    // The expected form is a two-digit year, then month and day, then T and the time, each part
    // two digits.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"([0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9])")))
        << text;
}

TEST(ToolServiceTexts, WideTextToUtf8)
{
    // The wide characters encode to UTF-8 sequences of one, two, three and four bytes. A lone
    // surrogate or a value beyond Unicode turns the whole result empty, including the valid "a"
    // before it. The four-byte case holds a full code point in one wchar_t, as on platforms where
    // wchar_t is 32 bits.
    const std::pair<std::wstring, std::string> cases[] = {
        {L"", ""},
        {L"plain", "plain"},
        {std::wstring(1, wchar_t(0xE9)), "\xC3\xA9"},
        {std::wstring(1, wchar_t(0x20AC)), "\xE2\x82\xAC"},
        {std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
        {std::wstring(L"a") + wchar_t(0xD800), ""},   // lone surrogate
        {std::wstring(L"a") + wchar_t(0x110000), ""}, // beyond Unicode
    };
    // SCOPED_TRACE is labelled with the expected UTF-8 text.
    for (const auto& [wide, utf8] : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(KOVA::Service::toUtf8(wide), utf8);
    }
}

}  // namespace
