#include "service/launcher_tool.h"

#include <chrono>
#include <clocale>
#include <ctime>
#include <filesystem>
#include <set>

#include "core/string_util.h"
#include "core/thread_pool.h"
#include "platform/machine_info.h"
#include "service/tool_config.h"

namespace KOVA::Service {

namespace {

// One worker runs the job, the other the waiter that stop() queues.
constexpr size_t kPoolWorkers = 2;

const std::string kStoppingText = "Stopping the process....";

}  // namespace

LauncherTool::LauncherTool(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version))
{
    // Narrow strings are UTF-8 throughout the process. Setting the locale is
    // not thread-safe, so it happens once, with the first tool, which the
    // front ends build on the main thread.
    static std::once_flag localeOnce;
    std::call_once(localeOnce, [] { std::setlocale(LC_ALL, "C.UTF-8"); });
}

LauncherTool::~LauncherTool()
{
    shutdown();
}

void LauncherTool::shutdown()
{
    std::shared_ptr<Core::ThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        pool = std::move(pool_);
        if (!pool)
            return;
        if (jobQueued_)
            setStopSignal();
        else
            setDoneSignal();  // no job will come: release any stop waiter
    }
    pool.reset();  // joins the job and the waiters, with no lock held
}

int LauncherTool::init(LauncherToolConfig* config)
{
    auto fresh = std::make_shared<Core::ThreadPool>(kPoolWorkers);

    std::shared_ptr<Core::ThreadPool> old;
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        old = std::move(pool_);
        if (old && !jobQueued_)
            setDoneSignal();  // a stop without a run left a waiter behind
    }
    // An earlier job keeps running until it ends by itself or a stop; its
    // signals stay in place until then.
    old.reset();

    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    pool_ = std::move(fresh);
    stopSignal_ = std::promise<int>();
    doneSignal_ = std::promise<int>();
    stopFuture_ = stopSignal_.get_future();
    doneFuture_ = doneSignal_.get_future().share();
    stopSet_ = false;
    doneSet_ = false;
    jobQueued_ = false;
    result_ = 0;
    config_ = config;
    return 0;
}

int LauncherTool::run(bool async)
{
    std::shared_future<int> done;
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex_);
        if (!pool_ || jobQueued_) {
            // The error text belongs to a job still in flight, if any.
            if (!jobQueued_ || doneSet_)
                errorText_ = "The tool must be initialised before each run.";
            return kNotInitialisedCode;
        }
        pool_->enqueue([this] { runJob(); });
        // Marked only once queued: a run that failed to queue must not make
        // a later init or destruction wait for a job that never comes.
        jobQueued_ = true;
        done = doneFuture_;
    }
    if (async)
        return 0;
    done.wait();
    return result_;
}

void LauncherTool::runJob()
{
    int code = kEscapedFailureCode;
    try {
        code = process();
        if (code == 0)
            code = postProcess();
    } catch (const Core::LauncherToolException& e) {
        errorText_ = e.what();
        code = e.getCode() != 0 ? e.getCode() : kEscapedFailureCode;
    } catch (const std::exception& e) {
        errorText_ = e.what();
        code = kEscapedFailureCode;
    } catch (...) {
        errorText_ = "Unknown failure";
        code = kEscapedFailureCode;
    }
    result_ = code;

    if (finishCallback_) {
        // A front end that throws here must still not be left waiting.
        try {
            finishCallback_(code);
        } catch (...) {
        }
    }
    setDoneSignal();
}

int LauncherTool::stop()
{
    if (logCallback_) {
        std::string text = kStoppingText;
        logCallback_(text);
    }

    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    if (!stopSet_) {
        setStopSignal();
        if (pool_) {
            pool_->enqueue([done = doneFuture_] { done.wait(); });
        }
    }
    return result_;
}

void LauncherTool::setStopSignal()
{
    if (stopSet_)
        return;
    stopSet_ = true;
    stopSignal_.set_value(1);
}

void LauncherTool::setDoneSignal()
{
    if (!doneSet_.exchange(true))
        doneSignal_.set_value(1);
}

int LauncherTool::process() { return 0; }

int LauncherTool::postProcess() { return 0; }

void LauncherTool::setOutputCallback(OutputCallback callback) { outputCallback_ = std::move(callback); }

void LauncherTool::setLogCallback(LogCallback callback) { logCallback_ = std::move(callback); }

void LauncherTool::setInputCallback(InputCallback callback) { inputCallback_ = std::move(callback); }

void LauncherTool::setFinishCallback(FinishCallback callback) { finishCallback_ = std::move(callback); }

void LauncherTool::printLog(std::string text)
{
    if (logCallback_)
        logCallback_(text);
}

std::string LauncherTool::requestInput()
{
    return inputCallback_ ? inputCallback_() : std::string();
}

std::string LauncherTool::getErrorMessage() const { return "[ERROR] " + errorText_; }

std::string LauncherTool::getVersionText() const
{
    return name_ + " " + version_ + " Compiled on " + __DATE__;
}

std::string LauncherTool::getName() const { return name_; }

bool stopAsked(const std::future<int>& stopFuture)
{
    // A zero wait looks at the shared state and returns: a timed wait of any
    // length sleeps (at least a scheduler tick) when no stop was asked.
    return stopFuture.valid() && stopFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::string getLocalTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const size_t length = std::strftime(text, sizeof(text), "%y-%m-%dT%H:%M:%S", &local);
    return std::string(text, length);
}

std::string toUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t wc : text) {
        const auto c = static_cast<char32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::string();
        Core::appendUtf8(out, c);
    }
    return out;
}

int validateFileSize(std::string folder, std::function<void(std::string)> /*output*/,
                     std::function<void(std::string)> log, std::future<int>* stopFuture)
{
    if (Platform::Info::getOsName() != "W")
        return 0;

    // Script and system files are never archived, so their size does not
    // matter.
    const std::set<std::string> ignored{".DS_Store", ".sh", ".gitignore"};

    namespace fs = std::filesystem;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(folder))) {
        if (stopFuture != nullptr && stopAsked(*stopFuture))
            return -1;
        if (!entry.is_regular_file())
            continue;

        const std::string name = entry.path().filename().string();
        if (ignored.count(entry.path().filename().extension().string()) != 0)
            continue;
        if (log)
            log(" Validating file size : " + name);

        if (entry.file_size() > kMaxFileSize) {
            if (log)
                log("\nExceeded the allowed size (" + std::to_string(kMaxFileSize) + "): " + name);
            return -1;
        }
    }
    return 0;
}

}  // namespace KOVA::Service
