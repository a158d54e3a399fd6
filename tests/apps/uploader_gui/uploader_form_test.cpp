// The uploader window's form: validation, the switches it builds, the
// environment list, and the settings file.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <wx/cmdline.h>

#include "apps/gui_common/entry.h"
#include "uploader_window_support.h"

// Every umask call of this program comes here: its own definition goes
// before the C library's. A window that changed the umask to learn it would
// make the files its job creates meanwhile writable by everyone.
std::atomic<int> umaskCalls{0};

extern "C" mode_t umask(mode_t mask) noexcept
{
    ++umaskCalls;
    return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace {

using namespace uploader_gui_test;

class UploaderForm : public UploaderWindowTest {
protected:
    void SetUp() override
    {
        UploaderWindowTest::SetUp();
        fs::create_directories(dir_ / "up");
        fs::create_directories(dir_ / "patch");
    }
};

TEST_F(UploaderForm, EachMissingFieldIsRefusedInTurnWithAnErrorBoxAndNothingIsSent)
{
    startService({{"applications", {{"mygame", nlohmann::json::object()}}}});
    AppFrame& frame = open();
    struct Step {
        const char* name;
        Form form;
        const char* message;
    };
    const std::string up = (dir_ / "up").string(), patch = (dir_ / "patch").string();
    const Step steps[] = {
        {"NoAppId", {"", "1.0", up, patch}, "Please enter the APP ID."},
        {"NoVersion", {"mygame", "", up, patch}, "Please enter the APP Version."},
        {"NoUploadFolder", {"mygame", "1.0", "", patch}, "Please set upload folder path."},
        // Also for a release upload with the check box off.
        {"NoPatchFolder", {"mygame", "1.0", up, ""}, "Please set patch folder path."},
        {"PatchUploadWithoutNotFirstTime",
         {"mygame", "1.0", up, patch, false, 0, 0, 0},
         "The \"NotFirstTimeUpload\" CheckBox must be enabled if you want to upload patch files."},
    };
    gui::MessageBoxCatcher boxes;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        boxes.clear();
        fill(step.form);
        frame.AppendLog("a line from before");
        press();
        gui::pumpPending();
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].caption, "Error");
        EXPECT_EQ(boxes.boxes()[0].message, step.message);
        EXPECT_TRUE(boxes.boxes()[0].style & wxICON_ERROR);
        EXPECT_EQ(logText(), "");
        EXPECT_EQ(buttonLabel(), "Start");
        EXPECT_FALSE(frame.running());
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(UploaderForm, TheControlsBecomeTheConsoleSwitches)
{
    AppFrame& frame = open();
    struct Case {
        const char* name;
        Form form;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"ReleaseOnSandbox",
         {"abc", "1.0.1", "/c/up", "/c/patch", false, 0, 0, 1},
         {"-appid=abc", "-version=1.0.1", "--filepath=/c/up", "--filepatchpath=/c/patch", "-e=SANDBOX", "-p=W",
          "--release", "-runbatch"}},
        {"PatchForMacOnLive",
         {"abc", "1.0.2", "/c/up", "/c/patch", true, 1, 1, 0},
         {"-appid=abc", "-version=1.0.2", "--filepath=/c/up", "--filepatchpath=/c/patch", "--notfirstupload",
          "-e=LIVE(REAL)", "-p=M", "-runbatch"}},
        {"KoreanTextStaysUtf8",
         {"\xEA\xB2\x8C\xEC\x9E\x84", "1.0", "/c/\xEC\x97\x85", "/c/p", false, 0, 0, 1},
         {"-appid=\xEA\xB2\x8C\xEC\x9E\x84", "-version=1.0", "--filepath=/c/\xEC\x97\x85", "--filepatchpath=/c/p",
          "-e=SANDBOX", "-p=W", "--release", "-runbatch"}},
    };
    for (const Case& c : cases) {
        fill(c.form);
        EXPECT_EQ(frame.BuildArguments(), c.arguments) << c.name;
    }
}

TEST_F(UploaderForm, TheFormShowsItsLabelsChoicesAndHelpTips)
{
    AppFrame& frame = open(true);
    const gui::FormTexts texts = gui::formTextsOf(&frame);
    const std::vector<std::string>& labels = texts.labels;
    const std::vector<std::string>& tips = texts.tips;
    EXPECT_EQ(labels, (std::vector<std::string>{"Upload Folder Path", "Patch Folder Path", "Environment", "Platform",
                                                "Is Release", "APP ID", "App Version", "Start to Process",
                                                "Processing"}));
    EXPECT_EQ(Access::notFirstUpload(frame)->GetLabel().utf8_string(), "Not first time upload");
    EXPECT_EQ(gui::entriesOf(Access::platform(frame)), (std::vector<std::string>{"Windows", "MAC OS"}));
    EXPECT_EQ(gui::entriesOf(Access::release(frame)), (std::vector<std::string>{"N", "Y"}));
    ASSERT_EQ(tips.size(), 8u);
    EXPECT_EQ(tips[0], "Browse \xED\x81\xB4\xEB\xA6\xAD\xED\x95\x98\xEC\x97\xAC \xEC\x97\x85\xEB\xA1\x9C\xEB\x93\x9C"
                       "\xED\x95\xA0 \xED\x8C\x8C\xEC\x9D\xBC\xEC\x9D\xB4 \xEC\x9E\x88\xEB\x8A\x94 "
                       "\xED\x8F\xB4\xEB\x8D\x94\xEB\xA5\xBC \xEC\x84\xA0\xED\x83\x9D\xED\x95\xA9\xEB\x8B\x88\xEB\x8B\xA4");
    // The patch folder's tip: a blank before its line break, and a no-break
    // space before "Not first time upload".
    EXPECT_NE(tips[1].find("\xEC\x84\xA0\xED\x83\x9D\xED\x95\xA9\xEB\x8B\x88\xEB\x8B\xA4 \n"), std::string::npos) << tips[1];
    EXPECT_NE(tips[1].find("\xEB\xB0\x98\xEB\x93\x9C\xEC\x8B\x9C\xC2\xA0Not first time upload"), std::string::npos) << tips[1];
    EXPECT_EQ(std::count(tips[4].begin(), tips[4].end(), '\n'), 4) << tips[4];
    EXPECT_EQ(tips[7].rfind("\xEC\x9C\x84 \xED\x95\xAD\xEB\xAA\xA9\xEC\x9D\xB4", 0), 0u) << tips[7];
    EXPECT_EQ(gui::labelOf(Access::start(frame)), "Start");
}

TEST_F(UploaderForm, EveryLabelAndHelpTipHasGlyphsInTheFontsOfThisMachine)
{
    AppFrame& frame = open();
    const std::string family = Access::appId(frame)->GetFont().GetFaceName().utf8_string();
    const gui::FormTexts texts = gui::formTextsOf(&frame);
    ASSERT_EQ(texts.tips.size(), 8u);
    for (const std::vector<std::string>* group : {&texts.labels, &texts.tips}) {
        for (const std::string& text : *group)
            EXPECT_TRUE(gui::charactersWithoutGlyphs(text, family).empty()) << family << ": " << text;
    }
}

TEST_F(UploaderForm, TheCheckBoxEnablesThePatchFolder)
{
    AppFrame& frame = open();
    EXPECT_FALSE(Access::patchFolder(frame)->IsEnabled());
    gui::setChecked(Access::notFirstUpload(frame), true);
    EXPECT_TRUE(Access::patchFolder(frame)->IsEnabled());
    gui::setChecked(Access::notFirstUpload(frame), false);
    EXPECT_FALSE(Access::patchFolder(frame)->IsEnabled());
}

TEST_F(UploaderForm, AFreshWindowShowsTheConfigurationAndItsIcon)
{
    AppFrame& frame = open();
    EXPECT_EQ(gui::textOf(Access::appId(frame)), "");
    EXPECT_EQ(gui::chosenOf(Access::environment(frame)), "LIVE(REAL)");
    EXPECT_EQ(gui::chosenOf(Access::platform(frame)), "Windows");
    EXPECT_EQ(gui::chosenOf(Access::release(frame)), "N");
    const fs::path besideProgram = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(Access::uploadFolder(frame)->GetPath().utf8_string(), (besideProgram / "toUploadFiles").string());
    EXPECT_EQ(Access::patchFolder(frame)->GetPath().utf8_string(),
              (besideProgram / "toUploadPatchFiles").string());
    EXPECT_EQ(frame.GetTitle().utf8_string().rfind("Uploader App 1.0.8.0 Compiled on ", 0), 0u);
    EXPECT_EQ(frame.GetIcons().GetIconCount(), 3u);
    EXPECT_EQ(logText(), "");
}

TEST_F(UploaderForm, DevelopModeOffersFourEnvironmentsAndWithoutItTwo)
{
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {{"prog"}, {"SANDBOX", "LIVE(REAL)"}},
        {{"prog", "-d"}, {"DEV", "TEST", "SANDBOX", "LIVE(REAL)"}},
        {{"prog", "--dev"}, {"DEV", "TEST", "SANDBOX", "LIVE(REAL)"}},
    };
    for (const Case& c : cases) {
        kova_test::Argv argv(c.arguments);
        wxCmdLineParser parser(argv.argc(), argv.argv());
        KOVA::Gui::addDevelopSwitch(parser);
        ASSERT_EQ(parser.Parse(false), 0);
        AppFrame& frame = open(KOVA::Gui::developSwitchFound(parser));
        EXPECT_EQ(gui::entriesOf(Access::environment(frame)), c.entries) << c.arguments.back();
        EXPECT_EQ(gui::chosenOf(Access::environment(frame)), "LIVE(REAL)");
        ASSERT_TRUE(gui::closeAndWait(frame_));
    }
}

TEST_F(UploaderForm, SettingsAreSavedOnCloseAsLastStartedAndReadBackOnTheNextStart)
{
    AppFrame& frame = open();
    // A start that the folder check ends still parses the form.
    fill({"mygame", "1.2", (dir_ / "up").string(), (dir_ / "patch").string(), true, 0, 1, 1});
    press();
    gui::pumpPending();
    EXPECT_TRUE(logHas("[ERROR] The Upload Folder is Empty. Copy the files to the following folder -> " +
                       (dir_ / "up").string()))
        << logText();
    EXPECT_FALSE(frame.running());
    // Typed but never started: not saved. The check box is saved as it is.
    gui::setText(Access::appId(frame), "typed");
    gui::setChecked(Access::notFirstUpload(frame), false);
    ASSERT_TRUE(gui::closeAndWait(frame_));

    const std::string expected = R"({"app_id":"mygame","app_version":"1.2","enviorment":"SANDBOX","is_release":true,)"
                                 R"("path":{"not_first_time_upload":false,"patch_folder":")" +
                                 (dir_ / "patch").string() + R"(","upload_folder":")" + (dir_ / "up").string() +
                                 R"("},"platform":1})";
    EXPECT_EQ(kova_test::readAll(settingsFile()), expected);

    AppFrame& again = open();
    EXPECT_EQ(gui::textOf(Access::appId(again)), "mygame");
    EXPECT_EQ(gui::textOf(Access::appVersion(again)), "1.2");
    EXPECT_EQ(Access::uploadFolder(again)->GetPath().utf8_string(), (dir_ / "up").string());
    EXPECT_EQ(Access::patchFolder(again)->GetPath().utf8_string(), (dir_ / "patch").string());
    EXPECT_FALSE(Access::notFirstUpload(again)->GetValue());
    EXPECT_FALSE(Access::patchFolder(again)->IsEnabled());
    EXPECT_EQ(gui::chosenOf(Access::environment(again)), "SANDBOX");
    EXPECT_EQ(gui::chosenOf(Access::platform(again)), "MAC OS");
    EXPECT_EQ(gui::chosenOf(Access::release(again)), "Y");
    EXPECT_EQ(logText(), "");
}

TEST_F(UploaderForm, AFileWithOnlyAnAppIdSetsItAndEmptiesTheRest)
{
    kova_test::writeFile(settingsFile(), R"({"app_id":"abc"})");
    AppFrame& frame = open();
    EXPECT_EQ(gui::textOf(Access::appId(frame)), "abc");
    EXPECT_EQ(Access::uploadFolder(frame)->GetPath(), "");
    EXPECT_EQ(Access::patchFolder(frame)->GetPath(), "");
    EXPECT_EQ(gui::chosenOf(Access::environment(frame)), "SANDBOX");
    EXPECT_EQ(gui::chosenOf(Access::platform(frame)), "Windows");
    EXPECT_EQ(gui::chosenOf(Access::release(frame)), "N");
    EXPECT_FALSE(Access::notFirstUpload(frame)->GetValue());
}

TEST_F(UploaderForm, AnUnusableSettingsFileLeavesTheDefaultsAndSaysWhyOnce)
{
    struct Case {
        const char* name;
        std::string text;  // "<folder>" makes a folder of that name
        const char* why;
    };
    const Case cases[] = {
        {"NotJson", "{\"app_id\":", "is not valid JSON"},
        {"Empty", "", "the file is empty"},
        {"Blank", " \n", "the file is empty"},
        {"AnArray", R"(["app_id"])", "does not hold a JSON object"},
        {"AFolder", "<folder>", "not a regular file"},
    };
    const fs::path besideProgram = fs::read_symlink("/proc/self/exe").parent_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(settingsFile(), ignored);
        if (c.text == "<folder>")
            fs::create_directories(settingsFile());
        else
            kova_test::writeFile(settingsFile(), c.text);

        gui::MessageBoxCatcher boxes;
        AppFrame& frame = open();
        EXPECT_TRUE(boxes.boxes().empty());
        EXPECT_EQ(gui::textOf(Access::appId(frame)), "");
        EXPECT_EQ(gui::chosenOf(Access::environment(frame)), "LIVE(REAL)");
        EXPECT_EQ(gui::chosenOf(Access::platform(frame)), "Windows");
        EXPECT_EQ(Access::uploadFolder(frame)->GetPath().utf8_string(), (besideProgram / "toUploadFiles").string());
        const auto lines = logLines();
        ASSERT_EQ(lines.size(), 1u) << logText();
        EXPECT_EQ(lines[0].rfind("The settings file " + settingsFile().string() + " was not used: ", 0), 0u)
            << lines[0];
        EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
        if (c.text == "<folder>")
            fs::remove_all(settingsFile());
        ASSERT_TRUE(gui::closeAndWait(frame_));
    }
}

TEST_F(UploaderForm, EachSettingsMemberIsReadOnItsOwnAndTheOthersStillApplyAndAreSavedAgain)
{
    struct Case {
        const char* name;
        std::string text;
        // What the form shows.
        std::string appId, version, environment, platform, release;
        // What the close writes back: the members as read.
        nlohmann::json saved;
    };
    const fs::path besideProgram = fs::read_symlink("/proc/self/exe").parent_path();
    const nlohmann::json noFolders = {{"not_first_time_upload", false}, {"patch_folder", ""}, {"upload_folder", ""}};
    const auto saved = [&](const std::string& appId, const std::string& version, const std::string& environment,
                           int platform, bool release) {
        return nlohmann::json{{"app_id", appId},  {"app_version", version}, {"enviorment", environment},
                              {"is_release", release}, {"path", noFolders}, {"platform", platform}};
    };
    const Case cases[] = {
        {"AnIdOfAnotherKind", R"({"app_id":5,"app_version":"1.0","enviorment":"SANDBOX"})", "", "1.0", "SANDBOX",
         "Windows", "N", saved("", "1.0", "SANDBOX", 0, false)},
        {"APlatformTwo", R"({"app_id":"abc","platform":2,"enviorment":"SANDBOX"})", "abc", "", "SANDBOX", "Windows",
         "N", saved("abc", "", "SANDBOX", 0, false)},
        {"APlatformFive", R"({"app_id":"abc","platform":5})", "abc", "", "SANDBOX", "Windows", "N",
         saved("abc", "", "", 0, false)},
        {"ANegativePlatform", R"({"app_id":"abc","platform":-1})", "abc", "", "SANDBOX", "Windows", "N",
         saved("abc", "", "", 0, false)},
        {"APlatformBeyond32Bits", R"({"app_id":"abc","platform":1099511627776})", "abc", "", "SANDBOX", "Windows",
         "N", saved("abc", "", "", 0, false)},
        {"APlatformAsText", R"({"app_id":"abc","platform":"1"})", "abc", "", "SANDBOX", "Windows", "N",
         saved("abc", "", "", 0, false)},
        {"TheMacPlatform", R"({"app_id":"abc","platform":1})", "abc", "", "SANDBOX", "MAC OS", "N",
         saved("abc", "", "", 1, false)},
        {"AReleaseAsANumber", R"({"app_id":"abc","is_release":1})", "abc", "", "SANDBOX", "Windows", "Y",
         saved("abc", "", "", 0, true)},
        {"AReleaseAsText", R"({"app_id":"abc","is_release":"yes"})", "abc", "", "SANDBOX", "Windows", "N",
         saved("abc", "", "", 0, false)},
        {"FoldersAsText", R"({"app_id":"abc","app_version":"3","path":"/up"})", "abc", "3", "SANDBOX", "Windows",
         "N", saved("abc", "3", "", 0, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kova_test::writeFile(settingsFile(), c.text);
        AppFrame& frame = open();
        EXPECT_EQ(gui::textOf(Access::appId(frame)), c.appId);
        EXPECT_EQ(gui::textOf(Access::appVersion(frame)), c.version);
        EXPECT_EQ(gui::chosenOf(Access::environment(frame)), c.environment);
        EXPECT_EQ(gui::chosenOf(Access::platform(frame)), c.platform);
        EXPECT_EQ(gui::chosenOf(Access::release(frame)), c.release);
        EXPECT_EQ(Access::uploadFolder(frame)->GetPath(), "");
        EXPECT_EQ(logText(), "");
        ASSERT_TRUE(gui::closeAndWait(frame_));
        EXPECT_EQ(nlohmann::json::parse(kova_test::readAll(settingsFile())), c.saved);
    }
}

TEST_F(UploaderForm, ASaveThatCannotBeWrittenStillClosesTheWindow)
{
    open();
    // A folder where the file should go: the rename over it fails.
    fs::create_directories(settingsFile() / "inside");
    EXPECT_TRUE(gui::closeAndWait(frame_));
    EXPECT_TRUE(fs::is_directory(settingsFile()));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 1);
}

TEST_F(UploaderForm, FolderNamesThatAreNotUtf8AreSavedAndReadBackAsTheBytesTheyAre)
{
    AppFrame& frame = open();
    Access::config(frame).uploadFolder = dir_ / "caf\xE9";
    Access::config(frame).patchFolder = dir_ / "\xFF";
    ASSERT_TRUE(gui::closeAndWait(frame_));

    AppFrame& again = open();
    EXPECT_EQ(Access::config(again).uploadFolder, dir_ / "caf\xE9");
    EXPECT_EQ(Access::config(again).patchFolder, dir_ / "\xFF");
    const auto arguments = again.BuildArguments();
    EXPECT_EQ(arguments[2], "--filepath=" + (dir_ / "caf\xE9").string());
    EXPECT_EQ(arguments[3], "--filepatchpath=" + (dir_ / "\xFF").string());
}

TEST_F(UploaderForm, ClosingWritesTheSettingsAsReadableAsAnyFileOfTheUserWithoutTouchingTheUmask)
{
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    for (const Case& c : {Case{022, 0644}, Case{027, 0640}, Case{077, 0600}}) {
        SCOPED_TRACE(c.umask);
        const mode_t before = static_cast<mode_t>(::syscall(SYS_umask, c.umask));
        umaskCalls = 0;
        open();
        ASSERT_TRUE(gui::closeAndWait(frame_));
        EXPECT_EQ(umaskCalls.load(), 0);
        ::syscall(SYS_umask, before);
        struct stat status {};
        ASSERT_EQ(::stat(settingsFile().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        fs::remove(settingsFile());
    }
}

}  // namespace
