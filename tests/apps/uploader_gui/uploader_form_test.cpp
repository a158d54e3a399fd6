// The uploader window's form: validation, the switches it builds, the
// environment list, and the settings file.
#include <wx/cmdline.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/tooltip.h>

#include "apps/gui_common/entry.h"
#include "uploader_window_support.h"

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

// Every window below `parent`, depth first in creation order.
void collect(wxWindow* parent, std::vector<wxWindow*>& out)
{
    for (wxWindow* child : parent->GetChildren()) {
        out.push_back(child);
        collect(child, out);
    }
}

TEST_F(UploaderForm, TheFormShowsItsLabelsChoicesAndHelpTips)
{
    AppFrame& frame = open(true);
    std::vector<wxWindow*> windows;
    collect(&frame, windows);
    std::vector<std::string> labels, tips;
    for (wxWindow* w : windows) {
        if (dynamic_cast<wxStaticText*>(w))
            labels.push_back(w->GetLabel().utf8_string());
        if (dynamic_cast<wxStaticBitmap*>(w) && w->GetToolTip())
            tips.push_back(w->GetToolTip()->GetTip().utf8_string());
    }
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
        {"PlatformAsText", R"({"app_id":"abc","platform":"1"})", "\"platform\" is not a whole number"},
        {"PlatformOutOfRange", R"({"app_id":"abc","platform":7})", "\"platform\" is out of range"},
        {"PlatformNegative", R"({"app_id":"abc","platform":-1})", "\"platform\" is out of range"},
        {"ReleaseAsNumber", R"({"app_id":"abc","is_release":1})", "\"is_release\" is not true or false"},
        {"AppIdAsNumber", R"({"app_id":5})", "\"app_id\" is not a text"},
        {"PathAsText", R"({"app_id":"abc","path":"/up"})", "\"path\" is not an object"},
        {"FolderAsNumber", R"({"app_id":"abc","path":{"upload_folder":3}})", "\"path.upload_folder\" is not a text"},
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

TEST_F(UploaderForm, AFolderNameThatIsNotUtf8IsNotSavedButTheWindowCloses)
{
    AppFrame& frame = open();
    Access::config(frame).uploadFolder = dir_ / "caf\xE9";
    kova_test::writeFile(settingsFile(), "kept");
    EXPECT_TRUE(gui::closeAndWait(frame_));
    EXPECT_EQ(kova_test::readAll(settingsFile()), "kept");
}

}  // namespace
