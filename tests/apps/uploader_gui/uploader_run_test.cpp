// Whole runs of the uploader window against the stand-in service with the
// real bz.exe: what the log shows, what the service received, stopping, and
// closing the window while a job runs.
#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "net/http_client.h"
#include "uploader_window_support.h"

namespace {

using namespace uploader_gui_test;
using kova_test::noise;
using kova_test::writeFile;

// The task ids of the threads this program started itself (the toolkit and
// its libraries name theirs), the main thread left out.
std::set<std::string> ownThreads()
{
    const auto nameOf = [](const std::string& task) {
        std::string name = kova_test::readAll("/proc/self/task/" + task + "/comm");
        return name.substr(0, name.find('\n'));
    };
    const std::string self = std::to_string(::getpid());
    const std::string mainName = nameOf(self);
    std::set<std::string> found;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            const std::string task = entry->d_name;
            if (task[0] != '.' && task != self && nameOf(task) == mainName)
                found.insert(task);
        }
        ::closedir(tasks);
    }
    return found;
}

// Passes when lines beginning with `expected` stand in `lines` in this order.
// The archiver's output is written raw after the log line before it, so a
// log line may go on with the archiver's first output line.
::testing::AssertionResult inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected)
{
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; });
        if (at == lines.end())
            return ::testing::AssertionFailure() << "missing or out of order: \"" << line << "\"";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

class UploaderRun : public UploaderWindowTest {
protected:
    void SetUp() override
    {
        UploaderWindowTest::SetUp();
        upload_ = dir_ / "build";
        patches_ = dir_ / "patches";
        fs::create_directories(patches_);
        writeFile(upload_ / "game.exe", noise(300000, 1));
        writeFile(upload_ / "data/level1.pak", noise(200000, 2));
        writeFile(upload_ / "data/notes.txt", "level notes");
    }

    // The form of a first release of "mygame" 1.0 to SANDBOX.
    Form releaseForm() const { return {"mygame", "1.0", upload_.string(), patches_.string(), false, 0, 0, 1}; }

    // The values of a recorded form's text parts and the names of all parts.
    static std::vector<std::string> partNames(const nlohmann::json& post)
    {
        std::vector<std::string> names;
        for (const auto& part : post.at("form"))
            names.push_back(part.at("name"));
        return names;
    }

    std::string stored(const nlohmann::json& post, const std::string& name) const
    {
        for (const auto& part : post.at("form")) {
            if (part.at("name") == name && part.contains("stored"))
                return kova_test::readAll(fs::path(service_->storageDir()) / part.at("stored").get<std::string>());
        }
        ADD_FAILURE() << "no file part " << name;
        return {};
    }

    static std::string textPart(const nlohmann::json& post, const std::string& name)
    {
        for (const auto& part : post.at("form")) {
            if (part.at("name") == name && part.contains("value"))
                return part.at("value");
        }
        return "<none>";
    }

    std::vector<nlohmann::json> postsAndPolls() const
    {
        std::vector<nlohmann::json> found;
        for (const auto& record : records()) {
            const std::string path = record.at("path");
            if (record.at("method") == "POST" || path.rfind("/uploads/", 0) == 0)
                found.push_back(record);
        }
        return found;
    }

    // Starts a run of `form` whose address check the service holds back
    // until the test lets it go: a request in flight that a stop cannot cut
    // short. The service knows version 0.9 of "mygame", released or not by
    // `released`. Returns once the request has arrived, so the job is surely
    // running while the test looks; false when it did not arrive.
    bool startSlowRun(const Form& form, bool released = false)
    {
        startService({{"applications",
                       {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", released ? 1 : 0}}}}}}}},
                      {"overrides", {gui::heldAnswer("/apps/mygame/versions/platform/W/available/ip/*")}}});
        open();
        fill(form);
        press();
        return gui::pumpUntil([&] { return records().size() == 2; });
    }

    fs::path upload_, patches_;
};

TEST_F(UploaderRun, AFirstReleaseRunsToTheEndOnSandbox)
{
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", 0}}}}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Processing the uploaded build"}}}});
    AppFrame& frame = open();
    fill(releaseForm());
    press();
    EXPECT_EQ(buttonLabel(), "Stop");
    EXPECT_TRUE(frame.running());
    ASSERT_TRUE(waitForDone()) << logText();
    EXPECT_EQ(buttonLabel(), "Start");
    EXPECT_FALSE(frame.running());
    EXPECT_EQ(frame.lastResult(), 0);

    const std::string text = logText();
    EXPECT_EQ(text.rfind("** Process Start **\n", 0), 0u) << text;
    // Every log line starts on a line of its own with its stamp.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\d\d-\d\d-\d\dT\d\d:\d\d:\d\d \*\* Process Done \*\*$)")));
    const std::vector<std::string> summary = {
        "Target App platform : W", "Target App ID : mygame", "Target App Version : 1.0", "Target Server : SANDBOX",
        "Target API : upload", "Replace it with the app that will be uploaded : No",
        "Target App upload is Release : True", "Target Server Upload Timeout(secs): 4800"};
    std::vector<std::string> expected = {"** Process Start **"};
    expected.insert(expected.end(), summary.begin(), summary.end());
    for (const char* line : {" Validating file size : game.exe", "Compress Done.",
                             "creating metadata : standalone.metadata", "Compress Done."})
        expected.push_back(line);
    expected.insert(expected.end(), summary.begin(), summary.end());
    for (const char* line : {"Preparing for uploading data..", "Uploading data....",
                             "Upload complete. Waiting for server response...", "Server pre-processing succeeded.....",
                             "[Server] Processing the uploaded build (100/100)", "[Server] upload process done.",
                             "** Process Done **"})
        expected.push_back(line);
    const auto lines = logLines();
    EXPECT_TRUE(inOrder(lines, expected)) << text;
    EXPECT_FALSE(logHas("Stopping the process...."));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("[ERROR]", 0) == 0; }),
              0);

    const auto recorded = records();
    ASSERT_EQ(recorded.size(), 5u);
    EXPECT_EQ(recorded[0].at("path").get<std::string>().rfind("/launcher/info/mygame/", 0), 0u);
    EXPECT_TRUE(std::regex_match(recorded[1].at("path").get<std::string>(),
                                 std::regex(R"(/apps/mygame/versions/platform/W/available/ip/\d+)")));
    EXPECT_EQ(recorded[2].at("path"), "/apps/mygame/versions/1.0/W/progress");
    EXPECT_EQ(recorded[3].at("path"), "/apps/v2/mygame/versions/1.0/W/upload");
    EXPECT_EQ(recorded[4].at("path"), "/uploads/mygame/versions/1.0/W/progress");
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const bool post = i == 3;
        EXPECT_EQ(recorded[i].at("method"), post ? "POST" : "GET") << i;
        EXPECT_EQ(recorded[i].at("host"), "sandbox-" + (post ? service_->uploadHost() : service_->apiHost())) << i;
    }
    const nlohmann::json& post = recorded[3];
    EXPECT_EQ(partNames(post), (std::vector<std::string>{"platform", "replace", "release", "origin", "originHash",
                                                          "metadata", "metadataHash"}));
    EXPECT_EQ(textPart(post, "platform"), "W");
    EXPECT_EQ(textPart(post, "replace"), "N");
    EXPECT_EQ(textPart(post, "release"), "Y");
    EXPECT_EQ(textPart(post, "originHash"), kova_test::sha1Hex(stored(post, "origin"), true));
    EXPECT_EQ(textPart(post, "metadataHash"), kova_test::sha1Hex(stored(post, "metadata"), true));
}

TEST_F(UploaderRun, APatchUploadThatIsNotTheFirstSendsThePatchFolder)
{
    writeFile(patches_ / "data/level1.pak_patch", noise(5000, 7));
    writeFile(patches_ / "data/new.bin", noise(3000, 8));
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "1.0"}, {"release", 1}}}}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Merging"}}}});
    AppFrame& frame = open();
    Form form = releaseForm();
    form.version = "1.1";
    form.release = 0;
    form.notFirstUpload = true;
    fill(form);
    const auto arguments = frame.BuildArguments();
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--notfirstupload"), arguments.end());
    EXPECT_EQ(std::find(arguments.begin(), arguments.end(), "--release"), arguments.end());
    press();
    ASSERT_TRUE(waitForDone()) << logText();

    EXPECT_TRUE(inOrder(logLines(),
                        {"** Process Start **", "Target App upload is Release : False",
                         "isRelease is false , Upload only the patch file without the original file..",
                         "creating metadata : standalone.metadata", "Compress Done.", "creating metadata : patch.metadata",
                         "Compress Done.", "Target App upload is Release : False", "Uploading data....",
                         "Upload complete. Waiting for server response...", "[Server] Merging (100/100)",
                         "[Server] upload process done.", "** Process Done **"}))
        << logText();
    const auto sent = postsAndPolls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("path"), "/apps/v2/mygame/versions/1.1/W/upload");
    EXPECT_EQ(sent[0].at("host"), "sandbox-" + service_->uploadHost());
    EXPECT_EQ(partNames(sent[0]), (std::vector<std::string>{"platform", "replace", "release", "patch", "patchHash",
                                                             "metadata", "metadataHash"}));
    EXPECT_EQ(textPart(sent[0], "release"), "N");
    EXPECT_EQ(textPart(sent[0], "patchHash"), kova_test::sha1Hex(stored(sent[0], "patch"), true));
    EXPECT_EQ(sent[1].at("path"), "/uploads/mygame/versions/1.1/W/progress");
}

TEST_F(UploaderRun, AStaleDevSettingsFileShowsAndUsesSandbox)
{
    writeFile(settingsFile(), nlohmann::json({{"app_id", "nosuchgame"},
                                              {"app_version", "1.0"},
                                              {"enviorment", "DEV"},
                                              {"is_release", true},
                                              {"platform", 0},
                                              {"path",
                                               {{"not_first_time_upload", false},
                                                {"upload_folder", upload_.string()},
                                                {"patch_folder", patches_.string()}}}})
                                  .dump());
    startService({{"applications", nlohmann::json::object()}});
    AppFrame& frame = open();
    EXPECT_EQ(gui::entriesOf(Access::environment(frame)), (std::vector<std::string>{"SANDBOX", "LIVE(REAL)"}));
    EXPECT_EQ(gui::chosenOf(Access::environment(frame)), "SANDBOX");
    const auto arguments = frame.BuildArguments();
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "-e=SANDBOX"), arguments.end());
    press();
    ASSERT_TRUE(waitForDone()) << logText();
    EXPECT_TRUE(logHas("Target Server : SANDBOX"));
    EXPECT_TRUE(logHas("[ERROR] The App ID does not exist.")) << logText();
    EXPECT_EQ(frame.lastResult(), -100);
    const auto recorded = records();
    ASSERT_FALSE(recorded.empty());
    for (const auto& record : recorded)
        EXPECT_EQ(record.at("host"), "sandbox-" + service_->apiHost());
}

TEST_F(UploaderRun, AStartAfterAFailedFolderCheckRunsWithTheSameWindow)
{
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", 0}}}}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Done"}}}});
    AppFrame& frame = open();
    Form form = releaseForm();
    form.uploadFolder = (dir_ / "empty").string();
    fs::create_directories(form.uploadFolder);
    fill(form);
    press();
    EXPECT_FALSE(frame.running());
    EXPECT_TRUE(records().empty());
    fill(releaseForm());
    press();
    ASSERT_TRUE(waitForDone()) << logText();
    EXPECT_TRUE(logHas("[Server] upload process done.")) << logText();
}

struct StopCase {
    const char* name;
    nlohmann::json overrides;
    const char* stopAfter;
    std::regex error;
    int code;
    bool polled;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

class UploaderStop : public UploaderRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(UploaderStop, StopEndsTheRunWithItsCodeAndTheButtonReadsStartAtOnce)
{
    const StopCase& c = GetParam();
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", 0}}}}}}}},
                  {"processing", {{"percents", {50, 100}}, {"message", "Processing"}}},
                  {"overrides", c.overrides}});
    AppFrame& frame = open();
    fill(releaseForm());
    press();
    ASSERT_TRUE(waitForLine(c.stopAfter)) << logText();
    press();
    EXPECT_EQ(buttonLabel(), "Start");
    EXPECT_TRUE(frame.running());
    // A second press before the end stops again; it starts nothing (a
    // start would empty the log). The press shows at once what the job
    // handed over before it, its end included when it has ended.
    press();
    EXPECT_EQ(buttonLabel(), "Start");
    ASSERT_TRUE(waitForDone()) << logText();
    EXPECT_FALSE(frame.running());
    EXPECT_EQ(buttonLabel(), "Start");
    EXPECT_EQ(frame.lastResult(), c.code);

    // The second stop may reach the log after the job's end: the job can
    // end between the two presses.
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stopping the process...."), 2) << logText();
    const auto firstStop = std::find(lines.begin(), lines.end(), "Stopping the process....");
    const auto error = std::find_if(firstStop, lines.end(), [&](const std::string& l) { return std::regex_match(l, c.error); });
    ASSERT_NE(error, lines.end()) << logText();
    ASSERT_NE(error + 1, lines.end());
    EXPECT_EQ(*(error + 1), "** Process Done **");
    bool polled = false;
    for (const auto& record : records())
        polled = polled || record.at("path").get<std::string>().rfind("/uploads/", 0) == 0;
    EXPECT_EQ(polled, c.polled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploaderStop,
    ::testing::Values(
        // The service keeps the upload's answer back: the transfer is under
        // way when Stop is pressed.
        StopCase{"DuringTheUpload",
                 {{{"method", "POST"}, {"path", "/apps/v2/mygame/*"}, {"delayMs", 60000}}},
                 "Uploading data....",
                 std::regex(R"(\[ERROR\] The user has terminated the process\..*\(-201\))"),
                 -201,
                 false},
        // Stop comes during the pause before the first poll.
        StopCase{"DuringThePoll",
                 nlohmann::json::array(),
                 "Server pre-processing succeeded.....",
                 std::regex(R"(\[ERROR\] Process aborted, But the server task is still in progress; please delete )"
                            R"(via the Console page to retry afiter it finishes\.)"),
                 -100,
                 false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(UploaderRun, ClosingDuringARunStopsItWaitsForItAndThenCloses)
{
    // The process-wide HTTP client keeps a pool of its own for the life of
    // the program: made before the run, it is not taken for the job's.
    KOVA::Core::HTTPClient::getInstance();
    const std::set<std::string> beforeTheRun = ownThreads();
    ASSERT_TRUE(startSlowRun(releaseForm()));
    const fs::path archive = fs::read_symlink("/proc/self/exe").parent_path() / "temp" / "mygame_1.0.zip";
    fs::remove(archive);
    AppFrame& frame = *frame_;
    // The threads that came with the run: the tool's two workers (the job
    // and the stop's waiter), and any short-lived helper of a library.
    std::set<std::string> ofTheRun;
    for (const std::string& task : ownThreads()) {
        if (beforeTheRun.count(task) == 0)
            ofTheRun.insert(task);
    }
    EXPECT_GE(ofTheRun.size(), 2u);

    frame.Close();
    gui::pumpPending();
    // The window stays until the job has ended, showing that it stops.
    ASSERT_FALSE(destroyed());
    EXPECT_TRUE(frame.running());
    EXPECT_TRUE(logHas("Stopping the process...."));
    EXPECT_FALSE(Access::start(frame)->IsEnabled());
    EXPECT_TRUE(fs::exists(settingsFile()));
    // A second close meanwhile does nothing more.
    frame.Close();
    gui::pumpPending();
    ASSERT_FALSE(destroyed());
    const auto lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stopping the process...."), 1);
    service_->letDelayedAnswersGo();
    ASSERT_TRUE(gui::pumpUntil([&] { return destroyed(); }));
    gui::pumpPending();

    // No thread of the run is left: the job's workers ended with the window.
    // The checks already under way ran to their end; nothing was packed,
    // sent or polled.
    const std::set<std::string> afterTheClose = ownThreads();
    for (const std::string& task : ofTheRun)
        EXPECT_EQ(afterTheClose.count(task), 0u) << "thread " << task << " of the run is still there";
    const auto recorded = records();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded.back().at("path"), "/apps/mygame/versions/1.0/W/progress");
    EXPECT_FALSE(fs::exists(archive));
    const nlohmann::json saved = nlohmann::json::parse(kova_test::readAll(settingsFile()));
    EXPECT_EQ(saved.at("app_id"), "mygame");
    EXPECT_EQ(saved.at("enviorment"), "SANDBOX");
}

TEST_F(UploaderRun, ClosedMidWayItShowsNoWorkerLineAfterTheCloseButTheJobsEnd)
{
    // A patch upload: after the held check the job would go on to describe
    // the folders before its next stop test.
    writeFile(patches_ / "data/level1.pak_patch", noise(5000, 7));
    Form form = releaseForm();
    form.release = 0;
    form.notFirstUpload = true;
    ASSERT_TRUE(startSlowRun(form, true));
    const gui::LastText shown(Access::log(*frame_));

    frame_->Close();
    service_->letDelayedAnswersGo();
    ASSERT_TRUE(gui::pumpUntil([&] { return destroyed(); }));

    std::vector<std::string> lines = kova_test::unstampedLines(shown.text());
    const auto stop = std::find(lines.begin(), lines.end(), "Stopping the process....");
    ASSERT_NE(stop, lines.end()) << shown.text();
    EXPECT_EQ(std::vector<std::string>(stop + 1, lines.end()),
              (std::vector<std::string>{"[ERROR] Abort Process", "** Process Done **"}))
        << shown.text();
}

// Hands lines to the window from a thread of its own, through the tool's
// log callback as the job does: a stand-in for a job that logs faster than
// the window shows.
class LineFeeder {
public:
    explicit LineFeeder(KOVA::Service::LauncherTool& tool) : tool_(tool), thread_([this] { feed(); }) {}

    ~LineFeeder()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Hands over `count` more lines and returns once they are handed over.
    void handOver(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_ += count;
        changed_.notify_all();
        changed_.wait(lock, [&] { return handed_ == asked_; });
    }

    int handed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return handed_;
    }

    static std::string line(int number) { return "flood line " + std::to_string(number); }

private:
    void feed()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return quit_ || handed_ < asked_; });
            if (quit_)
                return;
            const int number = handed_ + 1;
            lock.unlock();
            tool_.printLog(line(number));
            lock.lock();
            handed_ = number;
            changed_.notify_all();
        }
    }

    KOVA::Service::LauncherTool& tool_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int asked_ = 0;
    int handed_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

struct FloodCase {
    const char* name;
    bool close;  // the user closes the window; else presses Stop
};

void PrintTo(const FloodCase& c, std::ostream* out)
{
    *out << c.name;
}

class UploaderFlood : public UploaderRun, public ::testing::WithParamInterface<FloodCase> {};

// The job is held in its address check while lines flood in: each time the
// log shows what came, two more lines are handed over, so the lines never
// run out by themselves. Once 20 lines have been handed over the user's
// click or close arrives, queued behind them as an input event is; it must
// be handled while the flood goes on, with the lines handed over before it
// and none after.
TEST_P(UploaderFlood, AStopOrCloseAmidAFloodOfLinesIsActedOnAtOnceAndNothingIsUploaded)
{
    const FloodCase& c = GetParam();
    ASSERT_TRUE(startSlowRun(releaseForm()));
    AppFrame& frame = *frame_;
    wxTextCtrl* log = Access::log(frame);
    LineFeeder feeder(Access::tool(frame));
    // Far more than are handed over before the user acts: the flood's end,
    // where a window that shows one queued line at a time gets to the input.
    constexpr int kFloodEnd = 2000;
    constexpr int kUserActsAfter = 20;
    int handedBeforeTheUserActed = -1;
    bool stopShown = false;
    log->Bind(wxEVT_TEXT, [&](wxCommandEvent& event) {
        event.Skip();
        const int lastLine = log->GetNumberOfLines() - 1;
        if (stopShown || lastLine < 0)
            return;
        if (kova_test::unstampedLines(log->GetLineText(lastLine).utf8_string()) ==
            std::vector<std::string>{"Stopping the process...."}) {
            stopShown = true;
            return;
        }
        if (handedBeforeTheUserActed < 0 && feeder.handed() >= kUserActsAfter) {
            handedBeforeTheUserActed = feeder.handed();
            if (c.close) {
                auto* close = new wxCloseEvent(wxEVT_CLOSE_WINDOW, frame.GetId());
                close->SetEventObject(&frame);
                close->SetCanVeto(true);
                wxQueueEvent(&frame, close);
            } else {
                wxButton* button = Access::start(frame);
                auto* click = new wxCommandEvent(wxEVT_BUTTON, button->GetId());
                click->SetEventObject(button);
                wxQueueEvent(button, click);
            }
        }
        if (feeder.handed() < kFloodEnd)
            feeder.handOver(2);
    });
    feeder.handOver(2);
    ASSERT_TRUE(gui::pumpUntil([&] { return stopShown; })) << logText();

    // Every line handed over before the stop is shown before it, in order;
    // the stop came while the flood went on, and no line followed it.
    const int shownBeforeTheStop = feeder.handed();
    EXPECT_EQ(shownBeforeTheStop, handedBeforeTheUserActed + 2);
    std::vector<std::string> lines = logLines();
    const auto stop = std::find(lines.begin(), lines.end(), "Stopping the process....");
    ASSERT_NE(stop, lines.end());
    std::vector<std::string> flood;
    for (auto line = lines.begin(); line != stop; ++line) {
        if (line->rfind("flood line ", 0) == 0)
            flood.push_back(*line);
    }
    ASSERT_EQ(flood.size(), static_cast<std::size_t>(shownBeforeTheStop));
    for (int i = 0; i < shownBeforeTheStop; ++i)
        EXPECT_EQ(flood[i], LineFeeder::line(i + 1));
    if (c.close) {
        EXPECT_FALSE(Access::start(frame)->IsEnabled());
        EXPECT_FALSE(destroyed());
    } else {
        EXPECT_EQ(buttonLabel(), "Start");
    }
    EXPECT_TRUE(frame.running());

    // The stop came before the upload request: the job ends without one.
    service_->letDelayedAnswersGo();
    if (c.close) {
        ASSERT_TRUE(gui::pumpUntil([&] { return destroyed(); }));
    } else {
        ASSERT_TRUE(waitForDone()) << logText();
        EXPECT_NE(frame.lastResult(), 0);
        EXPECT_EQ(buttonLabel(), "Start");
        lines = logLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.rfind("flood line ", 0) == 0; }),
                  shownBeforeTheStop);
    }
    for (const auto& record : records())
        EXPECT_NE(record.at("method"), "POST") << record.dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, UploaderFlood,
                         ::testing::Values(FloodCase{"Stop", false}, FloodCase{"Close", true}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

TEST_F(UploaderRun, FoldersNamedInAnotherEncodingAreUploadedSavedAndShownAgainAsTheyAre)
{
    const fs::path upload = dir_ / "build\xE9";
    fs::rename(upload_, upload);
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", 0}}}}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Done"}}}});
    AppFrame& frame = open();
    fill(releaseForm());
    gui::chooseFolder(Access::uploadFolder(frame), upload);
    const auto arguments = frame.BuildArguments();
    EXPECT_EQ(arguments[2], "--filepath=" + upload.string());
    press();
    ASSERT_TRUE(waitForDone()) << logText();
    EXPECT_EQ(frame.lastResult(), 0) << logText();
    EXPECT_TRUE(logHas("[Server] upload process done.")) << logText();

    ASSERT_TRUE(gui::closeAndWait(frame_));
    AppFrame& again = open();
    EXPECT_EQ(again.BuildArguments(), arguments);
}

}  // namespace
