// The SkyharborLauncherPatchFileMaker program itself, started as a user
// starts it, on the test's private display.
#include <nlohmann/json.hpp>

#include <filesystem>

#include "apps/gui_common/entry.h"
#include "apps/gui_common/support/gui_test_support.h"
#include "apps/patchmaker_gui/app_frame.h"
#include "support/run_program.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using KOVA::PatchMakerGui::AppFrame;

// Each test gets a fresh temp folder whose bin subfolder holds a copy of the built program, so the
// folders it makes beside its executable stay inside that temp folder.
class PatchMakerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        kova_test::gui::startGui();
        dir_ = kova_test::makeTempDir("ptcgui-program");
        fs::create_directories(dir_ / "bin");
        // program_ is the copy's path; the encoding test replaces it with a second copy before
        // calling spec().
        program_ = kova_test::copyProgram(
            kova_test::buildDir() + "/apps/patchmaker_cli/SkyharborLauncherPatchFileMaker", (dir_ / "bin").string());
    }

    void TearDown() override { fs::remove_all(dir_); }

    // The run's working folder is dir_, where the settings file is expected to appear; the 60
    // seconds bound finish(), so a window that never closes ends as timedOut instead of hanging
    // the suite.
    kova_test::ProgramSpec spec(std::vector<std::string> args = {}) const
    {
        kova_test::ProgramSpec run = kova_test::privateRun(program_, dir_.string(), std::move(args));
        run.timeout = std::chrono::seconds(60);
        return run;
    }

    fs::path dir_;
    std::string program_;
};

TEST_F(PatchMakerProgram, ClosedWhenIdleItSavesTheDefaultsAndExitsWithZero)
{
    // With --dev and no settings file, the saved environment is still the default written as
    // "LIVE(Real)", not one offered only in develop mode.
    kova_test::RunningProgram running(spec({"--dev"}));
    ASSERT_TRUE(kova_test::gui::waitForWindowOf(running.pid()));
    // The close request goes only once the window exists, as a user's close would.
    ASSERT_TRUE(kova_test::gui::sendCloseRequest(running.pid()));

    const kova_test::ProgramResult result = running.finish();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const fs::path bin = dir_ / "bin";
    // dump() output is compared as text, so the members' order, the empty app id and version, and
    // the default folders beside the copied executable must all match exactly.
    const nlohmann::json expected = {{"app_id", ""},
                                     {"app_version", ""},
                                     {"enviorment", "LIVE(Real)"},
                                     {"path",
                                      {{"current_ver", (bin / "Cur_Version_Folder").string()},
                                       {"patch", (bin / "Patch_Files_Folder").string()},
                                       {"previous_ver", (bin / "Pre_Version_Folder").string()}}}};
    // The settings file lands in the working folder, not in bin beside the executable.
    EXPECT_EQ(kova_test::readAll(dir_ / "patchfilemaker.cpl"), expected.dump());
    // Closing also leaves the three default folders created in bin.
    for (const char* folder : {"Pre_Version_Folder", "Cur_Version_Folder", "Patch_Files_Folder"})
        EXPECT_TRUE(fs::is_directory(bin / folder)) << folder;
}

TEST_F(PatchMakerProgram, StartedFromAFolderNamedInAnotherEncodingItSavesItsFoldersForTheWindowToShowAgain)
{
    const fs::path bin = dir_ / "bin\xE9";
    fs::create_directories(bin);
    // spec() runs whatever program_ names, so this copy in the odd-named folder is the one
    // started.
    program_ = kova_test::copyProgram(program_, bin.string());
    kova_test::RunningProgram running(spec());
    ASSERT_TRUE(kova_test::gui::waitForWindowOf(running.pid()));
    ASSERT_TRUE(kova_test::gui::sendCloseRequest(running.pid()));
    const kova_test::ProgramResult result = running.finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(fs::exists(dir_ / "patchfilemaker.cpl"));

    // The window, opened where the program ran, reads the folders back as
    // the bytes they are.
    const fs::path oldFolder = fs::current_path();
    // The window looks for its settings file in the current folder, so it must be opened from
    // where the program ran.
    fs::current_path(dir_);
    // false opens the ordinary window, not the develop-mode one, inside this test process.
    auto* frame = KOVA::Gui::openMainWindow<AppFrame, KOVA::Service::LauncherPatchToolConfig>(false);
    ASSERT_NE(frame, nullptr);
    // Entries 2 to 4 are the -prePath, -nextPath and -patchPath switches, in that order.
    const std::vector<std::string> arguments = frame->BuildArguments();
    frame->Destroy();
    // Pumping lets the destruction finish before the working folder is put back.
    kova_test::gui::pumpPending();
    fs::current_path(oldFolder);
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 2, arguments.begin() + 5),
              (std::vector<std::string>{"-prePath=" + (bin / "Pre_Version_Folder").string(),
                                        "-nextPath=" + (bin / "Cur_Version_Folder").string(),
                                        "-patchPath=" + (bin / "Patch_Files_Folder").string()}));
}

TEST_F(PatchMakerProgram, AWorkFolderThatCannotBeMadeIsShownInAnErrorBoxAndTheProgramFails)
{
    // A dangling link where the previous-version folder belongs.
    fs::create_directory_symlink(dir_ / "gone", dir_ / "bin" / "Pre_Version_Folder");
    // The program cannot make its previous-version folder through the dangling link, so it should
    // show an error box instead of its window.
    kova_test::RunningProgram running(spec());

    kova_test::ProgramSpec search;
    search.program = "/usr/bin/xdotool";
    // --sync makes xdotool wait until a visible window titled exactly Error exists; exit code 0
    // means it was found within the 60 seconds.
    search.args = {"search", "--sync", "--onlyvisible", "--name", "^Error$"};
    search.timeout = std::chrono::seconds(60);
    const kova_test::ProgramResult found = kova_test::runProgram(search);
    ASSERT_EQ(found.exitCode, 0) << found.err;
    // The close request goes to the program once the box is up.
    ASSERT_TRUE(kova_test::gui::sendCloseRequest(running.pid()));

    const kova_test::ProgramResult result = running.finish();
    EXPECT_FALSE(result.timedOut);
    // No signal: the program ends by itself, with a failing code and no settings file written.
    EXPECT_EQ(result.signal, 0);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_FALSE(fs::exists(dir_ / "patchfilemaker.cpl"));
}

}  // namespace
