#include "platform/misc_files.h"

#include <sys/stat.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/desktop_home.h"
#include "support/test_util.h"

namespace {

namespace Misc = KOVA::Platform::Misc;
namespace fs = std::filesystem;

class FilesTest : public kova_test::DesktopHome {};

TEST_F(FilesTest, CopyFollowsTheFailIfExistsFlag)
{
    struct Case {
        const char* name;
        bool targetExists;
        bool failIfExists;
        bool result;
        const char* targetAfter;
    };
    const Case cases[] = {
        {"new target", false, true, true, "source"},
        {"new target, overwrite allowed", false, false, true, "source"},
        {"existing target kept", true, true, false, "old"},
        {"existing target replaced", true, false, true, "source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = root() / "from.bin";
        const fs::path to = root() / "to.bin";
        fs::remove(to);
        kova_test::writeFile(from, "source");
        if (c.targetExists)
            kova_test::writeFile(to, "old");
        EXPECT_EQ(Misc::copyFile(from.string(), to.string(), c.failIfExists), c.result);
        EXPECT_EQ(kova_test::readAll(to), c.targetAfter);
    }
}

TEST_F(FilesTest, CopyFailsWithoutASourceOrATargetFolder)
{
    kova_test::writeFile(root() / "from.bin", "source");
    EXPECT_FALSE(Misc::copyFile((root() / "missing.bin").string(), (root() / "to.bin").string(), false));
    EXPECT_FALSE(Misc::copyFile(root().string(), (root() / "to.bin").string(), false));  // a folder
    EXPECT_FALSE(Misc::copyFile((root() / "from.bin").string(), (root() / "no/folder/to.bin").string(), false));
    EXPECT_FALSE(fs::exists(root() / "to.bin"));
}

// Long paths are used whole: a deep path the system takes is copied to
// exactly that path, and a name the system refuses is not copied to some
// shortened name instead.
TEST_F(FilesTest, CopyNeverShortensAPath)
{
    fs::path deep = root();
    for (int i = 0; i < 6; ++i)
        deep /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    kova_test::writeFile(root() / "from.bin", "source");
    const fs::path target = deep / "target-file.bin";
    ASSERT_GT(target.string().size(), 300u);
    EXPECT_TRUE(Misc::copyFile((root() / "from.bin").string(), target.string(), true));
    EXPECT_EQ(kova_test::readAll(target), "source");

    const fs::path tooLong = root() / std::string(300, 'n');  // one name above the system's 255
    EXPECT_FALSE(Misc::copyFile((root() / "from.bin").string(), tooLong.string(), false));
    EXPECT_EQ(kova_test::filesBelow(root()).size(), 2u);  // the source and the deep copy only
}

TEST_F(FilesTest, ReadOnlyFlagIsTheOwnerWriteBit)
{
    const fs::path file = root() / "locked.txt";
    kova_test::writeFile(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    Misc::removeFileReadonlyAttribute(file.string());
    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);  // nothing but the owner write bit changed

    Misc::removeFileReadonlyAttribute((root() / "missing").string());  // no failure to report
    EXPECT_FALSE(fs::exists(root() / "missing"));
}

TEST_F(FilesTest, FreeSpaceOfARealFolderMatchesDf)
{
    std::string dfOutput;
    KOVA::Platform::ChildOptions options;
    options.onStdoutLine = [&](const std::string& line) { dfOutput += line; };
    KOVA::Platform::ChildProcess df;
    ASSERT_TRUE(df.start({"df", "-B1", "--output=avail", root().string()}, options));
    const auto exit = df.wait();
    ASSERT_TRUE(exit && exit->succeeded());
    const auto lines = kova_test::splitLines(dfOutput);
    ASSERT_EQ(lines.size(), 2u) << dfOutput;
    const double dfGiB = std::stod(lines[1]) / (1024.0 * 1024.0 * 1024.0);

    const double ours = Misc::getDiskRemainSize(root().string());
    EXPECT_GT(ours, 0.0);
    // Other programs write to the same disk meanwhile.
    EXPECT_NEAR(ours, dfGiB, 0.5);
}

TEST_F(FilesTest, FreeSpaceOfAMissingPathIsZero)
{
    EXPECT_EQ(Misc::getDiskRemainSize((root() / "no/such/folder").string()), 0.0);
    EXPECT_EQ(Misc::getDiskRemainSize(""), 0.0);
}

TEST_F(FilesTest, DefaultInstallFolderIsTheLocalDataFolder)
{
    EXPECT_EQ(Misc::getDefaultInstallPath(), (home() / ".local/share").string());
    set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(Misc::getDefaultInstallPath(), (home() / ".local/share").string());
    set("XDG_DATA_HOME", "/srv/apps");
    EXPECT_EQ(Misc::getDefaultInstallPath(), "/srv/apps");
}

TEST_F(FilesTest, UserFoldersComeFromUserDirsOrTheirDefault)
{
    EXPECT_EQ(Misc::userDirectory("DESKTOP", "Desktop"), home() / "Desktop");
    kova_test::writeFile(home() / ".config/user-dirs.dirs",
                         "# written by xdg-user-dirs-update\n"
                         "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                         "XDG_DOCUMENTS_DIR=\"/data/docs\"\n"
                         "XDG_MUSIC_DIR=\"relative\"\n"
                         "XDG_PICTURES_DIR=\"$HOME\"\n");
    EXPECT_EQ(Misc::userDirectory("DESKTOP", "Desktop"), home() / "Bureau");
    EXPECT_EQ(Misc::userDirectory("DOCUMENTS", "Documents"), fs::path("/data/docs"));
    EXPECT_EQ(Misc::userDirectory("MUSIC", "Music"), home() / "Music");  // not a usable setting
    EXPECT_EQ(Misc::userDirectory("PICTURES", "Pictures"), home());
    EXPECT_EQ(Misc::userDirectory("VIDEOS", "Videos"), home() / "Videos");
}

}  // namespace
