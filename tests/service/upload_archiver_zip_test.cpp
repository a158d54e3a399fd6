// The macOS build's archiving step: what the system's zip packs, how its
// end is judged, the cancel flag, and the step choosing zip or bz.exe by
// the build. Archives are read back with libzip.
#include "service/upload_archiver_zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/settings.h"
#include "service/upload_cancel.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace KOVA::Service;

namespace {

// One entry of an archive: a file's bytes, a link's target, or nothing for
// a directory ("name/").
struct ZipEntry {
    // When link is true, data holds the link's target rather than file bytes.
    bool link = false;
    std::string data;
    // Defaulted equality compares both fields, so whole maps can be compared; the operator<< below
    // makes failures readable.
    bool operator==(const ZipEntry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ZipEntry& entry)
{
    return out << (entry.link ? "link to " : "") << '"' << entry.data << '"';
}

// Reads every entry into a map keyed by its stored name; a directory has size 0, so its entry
// equals kFolder.
std::map<std::string, ZipEntry> readArchive(const fs::path& archive)
{
    std::map<std::string, ZipEntry> entries;
    int error = 0;
    // ZIP_CHECKCONS also checks the archive's consistency when opening, so a damaged archive fails
    // here.
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!zip) {
        ADD_FAILURE() << "not a readable zip archive: " << archive << " (libzip error " << error << ")";
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        ZipEntry entry;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(zip, i, 0, &system, &attributes);
        // For Unix-made entries the file mode sits in the upper 16 bits of the external
        // attributes; S_ISLNK on them marks a stored symlink.
        entry.link = system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
        zip_stat_t stat;
        zip_stat_index(zip, i, 0, &stat);
        // The buffer is sized from the stored size, so the read below must fill it exactly.
        entry.data.resize(static_cast<std::size_t>(stat.size));
        zip_file_t* file = zip_fopen_index(zip, i, 0);
        // A file that fails to open counts as -1, so the mismatch is reported instead of skipped.
        EXPECT_EQ(file ? zip_fread(file, entry.data.data(), entry.data.size()) : -1,
                  static_cast<zip_int64_t>(entry.data.size()));
        if (file)
            zip_fclose(file);
        entries[zip_get_name(zip, i, 0)] = entry;
    }
    zip_close(zip);
    return entries;
}

ZipEntry file(const std::string& data) { return {false, data}; }
ZipEntry link(const std::string& target) { return {true, target}; }
// A directory entry: not a link and no data.
const ZipEntry kFolder{};

class ZipArchiverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global cancel flag is reset before and after each test so one test's stop never
        // reaches another.
        uploadCancelFlag = false;
        dir_ = kova_test::makeTempDir("ziparchiver");
        folder_ = dir_ / "folder";
        fs::create_directories(folder_);
        zip_ = dir_ / "out.zip";
    }
    void TearDown() override
    {
        uploadCancelFlag = false;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Uses the default zip program unless a test names another.
    int compress(const std::string& program = kZipProgram)
    {
        return compressFolderWithZip(
            program, zip_.string(), folder_.string(), [this](std::string text) { output_.push_back(text); },
            [this](std::string text) { log_.push_back(text); });
    }

    // Whether a line of the output starts with `start`; a text may hold
    // several lines.
    bool outputHas(const std::string& start) const
    {
        std::string all;
        for (const std::string& text : output_)
            all += text;
        // Matches at the start of all output joined together or right after a newline; for example
        // "  adding: game.bin" may sit inside a larger text.
        return all.rfind(start, 0) == 0 || all.find("\n" + start) != std::string::npos;
    }

    fs::path dir_, folder_, zip_;
    std::vector<std::string> output_, log_;
};

}  // namespace

TEST_F(ZipArchiverTest, PacksWhatZipsCommandAddsLinksAsLinksWithoutDsStore)
{
    kova_test::writeFile(folder_ / "game.bin", "game");
    kova_test::writeFile(folder_ / "run.sh", "#!/bin/sh\n");
    kova_test::writeFile(folder_ / "cache/tmp.bin", "cached");
    kova_test::writeFile(folder_ / "Data/.hidden", "hidden below the top");
    kova_test::writeFile(folder_ / "Data/.DS_Store", "finder");
    kova_test::writeFile(folder_ / "Data/deep/x.DS_Store", "finder too");
    kova_test::writeFile(folder_ / "Data/deep/level.pak", "level");
    // "-T" looks like a zip option; the argument test shows names are passed as "./-T" so zip
    // reads it as a file.
    kova_test::writeFile(folder_ / "-T", "starts like an option");
    kova_test::writeFile(folder_ / "blank 'quote' *", "shell characters");
    kova_test::writeFile(folder_ / ".DS_Store", "top finder");
    // The top-level .DS_Store and .gitignore are missing from the expected entries, while
    // Data/.hidden below the top is kept.
    kova_test::writeFile(folder_ / ".gitignore", "a top-level hidden name");
    fs::create_symlink("game.bin", folder_ / "game_link");
    fs::create_directory_symlink("Data/deep", folder_ / "deep_link");
    // Captured so the test can check the step leaves the process's working folder as it found it.
    const fs::path workingFolder = fs::current_path();

    ASSERT_EQ(compress(), 0) << ::testing::PrintToString(output_);

    const std::map<std::string, ZipEntry> expected = {
        {"game.bin", file("game")},
        {"run.sh", file("#!/bin/sh\n")},
        {"cache/", kFolder},
        {"cache/tmp.bin", file("cached")},
        {"Data/", kFolder},
        {"Data/.hidden", file("hidden below the top")},
        {"Data/deep/", kFolder},
        {"Data/deep/level.pak", file("level")},
        {"-T", file("starts like an option")},
        {"blank 'quote' *", file("shell characters")},
        {"game_link", link("game.bin")},
        {"deep_link", link("Data/deep")},
    };
    EXPECT_EQ(readArchive(zip_), expected);
    // The single log line names only the archive's file name, not its full path.
    EXPECT_EQ(log_, std::vector<std::string>{"Compressing out.zip"});
    EXPECT_TRUE(outputHas("  adding: game.bin")) << ::testing::PrintToString(output_);
    EXPECT_EQ(fs::current_path(), workingFolder);
}

// The writers' temporary files stay out at any depth, exactly as the
// metadata leaves them out: names of the user's that only look alike stay
// in, a hidden folder's file among them.
TEST_F(ZipArchiverTest, WritersTemporaryFilesStayOutOfTheArchive)
{
    const std::string hex = "0123456789abcdef";
    const std::string suffix = ".skyharbor-tmp";
    for (const std::string& path : {".a1_patch." + hex + suffix, "Data/.level.pak." + hex + suffix,
                                    "Data/deep/.x." + hex + suffix})
        kova_test::writeFile(folder_ / path, "left by a killed writer");
    // A symlink under a temporary name is left out too.
    fs::create_symlink("level.pak", folder_ / "Data" / (".link." + hex + suffix));
    const std::vector<std::string> kept = {
        "Data/level.pak." + hex + suffix,               // no leading dot
        "Data/.level.pak.0123456789ABCDEF" + suffix,    // upper-case digits
        "Data/.level.pak.0123456789abcde" + suffix,     // 15 digits
        "Data/.hidden/b." + hex + suffix,               // a hidden folder's file
        "Data/.folder." + hex + suffix + "/inside.txt",  // a folder of that name
        "Data/notes" + suffix,
    };
    // Folders holding kept files show up as their own entries ending in '/'.
    std::map<std::string, ZipEntry> expected = {
        {"Data/", kFolder},
        {"Data/deep/", kFolder},
        {"Data/.hidden/", kFolder},
        {"Data/.folder." + hex + suffix + "/", kFolder},
    };
    for (const std::string& path : kept) {
        kova_test::writeFile(folder_ / path, "the user's");
        expected[path] = file("the user's");
    }

    ASSERT_EQ(compress(), 0) << ::testing::PrintToString(output_);
    EXPECT_EQ(readArchive(zip_), expected);
}

TEST_F(ZipArchiverTest, AnArchiveLeftFromAnEarlierRunIsReplaced)
{
    kova_test::writeFile(folder_ / "old.txt", "earlier");
    ASSERT_EQ(compress(), 0);
    fs::remove(folder_ / "old.txt");
    kova_test::writeFile(folder_ / "new.txt", "now");
    // A stop of an earlier step does not shorten this run.
    uploadCancelFlag = true;

    ASSERT_EQ(compress(), 0);
    EXPECT_EQ(readArchive(zip_), (std::map<std::string, ZipEntry>{{"new.txt", file("now")}}));
}

TEST_F(ZipArchiverTest, FailuresReturnMinusOneWithZipsReason)
{
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> hiddenOnly;  // the folder's only files
        const char* lastLineStart;
    };
    // An empty folder to pack makes zip itself exit non-zero; a missing program gives a start
    // error line. Either way the old archive at the zip path must be gone.
    const Case cases[] = {
        {"nothing to pack", kZipProgram, {".DS_Store", ".gitignore"}, "ERROR: zip ended with exit code "},
        {"zip missing", "/nonexistent/zip", {}, "ERROR: zip could not be started: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        kova_test::writeFile(folder_ / "visible.txt", "x");
        if (!c.hiddenOnly.empty())
            fs::remove(folder_ / "visible.txt");
        for (const std::string& name : c.hiddenOnly)
            kova_test::writeFile(folder_ / name, "hidden");
        // A fresh old archive in every case, which the failed run must remove.
        kova_test::writeFile(zip_, "an old archive");
        output_.clear();

        EXPECT_EQ(compress(c.program), -1);
        ASSERT_FALSE(output_.empty());
        EXPECT_EQ(output_.back().rfind(c.lastLineStart, 0), 0u) << output_.back();
        EXPECT_FALSE(fs::exists(zip_));
    }
}

TEST_F(ZipArchiverTest, AFolderThatCannotBeListedRaisesAndKeepsTheOldArchive)
{
    kova_test::writeFile(zip_, "an old archive");
    fs::remove_all(folder_);
    // With the folder gone, listing it throws before the "Compressing" log line is written and
    // before the old archive is touched.
    EXPECT_THROW(compress(), fs::filesystem_error);
    EXPECT_EQ(kova_test::readAll(zip_), "an old archive");
    EXPECT_TRUE(log_.empty());
}

// The flag is set from the output callback, so the run is inside zip's
// wait when it sees it. The stand-in zip leaves an archive behind when it
// is ended, as zip does at its start; the run removes it.
TEST_F(ZipArchiverTest, TheCancelFlagEndsZip)
{
    kova_test::writeFile(folder_ / "a.txt", "a");
    const fs::path slowZip = dir_ / "slow-zip";
    // The script empties any argument ending in .zip, creating the archive zip would, then prints
    // one line and sleeps in place through exec.
    std::ofstream(slowZip) << "#!/bin/sh\nfor a; do case \"$a\" in *.zip) : > \"$a\";; esac; done\n"
                              "echo started\nexec sleep 600\n";
    fs::permissions(slowZip, fs::perms::owner_all);

    const int result = compressFolderWithZip(
        slowZip.string(), zip_.string(), folder_.string(),
        [this](std::string text) {
            output_.push_back(text);
            // Every output piece sets the flag; only one piece arrives before the run ends.
            uploadCancelFlag = true;
        },
        {});
    EXPECT_EQ(result, -2);
    EXPECT_EQ(output_, std::vector<std::string>{"started\n"});
    // symlink_status makes even a dangling link at the path count as something left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(zip_)));
}

TEST(ZipArchiverArguments, NamesGoAsDotSlashPathsBeforeTheExclusion)
{
    // Sixteen copies of "[0-9a-f]" in a row, the digit part of the temporary-name pattern.
    const std::string hex16 = [] {
        std::string digits;
        for (int i = 0; i < 16; ++i)
            digits += "[0-9a-f]";
        return digits;
    }();
    // Each name gets a "./" prefix, so "-T" cannot be read as an option and "b c" stays one
    // element; "-x" and its patterns come after the names.
    EXPECT_EQ(buildZipArguments("zip", "/t/a.zip", {"-T", "b c"}),
              (std::vector<std::string>{"zip", "-ws", "-r", "-y", "/t/a.zip", "./-T", "./b c", "-x", "**.DS_Store",
                                        "**/.?*." + hex16 + ".skyharbor-tmp"}));
}

// The upload step's one archiving call packs with zip on the macOS build and
// with bz.exe on the Windows build.
TEST_F(ZipArchiverTest, TheBuildChoosesTheArchiver)
{
    kova_test::writeFile(folder_ / "a.txt", "a");
    struct Case {
        const char* setting;
        const char* firstLog;
    };
    const Case cases[] = {
        {"M", "Compressing out.zip"},
        // No bz.exe lies beside the test program.
        {"W", "Compress Failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // ScopedEnv sets the platform variable for this iteration only; "M" selects zip and its
        // "Compressing out.zip" log, "W" selects bz.exe, which fails to start here.
        kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, c.setting);
        log_.clear();
        // No output callback is given, since only the first log line tells which archiver ran.
        compressFolder(zip_.string(), folder_.string(), {}, [this](std::string text) { log_.push_back(text); });
        ASSERT_FALSE(log_.empty());
        EXPECT_EQ(log_.front(), c.firstLog);
    }
}
