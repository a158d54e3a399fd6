// The SkyharborLauncherPatchFileMaker program itself, started as a user
// starts it, on the test's private display.
#include <filesystem>

#include "support/run_program.h"
#include "support/standin_process.h"
#include "support/test_util.h"
#include "window_support.h"

namespace {

namespace fs = std::filesystem;

// Runs xdotool on the test's display; its standard output.
kova_test::ProgramResult xdotool(std::vector<std::string> args)
{
    kova_test::ProgramSpec spec;
    spec.program = "/usr/bin/xdotool";
    spec.args = std::move(args);
    spec.timeout = std::chrono::seconds(30);
    return kova_test::runProgram(spec);
}

TEST(PatchMakerProgram, AWorkFolderThatCannotBeMadeIsShownInAnErrorBoxAndTheProgramFails)
{
    const fs::path dir = kova_test::makeTempDir("ptcgui-program");
    fs::create_directories(dir / "bin");
    const std::string program = kova_test::copyProgram(
        kova_test::buildDir() + "/apps/patchmaker_cli/SkyharborLauncherPatchFileMaker", (dir / "bin").string());
    // A dangling link where the previous-version folder belongs.
    fs::create_directory_symlink(dir / "gone", dir / "bin" / "Pre_Version_Folder");

    kova_test::ProgramSpec spec = kova_test::privateRun(program, dir.string(), {});
    spec.timeout = std::chrono::seconds(60);
    kova_test::RunningProgram running(spec);

    const kova_test::ProgramResult found = xdotool({"search", "--sync", "--name", "^Error$"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    const std::string box = kova_test::splitLines(found.out).front();
    xdotool({"windowfocus", "--sync", box, "key", "Return"});

    const kova_test::ProgramResult result = running.finish();
    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_NE(result.err.find("The work folders could not be created: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find((dir / "bin" / "Pre_Version_Folder").string()), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir / "patchfilemaker.cpl"));
    fs::remove_all(dir);
}

}  // namespace
