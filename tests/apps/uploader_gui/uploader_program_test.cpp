// The real SkyharborLauncherFileUploader program, started as a child on the
// test's display from a private folder of its own: start-up with and without
// the develop switch, closing by the window manager's close request, and a
// work folder that cannot be made.
#include <chrono>
#include <thread>

#include "apps/gui_common/entry.h"
#include "apps/gui_common/support/gui_test_support.h"
#include "apps/uploader_gui/app_frame.h"
#include "support/run_program.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
namespace gui = kova_test::gui;

// Each test gets a fresh temp folder: bin_ holds copies of the built program, bz.exe and the icon,
// and the runs save their settings file in dir_ while the work folders are made under bin_.
class UploaderProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        gui::startGui();
        dir_ = kova_test::makeTempDir("uploader-program");
        bin_ = dir_ / "bin";
        // The ico folder is made first because copy_file fails when the target's parent folder
        // does not exist.
        fs::create_directories(bin_ / "ico");
        const fs::path built = fs::path(kova_test::buildDir()) / "apps/uploader_cli";
        // program_ keeps the copied path, which programRun starts; a test that moves bin_ must set
        // program_ again.
        program_ = kova_test::copyProgram((built / "SkyharborLauncherFileUploader").string(), bin_.string());
        kova_test::copyProgram((built / "bz.exe").string(), bin_.string());
        fs::copy_file(built / "ico/uploader_tool.ico", bin_ / "ico/uploader_tool.ico");
    }

    void TearDown() override
    {
        // The error_code overload of remove_all does not throw, so a folder that cannot be removed
        // does not fail the test in TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    kova_test::ProgramSpec programRun(std::vector<std::string> args) const
    {
        kova_test::ProgramSpec program = kova_test::privateRun(program_, dir_.string(), std::move(args));
        // Sixty seconds bounds each run; the tests check timedOut to tell a hung program from one
        // that ended by itself.
        program.timeout = std::chrono::seconds(60);
        return program;
    }

    fs::path dir_, bin_;
    std::string program_;
};

TEST_F(UploaderProgram, OpensWithOrWithoutTheDevelopSwitchAndSavesItsSettingsWhenClosed)
{
    // Three passes: no switch, short -d and long --dev, all expected to give the same title, exit
    // code and settings.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-d"}, std::vector<std::string>{"--dev"}}) {
        SCOPED_TRACE(args.empty() ? "no switch" : args[0]);
        // Removing the settings file makes every pass a first start, so the defaults are expected
        // each time; a missing file only makes remove return false.
        fs::remove(dir_ / "uploader.cpl");
        kova_test::RunningProgram program(programRun(args));
        ASSERT_TRUE(gui::waitForWindowOf(program.pid()));
        const auto titles = gui::windowTitlesOf(program.pid());
        ASSERT_EQ(titles.size(), 1u);
        // rfind from position 0 is a prefix test: it gives 0 only when the title starts with that
        // text.
        EXPECT_EQ(titles[0].rfind("Uploader App 1.0.8.0 Compiled on ", 0), 0u) << titles[0];
        EXPECT_TRUE(gui::sendCloseRequest(program.pid()));
        const kova_test::ProgramResult result = program.finish();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_FALSE(result.timedOut);

        // Written in the current folder, with the defaults of a first start.
        const std::string expected = R"x({"app_id":"","app_version":"","enviorment":"LIVE(Real)","is_release":false,)x"
                                     R"("path":{"not_first_time_upload":false,"patch_folder":")" +
                                     (bin_ / "toUploadPatchFiles").string() + R"(","upload_folder":")" +
                                     (bin_ / "toUploadFiles").string() + R"("},"platform":0})";
        // An exact string compare, so key order, spacing and the key spelled "enviorment" must all
        // match.
        EXPECT_EQ(kova_test::readAll(dir_ / "uploader.cpl"), expected);
        for (const char* folder : {"toUploadFiles", "toUploadPatchFiles", "metadatas", "temp", "toUploadInstaller"})
            EXPECT_TRUE(fs::is_directory(bin_ / folder)) << folder;
    }
}

TEST_F(UploaderProgram, StartedFromAFolderNamedInAnotherEncodingItSavesItsFoldersForTheWindowToShowAgain)
{
    // The lone byte 0xE9 is not valid UTF-8, so the folder's name cannot be read as UTF-8 text.
    const fs::path bin = dir_ / "bin\xE9";
    fs::rename(bin_, bin);
    // program_ must follow the rename, since programRun starts program_.
    program_ = (bin / "SkyharborLauncherFileUploader").string();
    kova_test::RunningProgram program(programRun({}));
    ASSERT_TRUE(gui::waitForWindowOf(program.pid()));
    EXPECT_TRUE(gui::sendCloseRequest(program.pid()));
    const kova_test::ProgramResult result = program.finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(fs::exists(dir_ / "uploader.cpl"));

    // The window, opened where the program ran, reads the folders back as
    // the bytes they are.
    const fs::path oldFolder = fs::current_path();
    // The window looks for uploader.cpl in the current folder, which is dir_ where the program
    // ran.
    fs::current_path(dir_);
    auto* frame = KOVA::Gui::openMainWindow<KOVA::UploaderGui::AppFrame, KOVA::Service::LauncherUploadToolConfig>(false);
    ASSERT_NE(frame, nullptr);
    const std::vector<std::string> arguments = frame->BuildArguments();
    frame->Destroy();
    // Pumping lets the toolkit finish deleting the window before the current folder is set back.
    gui::pumpPending();
    fs::current_path(oldFolder);
    // Entries 2 and 3 of the arguments are the upload and patch folder options, compared byte for
    // byte.
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 2, arguments.begin() + 4),
              (std::vector<std::string>{"--filepath=" + (bin / "toUploadFiles").string(),
                                        "--filepatchpath=" + (bin / "toUploadPatchFiles").string()}));
}

TEST_F(UploaderProgram, AWorkFolderThatCannotBeMadeShowsAnErrorBoxAndEndsWithAFailure)
{
    // A dangling link where the archive folder belongs.
    fs::create_symlink(dir_ / "gone" / "temp", bin_ / "temp");
    kova_test::RunningProgram program(programRun({}));
    ASSERT_TRUE(gui::waitForWindowOf(program.pid()));
    // Only the error box shows, never the main window.
    EXPECT_EQ(gui::windowTitlesOf(program.pid()), std::vector<std::string>{"Error"});
    EXPECT_TRUE(gui::sendCloseRequest(program.pid()));
    const kova_test::ProgramResult result = program.finish();
    EXPECT_FALSE(result.timedOut);
    // Signal 0 with a nonzero exit code means the program ended by itself with a failure, not by
    // being killed.
    EXPECT_EQ(result.signal, 0);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_FALSE(fs::exists(dir_ / "uploader.cpl"));
}

}  // namespace
