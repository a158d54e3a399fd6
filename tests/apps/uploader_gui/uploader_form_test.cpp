// The uploader window's form: validation, the switches it builds, the
// environment list, and the settings file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include <wx/cmdline.h>

#include "apps/gui_common/control_text.h"
#include "apps/gui_common/entry.h"
#include "apps/gui_common/form.h"
#include "uploader_window_support.h"

// Every umask call of this program comes here: its own definition goes
// before the C library's. A window that changed the umask to learn it would
// make the files its job creates meanwhile writable by everyone.
std::atomic<int> umaskCalls{0};

// Counts the call, then asks the kernel directly, because calling the library's umask here would
// come back to this same function.
extern "C" mode_t umask(mode_t mask) noexcept
{
    ++umaskCalls;
    return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

// Every open of this program comes here too. When a test names a file in
// fifoAtNextOpen, the next open of that path finds a FIFO there, put in its
// place just before the open: as if the file were replaced between a look
// at it and its read. A blocking read-only open of that FIFO would wait for
// a writer for ever; it is made non-blocking here so that the test goes on,
// and fifoOpenFlags keeps the flags the program asked for.
std::atomic<const char*> fifoAtNextOpen{nullptr};
// Stays -1 until a planted open happens, so a test can tell whether the file was opened at all.
std::atomic<int> fifoOpenFlags{-1};

// Defined under the C library's own name "open": the headers of this file
// give a plain open() the name of the large-file variant instead.
extern "C" int openSettingsSeam(const char* path, int flags, ...) __asm__("open");

// Without a plant, it only forwards the call and passes the flags and mode on unchanged.
extern "C" int openSettingsSeam(const char* path, int flags, ...)
{
    mode_t mode = 0;
    // A mode argument is passed only with O_CREAT or O_TMPFILE, so only then is it read. O_TMPFILE
    // is compared whole because it includes the O_DIRECTORY bit, and a plain directory open would
    // match a test of any of its bits.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    const char* planted = fifoAtNextOpen.load();
    // The compare-and-swap clears the plant, so of any opens racing on this path only one turns it
    // into a FIFO.
    if (planted != nullptr && std::strcmp(path, planted) == 0 &&
        fifoAtNextOpen.compare_exchange_strong(planted, nullptr)) {
        ::unlink(path);
        ::mkfifo(path, 0600);
        // The flags are kept before O_NONBLOCK is added, so the test sees what the program itself
        // asked for.
        fifoOpenFlags = flags;
        flags |= O_NONBLOCK;
    }
    // openat on the current folder with the same flags and mode does what open would do; calling
    // open here would recurse.
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

using namespace uploader_gui_test;

class UploaderForm : public UploaderWindowTest {
protected:
    // Each test starts with empty up and patch folders under dir_.
    void SetUp() override
    {
        UploaderWindowTest::SetUp();
        fs::create_directories(dir_ / "up");
        fs::create_directories(dir_ / "patch");
    }
};

TEST_F(UploaderForm, EachMissingFieldIsRefusedInTurnWithAnErrorBoxAndNothingIsSent)
{
    // The service knows the application mygame, so each refusal below comes from the form and not
    // from the service.
    startService({{"applications", {{"mygame", nlohmann::json::object()}}}});
    AppFrame& frame = open();
    struct Step {
        const char* name;
        Form form;
        const char* message;
    };
    const std::string up = (dir_ / "up").string(), patch = (dir_ / "patch").string();
    // A form lists app id, version, upload folder and patch folder, then the check box and the
    // environment, platform and release choices by index, as the switch test below shows. Release
    // 0 means a patch upload, which the last step makes with the check box off.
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
        // Cleared for each step, so each step must raise exactly one box of its own.
        boxes.clear();
        fill(step.form);
        // The line written just before the press must be gone after it, because a refused start
        // still empties the log.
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
    // Across all five steps, no request reached the service.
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
    // With develop mode off, environment 0 is SANDBOX and 1 is LIVE(REAL). Platform 0 gives -p=W
    // and 1 gives -p=M, release 1 adds --release, and the check box adds --notfirstupload after
    // the patch folder. The third case checks that non-ASCII text passes through as the same UTF-8
    // bytes.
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
        // The cases share one window, so each fill must overwrite every control the previous case
        // set.
        fill(c.form);
        EXPECT_EQ(frame.BuildArguments(), c.arguments) << c.name;
    }
}

TEST_F(UploaderForm, TheFormShowsItsLabelsChoicesAndHelpTips)
{
    // true opens the window in develop mode, as the environment test below does with the parsed
    // switch.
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
    // Eight controls carry a help tip. The checks below index into the list, so its size is
    // asserted first.
    ASSERT_EQ(tips.size(), 8u);
    EXPECT_EQ(tips[0], "Browse \xED\x81\xB4\xEB\xA6\xAD\xED\x95\x98\xEC\x97\xAC \xEC\x97\x85\xEB\xA1\x9C\xEB\x93\x9C"
                       "\xED\x95\xA0 \xED\x8C\x8C\xEC\x9D\xBC\xEC\x9D\xB4 \xEC\x9E\x88\xEB\x8A\x94 "
                       "\xED\x8F\xB4\xEB\x8D\x94\xEB\xA5\xBC \xEC\x84\xA0\xED\x83\x9D\xED\x95\xA9\xEB\x8B\x88\xEB\x8B\xA4");
    // The patch folder's tip: a blank before its line break, and a no-break
    // space before "Not first time upload".
    EXPECT_NE(tips[1].find("\xEC\x84\xA0\xED\x83\x9D\xED\x95\xA9\xEB\x8B\x88\xEB\x8B\xA4 \n"), std::string::npos) << tips[1];
    EXPECT_NE(tips[1].find("\xEB\xB0\x98\xEB\x93\x9C\xEC\x8B\x9C\xC2\xA0Not first time upload"), std::string::npos) << tips[1];
    // Counting the line breaks checks the layout of this tip without fixing its whole text.
    EXPECT_EQ(std::count(tips[4].begin(), tips[4].end(), '\n'), 4) << tips[4];
    // rfind with position 0 can only match at the start, so a result of 0 means the text begins
    // with the prefix. Later tests use the same check.
    EXPECT_EQ(tips[7].rfind("\xEC\x9C\x84 \xED\x95\xAD\xEB\xAA\xA9\xEC\x9D\xB4", 0), 0u) << tips[7];
    EXPECT_EQ(gui::labelOf(Access::start(frame)), "Start");
}

TEST_F(UploaderForm, EveryLabelAndHelpTipHasGlyphsInTheFontsOfThisMachine)
{
    AppFrame& frame = open();
    // The face name of the app id field stands for the form's font, and each label and tip is
    // checked against that family.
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
    // The picker starts disabled because the check box starts off, and then it follows the check
    // box both ways.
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
    // /proc/self/exe links to this test program, so the default folders sit beside the test
    // binary.
    const fs::path besideProgram = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(Access::uploadFolder(frame)->GetPath().utf8_string(), (besideProgram / "toUploadFiles").string());
    EXPECT_EQ(Access::patchFolder(frame)->GetPath().utf8_string(),
              (besideProgram / "toUploadPatchFiles").string());
    // Only the start of the title is fixed; what follows Compiled on is not checked.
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
    // -d and --dev both turn develop mode on, which puts DEV and TEST ahead of the two usual
    // entries. The choice stays LIVE(REAL) in every case.
    for (const Case& c : cases) {
        kova_test::Argv argv(c.arguments);
        wxCmdLineParser parser(argv.argc(), argv.argv());
        KOVA::Gui::addDevelopSwitch(parser);
        // Parse(false) shows no usage text on a bad switch and returns 0 on success.
        ASSERT_EQ(parser.Parse(false), 0);
        AppFrame& frame = open(KOVA::Gui::developSwitchFound(parser));
        EXPECT_EQ(gui::entriesOf(Access::environment(frame)), c.entries) << c.arguments.back();
        EXPECT_EQ(gui::chosenOf(Access::environment(frame)), "LIVE(REAL)");
        // Each case opens its own window, so the one before must be closed and gone first.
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

    // fill chose environment 0, platform 1 and release 1, which are written as SANDBOX, 1 and
    // true. The app id is mygame, from the last start, not the typed text. The text is compared
    // whole, so key order and spacing count.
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
    // The check box read back off, so the patch folder picker is disabled again.
    EXPECT_FALSE(Access::patchFolder(again)->IsEnabled());
    EXPECT_EQ(gui::chosenOf(Access::environment(again)), "SANDBOX");
    EXPECT_EQ(gui::chosenOf(Access::platform(again)), "MAC OS");
    EXPECT_EQ(gui::chosenOf(Access::release(again)), "Y");
    // A file that reads cleanly writes nothing to the log.
    EXPECT_EQ(logText(), "");
}

TEST_F(UploaderForm, AFileWithOnlyAnAppIdSetsItAndEmptiesTheRest)
{
    kova_test::writeFile(settingsFile(), R"({"app_id":"abc"})");
    AppFrame& frame = open();
    EXPECT_EQ(gui::textOf(Access::appId(frame)), "abc");
    EXPECT_EQ(Access::uploadFolder(frame)->GetPath(), "");
    EXPECT_EQ(Access::patchFolder(frame)->GetPath(), "");
    // With a file present but no environment in it, the first entry, SANDBOX, is chosen rather
    // than the LIVE(REAL) of a window without a file.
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
        // Clears whatever the previous case left, file or folder; the error code keeps a missing
        // path from throwing.
        fs::remove_all(settingsFile(), ignored);
        if (c.text == "<folder>")
            fs::create_directories(settingsFile());
        else
            kova_test::writeFile(settingsFile(), c.text);

        gui::MessageBoxCatcher boxes;
        AppFrame& frame = open();
        // No message box appears; the reason goes only to the log, as a single line.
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
        // The folder is removed before the close, so the save on close can put a file in its
        // place.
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
    // Builds the JSON a close must write. Both folders are empty and the check box is off in every
    // case.
    const auto saved = [&](const std::string& appId, const std::string& version, const std::string& environment,
                           int platform, bool release) {
        return nlohmann::json{{"app_id", appId},  {"app_version", version}, {"enviorment", environment},
                              {"is_release", release}, {"path", noFolders}, {"platform", platform}};
    };
    // Platform is taken only as the number 0 or 1, so 2, 5, -1, 2^40 and the text "1" all show
    // Windows and save 0. is_release takes the number 1 as true but not the text "yes", and an app
    // id that is a number shows and saves as empty. An environment from the file is saved back;
    // without one, the form shows SANDBOX but the save writes an empty string.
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
        // No case holds path as an object, so every case leaves the upload folder empty.
        EXPECT_EQ(Access::uploadFolder(frame)->GetPath(), "");
        EXPECT_EQ(logText(), "");
        ASSERT_TRUE(gui::closeAndWait(frame_));
        // The result is parsed before comparing, so key order and spacing do not matter here,
        // unlike the whole-text check above.
        EXPECT_EQ(nlohmann::json::parse(kova_test::readAll(settingsFile())), c.saved);
    }
}

TEST_F(UploaderForm, ASaveThatCannotBeWrittenStillClosesTheWindow)
{
    open();
    // A folder where the file should go: the rename over it fails.
    fs::create_directories(settingsFile() / "inside");
    // The close still succeeds, so a failed save does not keep the window open.
    EXPECT_TRUE(gui::closeAndWait(frame_));
    // The only entry left in the work folder is that folder itself.
    EXPECT_TRUE(fs::is_directory(settingsFile()));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 1);
}

TEST_F(UploaderForm, FolderNamesThatAreNotUtf8AreSavedAndReadBackAsTheBytesTheyAre)
{
    AppFrame& frame = open();
    // The configuration is set directly, bypassing the pickers, with names whose bytes are not
    // valid UTF-8.
    Access::config(frame).uploadFolder = dir_ / "caf\xE9";
    Access::config(frame).patchFolder = dir_ / "\xFF";
    ASSERT_TRUE(gui::closeAndWait(frame_));

    AppFrame& again = open();
    EXPECT_EQ(Access::config(again).uploadFolder, dir_ / "caf\xE9");
    EXPECT_EQ(Access::config(again).patchFolder, dir_ / "\xFF");
    // Entries 2 and 3 are the upload and patch folder switches, in the order the switch test
    // shows.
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
    // Each mode is 0666 with the umask's bits cleared: 022 gives 0644, 027 gives 0640 and 077
    // gives 0600.
    for (const Case& c : {Case{022, 0644}, Case{027, 0640}, Case{077, 0600}}) {
        SCOPED_TRACE(c.umask);
        // The raw system call sets the umask without going through the counting umask above, and
        // it returns the old mask to restore later.
        const mode_t before = static_cast<mode_t>(::syscall(SYS_umask, c.umask));
        // Reset for each case, so only this case's open and close are counted.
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

TEST_F(UploaderForm, ASettingsFileReplacedByAFifoBeforeItsReadOpensTheWindowAndIsLeftAsItIs)
{
    kova_test::writeFile(settingsFile(), R"({"app_id":"mygame"})");
    // Static so the text that fifoAtNextOpen points to outlives this test if the plant is never
    // used.
    static std::string planted;
    planted = settingsFile().string();
    fifoOpenFlags = -1;
    fifoAtNextOpen = planted.c_str();
    AppFrame& frame = open();
    // Cleared so that no later open is turned into a FIFO if this one never happened.
    fifoAtNextOpen = nullptr;

    // The file was opened once, without waiting for a writer, and refused
    // on that open as a file that cannot be read.
    ASSERT_NE(fifoOpenFlags.load(), -1) << "the settings file was not opened";
    EXPECT_NE(fifoOpenFlags.load() & O_NONBLOCK, 0) << "a read-only open of a FIFO waits for a writer";
    // Nothing was read from the FIFO, so the app id keeps its empty default.
    EXPECT_EQ(gui::textOf(Access::appId(frame)), "");
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u) << logText();
    EXPECT_NE(lines[0].find("not a regular file"), std::string::npos) << lines[0];
    ASSERT_TRUE(gui::closeAndWait(frame_));
    struct stat status {};
    // lstat looks at the entry itself; the close left the FIFO in place and saved nothing over it.
    ASSERT_EQ(::lstat(settingsFile().c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

TEST_F(UploaderForm, AnExistingSettingsFileKeepsItsPermissionBitsAndItsOwner)
{
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // -1: this user
        gid_t group;  // -1: this user's group
    };
    const Case cases[] = {
        {"PrivateToTheUser", 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1)},
        {"GroupMayRead", 0640, static_cast<uid_t>(-1), static_cast<gid_t>(-1)},
        {"AnotherUserLetsThisOneWrite", 0666, 4242, 4343},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file to another user needs root; without root, the case is recorded as a
        // failure and passed over.
        if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) {
            ADD_FAILURE() << "giving a file to another user needs root; skipped";
            continue;
        }
        kova_test::writeFile(settingsFile(), R"({"app_id":"mygame"})");
        ASSERT_EQ(::chmod(settingsFile().c_str(), c.mode), 0);
        // An id of -1 leaves that id unchanged, so the first two cases keep this user's own ids.
        ASSERT_EQ(::lchown(settingsFile().c_str(), c.owner, c.group), 0);
        struct stat before {};
        ASSERT_EQ(::stat(settingsFile().c_str(), &before), 0);
        AppFrame& frame = open();
        EXPECT_EQ(gui::textOf(Access::appId(frame)), "mygame");
        ASSERT_TRUE(gui::closeAndWait(frame_));

        struct stat after {};
        ASSERT_EQ(::stat(settingsFile().c_str(), &after), 0);
        // A new inode means the save put a new file in place rather than rewriting the old one.
        // Even so, the mode, owner and group are still those of the old file.
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced whole";
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(nlohmann::json::parse(kova_test::readAll(settingsFile())).at("app_id"), "mygame");
        // Only the settings file is left in the work folder, so no temporary file remains.
        EXPECT_EQ(kova_test::filesBelow(dir_ / "work"), std::set<std::string>{"uploader.cpl"});
        fs::remove(settingsFile());
    }
}

TEST_F(UploaderForm, FolderNamesWithCharactersOfTheRangeWxKeepsForBytesAreUsedAndSavedAsTheyAre)
{
    // U+100041 and U+1000E9: characters of the private-use range in which
    // wx shows the bytes of a folder name that are not UTF-8.
    const fs::path upload = dir_ / "up\xF4\x80\x81\x81" "dir";
    const fs::path patch = dir_ / "patch\xF4\x80\x83\xA9";
    fs::create_directories(upload);
    fs::create_directories(patch);
    // The upload folder needs a file, because an empty one stops a start at the folder check, as
    // the settings test above shows.
    kova_test::writeFile(upload / "game.exe", "game");
    // A settings file that names the upload folder as its UTF-8 text.
    kova_test::writeFile(settingsFile(), nlohmann::json({{"app_id", "mygame"},
                                                         {"app_version", "1.0"},
                                                         {"enviorment", "SANDBOX"},
                                                         {"is_release", true},
                                                         {"platform", 0},
                                                         {"path",
                                                          {{"not_first_time_upload", true},
                                                           {"upload_folder", upload.string()},
                                                           {"patch_folder", (dir_ / "patch").string()}}}})
                                             .dump());
    AppFrame& frame = open();
    // Read from the file's UTF-8 text, the folder comes back as the same path, characters and all.
    EXPECT_EQ(Access::config(frame).uploadFolder, upload);
    // A folder the configuration holds (a work folder beside the program,
    // say) is shown in its picker.
    Access::config(frame).patchFolder = patch;
    Access::patchFolder(frame)->SetPath(KOVA::Gui::controlPath(patch));
    const auto arguments = frame.BuildArguments();
    EXPECT_EQ(arguments[2], "--filepath=" + upload.string());
    EXPECT_EQ(arguments[3], "--filepatchpath=" + patch.string());
    // As a start parses them: the folders are found.
    KOVA::Service::LauncherUploadToolConfig parsed;
    // 0 means the switches parsed; otherwise errorText is printed to say why.
    EXPECT_EQ(KOVA::Gui::parseSwitches(parsed, arguments), 0) << parsed.errorText;
    EXPECT_EQ(parsed.uploadFolder, upload);
    EXPECT_EQ(parsed.patchFolder, patch);
    // Both folders exist under these names, so the folder check passes.
    EXPECT_EQ(parsed.checkUploadFolders(), 0) << parsed.errorText;

    // The folder as the folder dialog hands it to the picker: its character.
    gui::chooseFolder(Access::uploadFolder(frame), upload);
    EXPECT_EQ(frame.BuildArguments()[2], "--filepath=" + upload.string());

    ASSERT_TRUE(gui::closeAndWait(frame_));
    const nlohmann::json saved = nlohmann::json::parse(kova_test::readAll(settingsFile()));
    AppFrame& again = open();
    EXPECT_EQ(Access::config(again).uploadFolder, upload) << saved.dump();
    EXPECT_EQ(Access::config(again).patchFolder, patch) << saved.dump();
    // The close and reopen leave the switches exactly as they were.
    EXPECT_EQ(again.BuildArguments(), arguments);
    // A name that reads back as itself is saved as it is.
    EXPECT_EQ(saved.at("path").at("upload_folder"), upload.string());
}

TEST_F(UploaderForm, ASecondCloseOfAnIdleWindowNeitherPausesNorSavesAgain)
{
    AppFrame& frame = open();
    // The first close saves the settings at once, while the window itself waits for the loop to be
    // idle.
    frame.Close();
    ASSERT_TRUE(fs::exists(settingsFile()));
    ASSERT_FALSE(destroyed());  // the window goes when the loop is next idle
    // The file is removed so that a second save would show up as a new file.
    fs::remove(settingsFile());
    frame.Close();
    EXPECT_FALSE(fs::exists(settingsFile()));
    // Pumping until the window is gone gives any late save a chance to happen.
    ASSERT_TRUE(gui::pumpUntil([&] { return destroyed(); }));
    // The destruction wrote nothing either.
    EXPECT_FALSE(fs::exists(settingsFile()));
}

}  // namespace
