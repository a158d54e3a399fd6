// The patch-file maker's real window, driven through its controls under a
// private Xvfb, against the stand-in launcher service.
#include <nlohmann/json.hpp>
#include <wx/weakref.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>

#include "apps/gui_common/entry.h"
#include "apps/gui_common/support/gui_test_support.h"
#include "platform/bsdiff.h"
#include "platform/machine_info.h"
#include "support/standin_process.h"
#include "support/test_util.h"
#include "window_support.h"

namespace {

namespace fs = std::filesystem;
using kova_test::gui::chosenOf;
using kova_test::gui::entriesOf;
using kova_test::gui::labelOf;
using kova_test::gui::MessageBoxCatcher;
using kova_test::gui::pumpPending;
using kova_test::gui::pumpUntil;
using kova_test::gui::textOf;
using KOVA::PatchMakerGui::AppFrame;
using KOVA::PatchMakerGui::AppFrameTestAccess;
using kova_test::inOrder;
using kova_test::readAll;
using kova_test::writeFile;

const std::string kAppId = "mygame";
const std::string kVersion = "1.0";

// Each test runs in a fresh temp folder with prev, cur, out, work and data subfolders; frame_ is a
// weak reference, so it turns null once the window is destroyed, which the tests poll for.
class PatchMakerWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        kova_test::gui::startGui();
        dir_ = kova_test::makeTempDir("ptcgui");
        for (const char* name : {"prev", "cur", "out", "work", "data"})
            fs::create_directories(dir_ / name);
        prev_ = dir_ / "prev";
        cur_ = dir_ / "cur";
        out_ = dir_ / "out";
        work_ = dir_ / "work";
        // Kept so TearDown can put the working folder back after the test moved into work_.
        oldDir_ = fs::current_path();
        fs::current_path(work_);  // where the window keeps its settings file
        // Points the XDG data folder into the temp folder, so nothing the run stores there
        // outlives the test.
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }

    void TearDown() override
    {
        // A window still open is destroyed and waited for before the working folder is restored,
        // the service stopped and the temp folder removed.
        if (frame_) {
            frame_->Destroy();
            pumpUntil([&] { return !frame_; });
        }
        fs::current_path(oldDir_);
        service_.reset();
        fs::remove_all(dir_);
    }

    // The scenario in which application "mygame" lists the folder `listing`
    // as its version "1.0"; `overrides` as the stand-in takes them.
    void startService(const fs::path& listing, nlohmann::json overrides = nlohmann::json::array())
    {
        // For example, startService(prev_) lists prev_ as build "1.0" of "mygame", so a run
        // compares against the files the service names there.
        nlohmann::json scenario = {
            {"applications", {{kAppId, {{"builds", {{kVersion, {{"folder", listing.string()}}}}}}}}}};
        // Overrides are added only when given, so a plain scenario has no "overrides" member.
        if (!overrides.empty())
            scenario["overrides"] = overrides;
        // The service is started before open() in every test that uses it, so the window is made
        // after applyEnv has run.
        service_ = std::make_unique<kova_test::StandinProcess>(scenario.dump());
        service_->applyEnv();
    }

    AppFrameTestAccess open(bool developMode = false)
    {
        // A null frame means the window did not come up; throwing stops the test before any
        // control is touched.
        AppFrame* frame = KOVA::Gui::openMainWindow<AppFrame, KOVA::Service::LauncherPatchToolConfig>(developMode);
        if (frame == nullptr)
            throw std::runtime_error("the window did not open");
        frame_ = frame;
        // Pumping lets the window's start-up events, such as reading the settings file and logging
        // about it, finish before the test reads its controls.
        pumpPending();
        return AppFrameTestAccess(frame);
    }

    // A fresh accessor over frame_ each call; after destruction it wraps a null pointer.
    AppFrameTestAccess window() const { return AppFrameTestAccess(frame_.get()); }

    // Sets all five fields, so an empty string clears a field left over from an earlier row.
    void fill(const std::string& appId, const std::string& version, const std::string& previous,
              const std::string& current, const std::string& patch)
    {
        kova_test::gui::setText(window().appId(), appId);
        kova_test::gui::setText(window().version(), version);
        kova_test::gui::setFolder(window().previousFolder(), previous);
        kova_test::gui::setFolder(window().currentFolder(), current);
        kova_test::gui::setFolder(window().patchFolder(), patch);
    }

    void fillForRun() { fill(kAppId, kVersion, prev_.string(), cur_.string(), out_.string()); }

    // Picks the entry by its text; when the environment is not offered, for example DEV without
    // develop mode, the assertion ends the test.
    void chooseEnvironment(const std::string& name)
    {
        const std::vector<std::string> entries = entriesOf(window().environments());
        const auto found = std::find(entries.begin(), entries.end(), name);
        ASSERT_NE(found, entries.end()) << name;
        // The entry's index is its distance from the first entry.
        kova_test::gui::chooseEntry(window().environments(), static_cast<int>(found - entries.begin()));
    }

    // A click on the Start/Stop button; what it hands over is handled.
    void press()
    {
        kova_test::gui::pressButton(window().startButton());
        // Pumping lets the click's handler and whatever it posts run before the test checks the
        // window.
        pumpPending();
    }

    std::string buttonLabel() const { return labelOf(window().startButton()); }

    std::string logText() const { return textOf(window().log()); }
    // Lines of the log with their stamps removed, so tests compare the text alone.
    std::vector<std::string> logLines() const { return kova_test::unstampedLines(logText()); }

    bool logHas(const std::string& line) const
    {
        const std::vector<std::string> lines = logLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Runs the event loop until the job has ended.
    bool waitForEnd() { return pumpUntil([&] { return !frame_->running(); }); }

    // Starts a run whose file list the service holds back until letGo(),
    // and returns once the request has arrived: the job is surely still
    // running while the test acts. False when no request came.
    bool startSlowRun()
    {
        writeFile(prev_ / "a.bin", "previous");
        writeFile(cur_ / "a.bin", "current");
        // The held answer keeps any request under /apps/mygame/versions/ unanswered until letGo(),
        // so the job stays blocked mid-run.
        startService(prev_, nlohmann::json::array({kova_test::gui::heldAnswer("/apps/mygame/versions/*")}));
        open();
        fillForRun();
        chooseEnvironment("SANDBOX");
        press();
        // A recorded request proves the job reached the service and is now waiting on it.
        return pumpUntil([&] { return !records().empty(); });
    }

    // Releases every held answer, letting the blocked job go on and end.
    void letGo() { service_->letDelayedAnswersGo(); }

    std::vector<nlohmann::json> records() const { return service_->records(); }

    // Read relative to the current folder, which SetUp made work_.
    static std::string settingsText() { return readAll(fs::current_path() / AppFrame::kSettingsFileName); }

    static std::string besideExecutable(const std::string& name)
    {
        // getCurrentPath names the folder where the window places its default version and patch
        // folders.
        return (fs::path(KOVA::Platform::Misc::getCurrentPath()) / name).string();
    }

    fs::path dir_, prev_, cur_, out_, work_, oldDir_;
    std::unique_ptr<kova_test::StandinProcess> service_;
    wxWeakRef<AppFrame> frame_;
};

// The first empty field in the form's order is the one reported; "no previous version" leaves the
// folders empty too, yet names the version, so the version is checked before any folder.
TEST_F(PatchMakerWindow, EachMissingFieldIsRefusedInOrderWithAnErrorBoxAndNothingIsSent)
{
    startService(prev_);
    struct Case {
        std::string name;
        std::string appId, version, previous, current, patch;
        std::string message;
    };
    const std::string p = prev_.string(), c = cur_.string(), o = out_.string();
    const Case cases[] = {
        {"everything empty", "", "", "", "", "", "Please enter the APP ID."},
        {"no app id", "", "1.0", p, c, o, "Please enter the APP ID."},
        {"no previous version", "mygame", "", "", "", "", "Please enter the previous APP Version."},
        {"no previous folder", "mygame", "1.0", "", "", "", "Please set previous version patch folder path."},
        {"no current folder", "mygame", "1.0", p, "", "", "Please set current version patch folder path."},
        {"no patch folder", "mygame", "1.0", p, c, "", "Please set patch result folder path."},
    };
    open();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Seeding the log shows that a press clears it before checking the form, since the log
        // must be empty afterwards.
        kova_test::gui::setText(window().log(), "left from before\n");
        fill(row.appId, row.version, row.previous, row.current, row.patch);
        // A new catcher for each row, so only this press's boxes are counted.
        MessageBoxCatcher catcher;
        press();
        ASSERT_EQ(catcher.boxes().size(), 1u);
        EXPECT_EQ(catcher.boxes()[0].caption, "Error");
        EXPECT_EQ(catcher.boxes()[0].message, row.message);
        EXPECT_TRUE(catcher.boxes()[0].style & wxICON_ERROR);
        EXPECT_EQ(logText(), "");
        EXPECT_EQ(buttonLabel(), "Start");
        EXPECT_FALSE(frame_->running());
    }
    // No refused press reached the service.
    EXPECT_TRUE(records().empty());
}

// What the configuration refuses is logged as it says it; no box, no job.
TEST_F(PatchMakerWindow, AFolderTheConfigurationRefusesIsLoggedAndNothingStarts)
{
    // Here each field is filled, so the refusal comes from the folder checks, which write one log
    // line and show no box.
    startService(prev_);
    open();
    const std::string missing = (dir_ / "no such folder").string();
    const fs::path inside = prev_ / "patches";
    // A patch folder inside the previous version folder is refused as lying within it.
    fs::create_directory(inside);
    struct Case {
        std::string previous, current, patch;
        std::string line;
    };
    const std::string p = prev_.string(), c = cur_.string(), o = out_.string();
    const Case cases[] = {
        {missing, c, o, missing + " directory does not exist!"},
        {p, missing, o, missing + " directory does not exist!"},
        {p, c, missing, missing + " directory does not exist!"},
        {p, c, inside.string(),
         inside.string() + " lies inside the previous version folder " + p +
             "; the patch folder must lie outside both version folders!"},
        {p, c, c, c + " is the current version folder " + c + "; the patch folder must lie outside both version folders!"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.line);
        fill(kAppId, kVersion, row.previous, row.current, row.patch);
        MessageBoxCatcher catcher;
        press();
        EXPECT_TRUE(catcher.boxes().empty());
        EXPECT_EQ(logLines(), std::vector<std::string>{row.line});
        EXPECT_EQ(buttonLabel(), "Start");
        EXPECT_FALSE(frame_->running());
    }
    EXPECT_TRUE(records().empty());
    // filesBelow finds no file in prev_: nothing was written there, only the empty patches folder
    // made above exists.
    EXPECT_TRUE(kova_test::filesBelow(prev_).empty());
}

// A release pair: unchanged, changed, added and previous-only files, nested
// folders, an empty file and one of a few hundred KiB.
void makeReleasePair(const fs::path& prev, const fs::path& cur)
{
    // 300 KiB plus 17 bytes of noise, big enough that the patch must describe a real binary
    // difference.
    const std::string bigOld = kova_test::noise(300 * 1024 + 17, 1);
    std::string bigNew = bigOld;
    // One 64-byte stretch is overwritten and a string inserted at 200 KiB, so the new file has
    // both changed and shifted bytes and a different size.
    bigNew.replace(4096, 64, kova_test::noise(64, 2));
    bigNew.insert(200 * 1024, "inserted in the middle");

    // same.txt stays identical and only_before.txt exists only in the previous version; neither
    // should produce anything in the patch folder.
    writeFile(prev / "same.txt", "unchanged text");
    writeFile(prev / "Data/big.pak", bigOld);
    writeFile(prev / "Data/deep/level.dat", "level one");
    writeFile(prev / "only_before.txt", "removed in the new version");

    writeFile(cur / "same.txt", "unchanged text");
    writeFile(cur / "Data/big.pak", bigNew);
    writeFile(cur / "Data/deep/level.dat", "level one, changed");
    writeFile(cur / "Data/new/added.bin", kova_test::noise(10000, 4));
    writeFile(cur / "empty_added.dat", "");
}

TEST_F(PatchMakerWindow, AWholeRunLogsEveryStepAndWritesAPatchFolderThatRebuildsTheCurrentFiles)
{
    makeReleasePair(prev_, cur_);
    startService(prev_);
    open();
    fillForRun();
    chooseEnvironment("SANDBOX");

    // Right after the press the button reads Stop and the job counts as running, before any work
    // is done.
    press();
    EXPECT_EQ(buttonLabel(), "Stop");
    EXPECT_TRUE(frame_->running());
    ASSERT_TRUE(waitForEnd());

    const std::vector<std::string> lines = logLines();
    // inOrder checks these lines appear in this order with other lines allowed between; the four
    // validated files are the previous version's, sorted by path, and the 5 counted are the
    // current version's files: same.txt, big.pak, level.dat, added.bin and empty_added.dat.
    EXPECT_TRUE(inOrder(lines, {
        "** Ready creating patch files **",
        "Already put previous version files to " + prev_.string(),
        "and next version files to " + cur_.string(),
        "** Patch File Maker App will access SANDBOX server **",
        "** Start creating patch files **",
        "Validate source files.....",
        "[1/4] Checking file validity : Data/big.pak",
        "[2/4] Checking file validity : Data/deep/level.dat",
        "[3/4] Checking file validity : only_before.txt",
        "[4/4] Checking file validity : same.txt",
        "Validate current files....",
        "Get the total number of files in the path to be compared....",
        "The number of files need to compare: 5",
        "** Process Done **",
    })) << logText();
    EXPECT_EQ(lines.front(), "** Ready creating patch files **");
    EXPECT_EQ(lines.back(), "** Process Done **");
    for (const char* walked : {"(same) same.txt", "(modified) big.pak", "(modified) level.dat",
                               "(added) added.bin", "(added) empty_added.dat"}) {
        // Each walk line shows a counter over 5 and the bare file name; parentheses and dots are
        // escaped, so "(same) same.txt" must match "^\d+/5 \(same\) same\.txt$" on exactly one
        // line.
        const std::regex walkLine(R"(^\d+/5 )" + std::regex_replace(walked, std::regex(R"([().])"), R"(\$&)") + "$");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return std::regex_match(line, walkLine); }),
                  1)
            << walked;
    }
    EXPECT_EQ(buttonLabel(), "Start");

    // Changed files get a "_patch" file under the same relative path; added files, the empty one
    // included, are copied whole.
    EXPECT_EQ(kova_test::filesBelow(out_),
              (std::set<std::string>{"Data/big.pak_patch", "Data/deep/level.dat_patch", "Data/new/added.bin",
                                     "empty_added.dat"}));
    for (const char* name : {"Data/big.pak", "Data/deep/level.dat"}) {
        SCOPED_TRACE(name);
        bool stop = false;
        const fs::path rebuilt = dir_ / "rebuilt";
        // Applying each patch to the previous file with bspatch must rebuild the current file byte
        // for byte; stop stays false so bspatch runs to the end.
        ASSERT_EQ(KOVA::Platform::Misc::bspatch((prev_ / name).string(), rebuilt.string(),
                                                (out_ / (std::string(name) + "_patch")).string(), stop),
                  0);
        EXPECT_TRUE(readAll(rebuilt) == readAll(cur_ / name));
    }
    for (const char* name : {"Data/new/added.bin", "empty_added.dat"})
        EXPECT_TRUE(readAll(out_ / name) == readAll(cur_ / name)) << name;

    // The whole run makes a single GET to the sandbox- host, with the app id, version, platform W
    // and a numeric ip value in its path.
    const std::vector<nlohmann::json> sent = records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("method", ""), "GET");
    EXPECT_EQ(sent[0].value("host", ""), "sandbox-" + service_->apiHost());
    const std::string path = sent[0].value("path", "");
    EXPECT_TRUE(std::regex_match(path, std::regex(R"(^/apps/mygame/versions/1\.0/platform/W/ip/\d+$)"))) << path;
}

TEST_F(PatchMakerWindow, AFailedJobLogsItsErrorBeforeTheDoneLine)
{
    writeFile(prev_ / "a.bin", "previous");
    writeFile(cur_ / "a.bin", "current");
    startService(prev_);
    open();
    // "othergame" is not in the scenario, so the service has no file list for it and the job
    // fails.
    fill("othergame", kVersion, prev_.string(), cur_.string(), out_.string());
    chooseEnvironment("SANDBOX");
    press();
    ASSERT_TRUE(waitForEnd());

    // One stamp for the error and the done line together.
    const std::vector<std::string> lines = logLines();
    // The error message spans two lines and is followed directly by the done line.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{
                  "[ERROR] Failed to get game file information according to appid and game version.",
                  " Please check appid or game version.", "** Process Done **"}))
        << logText();
    EXPECT_EQ(buttonLabel(), "Start");
    // A failed job writes nothing into the patch folder.
    EXPECT_TRUE(kova_test::filesBelow(out_).empty());
}

TEST_F(PatchMakerWindow, StopDuringARunTurnsTheButtonBackAtOnceAndEndsTheRunAborted)
{
    ASSERT_TRUE(startSlowRun());

    // The job is blocked on the held answer, so this press asks it to stop; the label turns back
    // at once while the job keeps running until it ends.
    press();
    EXPECT_EQ(buttonLabel(), "Start");
    EXPECT_TRUE(frame_->running());  // until the job has ended
    EXPECT_EQ(logLines().back(), "Stopping the process....") << logText();
    // While the job has not ended, the press logs another stop request rather than starting a new
    // run.
    press();  // a second stop before the end stops again
    const std::vector<std::string> stopping = logLines();
    EXPECT_EQ(std::count(stopping.begin(), stopping.end(), std::string("Stopping the process....")), 2);

    // Once released, the job sees the stop, logs the abort and finishes with the done line.
    letGo();
    ASSERT_TRUE(waitForEnd());
    const std::vector<std::string> lines = logLines();
    EXPECT_TRUE(inOrder(lines, {"** Start creating patch files **", "Stopping the process....",
                                "Stopping the process....", "[ERROR] Abort to the process....",
                                "** Process Done **"}))
        << logText();
    EXPECT_EQ(lines.back(), "** Process Done **");
    EXPECT_EQ(buttonLabel(), "Start");
    EXPECT_TRUE(kova_test::filesBelow(out_).empty());
    // Only the one held request was made; the aborted job sent nothing after it.
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(PatchMakerWindow, DevelopModeOffersFourEnvironmentsAndTheOrdinaryWindowTwo)
{
    struct Case {
        bool developMode;
        std::vector<std::string> choices;
    };
    const Case cases[] = {
        {true, {"DEV", "TEST", "SANDBOX", "LIVE(REAL)"}},
        {false, {"SANDBOX", "LIVE(REAL)"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.developMode);
        AppFrameTestAccess view = open(row.developMode);
        EXPECT_EQ(entriesOf(view.environments()), row.choices);
        // No settings file: the configuration's own environment.
        EXPECT_EQ(chosenOf(view.environments()), "LIVE(REAL)");
        // Each row's window is destroyed and waited for before the next row opens another.
        frame_->Destroy();
        ASSERT_TRUE(pumpUntil([&] { return !frame_; }));
    }
}

TEST_F(PatchMakerWindow, ASavedEnvironmentThatIsNotOfferedShowsAndUsesTheSandbox)
{
    struct Case {
        std::string saved;
        bool developMode;
        std::string shown;
    };
    // A saved name that is offered is chosen, with "LIVE(Real)" still showing as "LIVE(REAL)"; an
    // empty, unknown or develop-only name without --dev shows SANDBOX.
    const Case cases[] = {
        {"DEV", false, "SANDBOX"},   {"TEST", false, "SANDBOX"},       {"", false, "SANDBOX"},
        {"STAGING", false, "SANDBOX"}, {"DEV", true, "DEV"},           {"sandbox", false, "SANDBOX"},
        {"LIVE(Real)", false, "LIVE(REAL)"}, {"STAGING", true, "SANDBOX"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.saved + (row.developMode ? " with --dev" : ""));
        // A settings file holding only the environment, written into work_ before the window
        // opens.
        writeFile(AppFrame::kSettingsFileName, nlohmann::json({{"enviorment", row.saved}}).dump());
        AppFrameTestAccess view = open(row.developMode);
        EXPECT_EQ(chosenOf(view.environments()), row.shown);
        frame_->Destroy();
        ASSERT_TRUE(pumpUntil([&] { return !frame_; }));
    }
}

TEST_F(PatchMakerWindow, AStaleDevSettingsFileRunsOnTheSandboxHostOnly)
{
    writeFile(prev_ / "a.bin", "same");
    writeFile(cur_ / "a.bin", "same");
    startService(prev_);
    // Saved under DEV but opened without develop mode, the window shows SANDBOX and must also run
    // on it.
    writeFile(AppFrame::kSettingsFileName,
              nlohmann::json({{"app_id", kAppId},
                              {"app_version", kVersion},
                              {"enviorment", "DEV"},
                              {"path",
                               {{"previous_ver", prev_.string()},
                                {"current_ver", cur_.string()},
                                {"patch", out_.string()}}}})
                  .dump());
    open();
    EXPECT_EQ(chosenOf(window().environments()), "SANDBOX");
    const std::vector<std::string> arguments = frame_->BuildArguments();
    // Entry 5 of BuildArguments is the environment switch.
    EXPECT_EQ(arguments[5], "-e=SANDBOX");

    press();
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(logHas("** Patch File Maker App will access SANDBOX server **")) << logText();
    EXPECT_EQ(logLines().back(), "** Process Done **");
    const std::vector<nlohmann::json> sent = records();
    ASSERT_EQ(sent.size(), 1u);
    for (const nlohmann::json& record : sent)
        EXPECT_EQ(record.value("host", ""), "sandbox-" + service_->apiHost());
}

TEST_F(PatchMakerWindow, EveryLabelAndHelpTipHasGlyphsInTheFontsOfThisMachine)
{
    AppFrameTestAccess view = open();
    // The face of the app id field's font is taken as the family every label and tip must be
    // drawable in.
    const std::string family = view.appId()->GetFont().GetFaceName().utf8_string();
    const kova_test::gui::FormTexts texts = kova_test::gui::formTextsOf(frame_.get());
    EXPECT_EQ(texts.labels,
              (std::vector<std::string>{"Previous Version Path", "Current Version Path", "Patch File Path",
                                        "Environment", "APP ID", "Previous Version", "Start to Process",
                                        " Processing"}));
    // Seven help tips are expected; the text of each must have glyphs in that family too.
    ASSERT_EQ(texts.tips.size(), 7u);
    for (const std::vector<std::string>* group : {&texts.labels, &texts.tips}) {
        for (const std::string& text : *group)
            EXPECT_TRUE(kova_test::gui::charactersWithoutGlyphs(text, family).empty()) << family << ": " << text;
    }
}

TEST_F(PatchMakerWindow, TheFormBecomesTheToolsSwitches)
{
    open();
    fill("abc", "1.0.0", "/d/old", "/d/new", "/d/out 한글");
    chooseEnvironment("SANDBOX");
    // Switches come in a fixed order, and each value is passed exactly as typed, spaces and Hangul
    // included, with no quoting.
    EXPECT_EQ(frame_->BuildArguments(),
              (std::vector<std::string>{"-appid=abc", "-version=1.0.0", "-prePath=/d/old", "-nextPath=/d/new",
                                        "-patchPath=/d/out 한글", "-e=SANDBOX", "-runbatch"}));
}

TEST_F(PatchMakerWindow, TheSettingsAreWrittenOnCloseAndShownAgainOnTheNextStart)
{
    writeFile(prev_ / "a.bin", "same");
    writeFile(cur_ / "a.bin", "same");
    startService(prev_);
    open();
    fillForRun();
    chooseEnvironment("SANDBOX");
    press();
    ASSERT_TRUE(waitForEnd());
    // Typed after the last start: not part of the configuration, not saved.
    kova_test::gui::setText(window().appId(), "typed later");

    ASSERT_TRUE(kova_test::gui::closeAndWait(frame_));

    const nlohmann::json expected = {
        {"app_id", kAppId},
        {"app_version", kVersion},
        {"enviorment", "SANDBOX"},
        {"path", {{"current_ver", cur_.string()}, {"patch", out_.string()}, {"previous_ver", prev_.string()}}}};
    EXPECT_EQ(settingsText(), expected.dump());
    // Only the settings file is left in work_, with no temporary file beside it.
    EXPECT_EQ(kova_test::filesBelow(work_), std::set<std::string>{AppFrame::kSettingsFileName});

    AppFrameTestAccess view = open();
    EXPECT_EQ(textOf(view.appId()), kAppId);
    EXPECT_EQ(textOf(view.version()), kVersion);
    EXPECT_EQ(view.previousFolder()->GetPath().utf8_string(), prev_.string());
    EXPECT_EQ(view.currentFolder()->GetPath().utf8_string(), cur_.string());
    EXPECT_EQ(view.patchFolder()->GetPath().utf8_string(), out_.string());
    EXPECT_EQ(chosenOf(view.environments()), "SANDBOX");
    // The log is not saved, so a new window starts with it empty.
    EXPECT_EQ(textOf(view.log()), "");
}

TEST_F(PatchMakerWindow, AFileWithOnlyAnAppIdSetsItAndEmptiesTheFolders)
{
    writeFile(AppFrame::kSettingsFileName, R"({"app_id":"abc"})");
    AppFrameTestAccess view = open();
    EXPECT_EQ(textOf(view.appId()), "abc");
    // With a settings file present, missing members read as empty: the folders stay empty instead
    // of taking the defaults beside the executable, and the environment shows SANDBOX.
    EXPECT_EQ(textOf(view.version()), "");
    EXPECT_EQ(view.previousFolder()->GetPath(), "");
    EXPECT_EQ(view.currentFolder()->GetPath(), "");
    EXPECT_EQ(view.patchFolder()->GetPath(), "");
    EXPECT_EQ(chosenOf(view.environments()), "SANDBOX");
    EXPECT_TRUE(textOf(view.log()).empty());
}

TEST_F(PatchMakerWindow, AnUnusableSettingsFileOpensWithTheDefaultsAndOneLogLine)
{
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"blanks", " \n\t"},
        {"not JSON", "{\"app_id\":"},
        {"an array", R"(["mygame"])"},
        {"a number at the top", "42"},
    };
    // Each unusable text gives the same result as no file: defaults beside the executable,
    // LIVE(REAL), and one log line naming the file.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        writeFile(AppFrame::kSettingsFileName, row.text);
        AppFrameTestAccess view = open();
        EXPECT_EQ(textOf(view.appId()), "");
        EXPECT_EQ(textOf(view.version()), "");
        EXPECT_EQ(view.previousFolder()->GetPath().utf8_string(), besideExecutable("Pre_Version_Folder"));
        EXPECT_EQ(view.currentFolder()->GetPath().utf8_string(), besideExecutable("Cur_Version_Folder"));
        EXPECT_EQ(view.patchFolder()->GetPath().utf8_string(), besideExecutable("Patch_Files_Folder"));
        EXPECT_EQ(chosenOf(view.environments()), "LIVE(REAL)");
        const std::vector<std::string> lines = logLines();
        ASSERT_EQ(lines.size(), 1u) << textOf(view.log());
        // rfind at position 0 returns 0 only when the line starts with this text, so this is a
        // starts-with check.
        EXPECT_EQ(lines[0].rfind("The settings file " + (work_ / AppFrame::kSettingsFileName).string() +
                                     " was not used: ",
                                 0),
                  0u)
            << lines[0];
        frame_->Destroy();
        ASSERT_TRUE(pumpUntil([&] { return !frame_; }));
    }
}

TEST_F(PatchMakerWindow, EachSettingsMemberIsReadOnItsOwnAndTheOthersStillApplyAndAreSavedAgain)
{
    struct Case {
        std::string name;
        std::string text;
        // As read: a member of another kind than a text reads as "".
        std::string appId, version, environment, previous, current, patch;
        std::string shown;  // the environment entry chosen
    };
    // For example, a numeric app_version reads as "" while app_id "abc" and LIVE(REAL) still
    // apply; an environment read as "" shows SANDBOX.
    const Case cases[] = {
        {"an id of another kind", R"({"app_id":5,"app_version":"1.0","enviorment":"SANDBOX"})", "", "1.0", "SANDBOX",
         "", "", "", "SANDBOX"},
        {"a version of another kind", R"x({"app_id":"abc","app_version":1.0,"enviorment":"LIVE(REAL)"})x", "abc", "",
         "LIVE(REAL)", "", "", "", "LIVE(REAL)"},
        {"an environment of another kind", R"({"app_id":"abc","app_version":"2","enviorment":true})", "abc", "2", "",
         "", "", "", "SANDBOX"},
        {"folders not an object", R"({"app_id":"abc","path":"/tmp"})", "abc", "", "", "", "", "", "SANDBOX"},
        {"one folder of another kind",
         R"({"app_id":"abc","path":{"patch":["/tmp"],"previous_ver":"/p","current_ver":"/c"}})", "abc", "", "", "/p",
         "/c", "", "SANDBOX"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        writeFile(AppFrame::kSettingsFileName, row.text);
        AppFrameTestAccess view = open();
        EXPECT_EQ(textOf(view.appId()), row.appId);
        EXPECT_EQ(textOf(view.version()), row.version);
        EXPECT_EQ(view.previousFolder()->GetPath().utf8_string(), row.previous);
        EXPECT_EQ(view.currentFolder()->GetPath().utf8_string(), row.current);
        EXPECT_EQ(view.patchFolder()->GetPath().utf8_string(), row.patch);
        EXPECT_EQ(chosenOf(view.environments()), row.shown);
        // A member of the wrong kind logs nothing, unlike a file that is not JSON at all.
        EXPECT_EQ(logText(), "");

        // The close writes back what was read, never the defaults.
        ASSERT_TRUE(kova_test::gui::closeAndWait(frame_));
        // The environment saved is the one read, "" included, not the SANDBOX entry shown.
        const nlohmann::json expected = {
            {"app_id", row.appId},
            {"app_version", row.version},
            {"enviorment", row.environment},
            {"path", {{"current_ver", row.current}, {"patch", row.patch}, {"previous_ver", row.previous}}}};
        EXPECT_EQ(settingsText(), expected.dump());
    }
}

TEST_F(PatchMakerWindow, AFileThatIsNotJsonOpensWithTheDefaultsAndIsKeptBesideWhenTheWindowCloses)
{
    // A hand-edited file with a typo, and an earlier kept file that is a link
    // to a file of the user's: the link is replaced, never written through.
    const std::string typo = R"({"app_id":"mygame","app_version":"1.0",})";
    // The name the window keeps an unreadable settings file under, in the same folder.
    const std::string kept = AppFrame::kSettingsFileName + ".unreadable";
    writeFile(AppFrame::kSettingsFileName, typo);
    writeFile(dir_ / "notes.txt", "the user's own notes");
    fs::create_symlink(dir_ / "notes.txt", kept);

    AppFrameTestAccess view = open();
    EXPECT_EQ(textOf(view.appId()), "");
    EXPECT_EQ(view.previousFolder()->GetPath().utf8_string(), besideExecutable("Pre_Version_Folder"));
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 1u) << logText();
    // The single log line gives the reason and where the file was kept.
    EXPECT_NE(lines[0].find("it is not valid JSON"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find((work_ / kept).string()), std::string::npos) << lines[0];

    ASSERT_TRUE(kova_test::gui::closeAndWait(frame_));
    // The earlier link was replaced by a plain file holding the bad text, and the file it pointed
    // at was left as it was.
    EXPECT_FALSE(fs::is_symlink(kept));
    EXPECT_EQ(readAll(kept), typo);
    EXPECT_EQ(readAll(dir_ / "notes.txt"), "the user's own notes");
    // The saved file holds the defaults the window opened with.
    const nlohmann::json saved = nlohmann::json::parse(settingsText());
    EXPECT_EQ(saved.at("app_id"), "");
    EXPECT_EQ(saved.at("path").at("previous_ver"), besideExecutable("Pre_Version_Folder"));
}

TEST_F(PatchMakerWindow, ASettingsFileThatCannotBeReadOrWrittenNeverStopsTheWindow)
{
    // A folder where the file belongs: nothing can be read from it, and the
    // save on close cannot replace it.
    fs::create_directory(AppFrame::kSettingsFileName);
    AppFrameTestAccess view = open();
    EXPECT_EQ(textOf(view.appId()), "");
    EXPECT_EQ(logLines().size(), 1u) << textOf(view.log());

    ASSERT_TRUE(kova_test::gui::closeAndWait(frame_));
    // The save fails quietly: the folder is left in place and no other file is written into work_.
    EXPECT_TRUE(fs::is_directory(AppFrame::kSettingsFileName));
    EXPECT_EQ(kova_test::filesBelow(work_), std::set<std::string>{});
}

TEST_F(PatchMakerWindow, ASettingsFileKeptAsALinkGetsTheSettingsInTheFileItNamesAndStaysALink)
{
    struct Case {
        const char* name;
        // Links made in order: each from its place to its text.
        std::vector<std::pair<fs::path, std::string>> links;
        fs::path file;  // the file the links end at
    };
    const fs::path store = dir_ / "dotfiles";
    // The relative link resolves from work_ to dir_/dotfiles; in the last case the second link's
    // text is relative to store, ending at store/kept/patchfilemaker.cpl.
    const Case cases[] = {
        {"Absolute", {{AppFrame::kSettingsFileName, (store / "patchfilemaker.cpl").string()}},
         store / "patchfilemaker.cpl"},
        {"Relative", {{AppFrame::kSettingsFileName, "../dotfiles/patchfilemaker.cpl"}}, store / "patchfilemaker.cpl"},
        {"ALinkToALink",
         {{AppFrame::kSettingsFileName, (store / "current.cpl").string()},
          {store / "current.cpl", "kept/patchfilemaker.cpl"}},
         store / "kept" / "patchfilemaker.cpl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without the previous row's files and links.
        fs::remove_all(store);
        fs::remove(AppFrame::kSettingsFileName);
        fs::create_directories(c.file.parent_path());
        writeFile(c.file, R"({"app_id":"abc","app_version":"0.9","enviorment":"SANDBOX"})");
        for (const auto& [place, text] : c.links)
            fs::create_symlink(text, place);

        AppFrameTestAccess view = open();
        EXPECT_EQ(textOf(view.appId()), "abc");
        EXPECT_EQ(textOf(view.version()), "0.9");
        ASSERT_TRUE(kova_test::gui::closeAndWait(frame_));

        // Every link in the chain keeps its own text after the save.
        for (const auto& [place, text] : c.links) {
            ASSERT_TRUE(fs::is_symlink(place)) << place;
            EXPECT_EQ(fs::read_symlink(place), text);
        }
        const nlohmann::json saved = nlohmann::json::parse(readAll(c.file));
        EXPECT_EQ(saved.at("app_id"), "abc");
        EXPECT_EQ(saved.at("enviorment"), "SANDBOX");
        // Written by the window: the members the file lacked are there now.
        EXPECT_EQ(saved.at("path").at("previous_ver"), "");
        // Replaced whole beside itself: nothing else is left in its folder.
        std::set<std::string> found;
        // For the chain this checks only the final file's folder, store/kept.
        for (const auto& entry : fs::directory_iterator(c.file.parent_path()))
            found.insert(entry.path().filename().string());
        EXPECT_EQ(found, std::set<std::string>{c.file.filename().string()});
    }
}

TEST_F(PatchMakerWindow, ASecondCloseOfAnIdleWindowDoesNothing)
{
    open();
    // An idle window saves at once on close, but stays alive until the loop is next idle.
    frame_->Close();
    ASSERT_TRUE(fs::exists(AppFrame::kSettingsFileName));
    ASSERT_TRUE(frame_);  // the window goes when the loop is next idle
    fs::remove(AppFrame::kSettingsFileName);
    // The second close writes nothing, and neither does the destruction that follows.
    frame_->Close();
    EXPECT_FALSE(fs::exists(AppFrame::kSettingsFileName));
    ASSERT_TRUE(pumpUntil([&] { return !frame_; }));
    EXPECT_FALSE(fs::exists(AppFrame::kSettingsFileName));
}

TEST_F(PatchMakerWindow, ClosingDuringARunWaitsForTheJobThenSavesAndGoesWithNoFurtherRequest)
{
    ASSERT_TRUE(startSlowRun());

    // While the job waits on the held answer, the close is put off: the window stays, its form is
    // disabled, and a second close changes nothing.
    frame_->Close();
    // The job is still waiting for its answer: the window stays, its form
    // disabled, and a second close changes nothing.
    ASSERT_TRUE(frame_);
    EXPECT_TRUE(frame_->running());
    EXPECT_FALSE(window().settingsPanel()->IsEnabled());
    frame_->Close();
    ASSERT_TRUE(frame_);

    // Once the job has ended, the put-off close saves the settings and destroys the window.
    letGo();
    ASSERT_TRUE(pumpUntil([&] { return !frame_; }));
    const nlohmann::json saved = nlohmann::json::parse(settingsText());
    EXPECT_EQ(saved.value("app_id", ""), kAppId);
    EXPECT_EQ(saved.value("enviorment", ""), "SANDBOX");
    // The single request is the held one; closing started no further request, and the aborted job
    // wrote no patch file.
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(kova_test::filesBelow(out_).empty());
}

TEST_F(PatchMakerWindow, ClosedMidWayItShowsNoWorkerLineAfterTheCloseButTheJobsEnd)
{
    ASSERT_TRUE(startSlowRun());
    // Keeps the log's text so it can be read after the window is gone.
    const kova_test::gui::LastText shown(window().log());

    frame_->Close();
    letGo();
    ASSERT_TRUE(pumpUntil([&] { return !frame_; }));

    const std::vector<std::string> lines = kova_test::unstampedLines(shown.text());
    const auto stop = std::find(lines.begin(), lines.end(), "Stopping the process....");
    ASSERT_NE(stop, lines.end()) << shown.text();
    // After the stop line only the abort and done lines appear; no walk line reaches the log once
    // the close has begun.
    EXPECT_EQ(std::vector<std::string>(stop + 1, lines.end()),
              (std::vector<std::string>{"[ERROR] Abort to the process....", "** Process Done **"}))
        << shown.text();
}

TEST_F(PatchMakerWindow, AClosingThatCannotWaitStillLetsTheJobEndBeforeTheWindowGoes)
{
    ASSERT_TRUE(startSlowRun());

    // Close(true) cannot be vetoed, yet the window still goes only after the job has ended and the
    // settings are saved.
    frame_->Close(true);  // as when the session ends: the close cannot be refused
    letGo();
    ASSERT_TRUE(pumpUntil([&] { return !frame_; }));
    EXPECT_EQ(nlohmann::json::parse(settingsText()).value("app_id", ""), kAppId);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(kova_test::filesBelow(out_).empty());
}

TEST_F(PatchMakerWindow, FoldersNamedInAnotherEncodingAreUsedSavedAndShownAgainAsTheyAre)
{
    const fs::path previous = dir_ / "prev\xE9", current = dir_ / "cur\xE9", patch = dir_ / "out\xE9";
    for (const fs::path& folder : {previous, current, patch})
        fs::create_directories(folder);
    writeFile(previous / "a.bin", "previous");
    writeFile(current / "a.bin", "current");
    // The service lists a copy of the previous version from a UTF-8 folder:
    // its scenario is JSON text.
    writeFile(prev_ / "a.bin", "previous");
    startService(prev_);

    AppFrameTestAccess view = open();
    kova_test::gui::setText(view.appId(), kAppId);
    kova_test::gui::setText(view.version(), kVersion);
    // The odd-named folders are chosen through the pickers, and their bytes must reach the
    // switches unchanged.
    kova_test::gui::chooseFolder(view.previousFolder(), previous);
    kova_test::gui::chooseFolder(view.currentFolder(), current);
    kova_test::gui::chooseFolder(view.patchFolder(), patch);
    chooseEnvironment("SANDBOX");
    const std::vector<std::string> arguments = frame_->BuildArguments();
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 2, arguments.begin() + 5),
              (std::vector<std::string>{"-prePath=" + previous.string(), "-nextPath=" + current.string(),
                                        "-patchPath=" + patch.string()}));
    press();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(logLines().back(), "** Process Done **") << logText();
    // Only a.bin changed, so the patch folder under the odd name holds just its patch.
    EXPECT_EQ(kova_test::filesBelow(patch), std::set<std::string>{"a.bin_patch"});

    ASSERT_TRUE(kova_test::gui::closeAndWait(frame_));
    open();
    // Saved and reloaded, the folders give the very same switches.
    EXPECT_EQ(frame_->BuildArguments(), arguments);
}

TEST_F(PatchMakerWindow, FileNamesThatAreNotUtf8ShowAsReplacementCharactersAndAreStillCopied)
{
    const std::string name = "caf\xE9.txt";
    writeFile(prev_ / "a.bin", "same");
    writeFile(cur_ / "a.bin", "same");
    writeFile(cur_ / name, "new file");
    startService(prev_);
    open();
    fillForRun();
    chooseEnvironment("SANDBOX");
    press();
    ASSERT_TRUE(waitForEnd());

    // The current version holds two files, so the counter is a single digit over 2.
    const std::vector<std::string> lines = logLines();
    // The log line shows the name with replacement characters in place of its non-UTF-8 byte.
    const std::regex added(R"(^\d/2 \(added\) caf\xEF\xBF\xBD\.txt$)");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return std::regex_match(line, added); }),
              1)
        << logText();
    EXPECT_EQ(lines.back(), "** Process Done **");
    // The copied file keeps the exact bytes of its original name.
    EXPECT_EQ(readAll(out_ / name), "new file");
}

}  // namespace
