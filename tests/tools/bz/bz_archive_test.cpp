// bz.exe as the uploaders use it: the archive it writes, read back with
// libzip, and the way it reports failures.
#include "platform/child_process.h"
#include "support/standin_process.h"
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The exclusions the upload service hands over, in its own form.
const char* const kUploadExclusions = "-ex:\"*.DS_Store;*.sh;*.gitignore;*cache;*propFolder\"";

// One archive member as read back: its extracted bytes and the Unix mode from the upper 16 bits of
// its external attributes.
struct ArchivedEntry {
    std::string content;
    zip_uint32_t unixMode = 0;
};

// exit stays a default ChildExit when wait yields no status.
struct RunResult {
    KOVA::Platform::ChildExit exit;
    std::vector<std::string> lines;  // standard output, line ends kept
};

std::string bzPath() { return kova_test::buildDir() + "/tools/bz/bz.exe"; }

// Each test gets a fresh temporary folder with spaces in both the packed folder's and the
// archive's names, so unquoted paths would split.
class BzArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kova_test::makeTempDir("bz");
        folder_ = dir_ / "build folder";
        fs::create_directories(folder_);
        zip_ = (dir_ / "out archive.zip").string();
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights on the temporary folder are added back first, and errors go to ec so a
        // failed cleanup does not end the test.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    void file(const std::string& relative, const std::string& content) {
        kova_test::writeFile(folder_ / relative, content);
    }

    // prefix is put in front of bz.exe, for instance setpriv with its options, so bz runs under
    // it; every standard output line is collected into the result.
    RunResult run(std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(bzPath());
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult result;
        KOVA::Platform::ChildOptions options;
        options.onStdoutLine = [&](const std::string& line) { result.lines.push_back(line); };
        KOVA::Platform::ChildProcess child;
        EXPECT_TRUE(child.start(argv, options)) << child.errorText();
        result.exit = child.wait().value_or(KOVA::Platform::ChildExit{});
        return result;
    }

    // The command line the upload service builds.
    std::vector<std::string> uploadArgs(const std::string& zip, const std::string& folder) {
        // The exclusion list is one argument with the double quotes inside it, as
        // kUploadExclusions holds it.
        return {"c", "-storeroot:no", "-y", "-r", "-t:4", kUploadExclusions, zip, folder};
    }

    static std::map<std::string, ArchivedEntry> readArchive(const std::string& path) {
        std::map<std::string, ArchivedEntry> entries;
        int error = 0;
        // ZIP_CHECKCONS makes libzip check the archive's consistency on open, so a malformed
        // archive fails here rather than later.
        zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
        EXPECT_NE(archive, nullptr) << "libzip error " << error;
        if (!archive) return entries;
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
            zip_stat_t st;
            EXPECT_EQ(zip_stat_index(archive, i, 0, &st), 0);
            ArchivedEntry entry;
            zip_uint8_t system = 0;
            zip_uint32_t attributes = 0;
            zip_file_get_external_attributes(archive, i, 0, &system, &attributes);
            // The Unix mode is the upper half of the 32-bit external attributes; the file-type
            // bits then go to S_ISDIR, S_ISLNK and S_ISREG.
            entry.unixMode = attributes >> 16;
            zip_file_t* f = zip_fopen_index(archive, i, 0);
            EXPECT_NE(f, nullptr) << st.name;
            if (f) {
                entry.content.resize(st.size);
                EXPECT_EQ(zip_fread(f, entry.content.data(), st.size), static_cast<zip_int64_t>(st.size)) << st.name;
                EXPECT_EQ(zip_fclose(f), 0) << st.name;  // checks the CRC
            }
            // Keyed by the stored name, so directories keep their trailing slash, as in "data/".
            entries[st.name] = std::move(entry);
        }
        zip_close(archive);
        return entries;
    }

    static std::string fileText(const fs::path& path) { return kova_test::readAll(path); }

    // The output must end in a single line that starts with "ERROR: ", ends with CRLF and carries
    // a reason, and no other line may contain "ERROR: ".
    static void expectOneErrorLine(const RunResult& result) {
        EXPECT_NE(result.exit.code, 0);
        ASSERT_FALSE(result.lines.empty());
        const std::string& last = result.lines.back();
        EXPECT_EQ(last.rfind("ERROR: ", 0), 0u) << last;
        ASSERT_GE(last.size(), 2u);
        EXPECT_EQ(last.substr(last.size() - 2), "\r\n");
        EXPECT_GT(last.size(), std::string("ERROR: \r\n").size()) << "a reason follows";
        int errors = 0;
        // Counts lines containing the marker anywhere, not only at the start, so an error text
        // embedded in another line also breaks the count of one.
        for (const auto& line : result.lines) errors += line.find("ERROR: ") != std::string::npos;
        EXPECT_EQ(errors, 1);
    }

    fs::path dir_;
    fs::path folder_;
    std::string zip_;
};

// Bytes that compress partly, long enough to span several compression chunks.
std::string mixedBytes(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        // About one step in four adds up to 64 random bytes that barely compress; the others add
        // short "level-N;" text that compresses well.
        if (random() % 4 == 0) {
            for (int i = 0; i < 64 && text.size() < size; ++i) text.push_back(static_cast<char>(random()));
        } else {
            text += "level-" + std::to_string(random() % 1000) + ";";
        }
    }
    // The last piece of text can run past size, so the result is cut to exactly size bytes.
    text.resize(size);
    return text;
}

TEST_F(BzArchiveTest, ArchiveHoldsTheFolderMinusExclusions) {
    // 3 MiB plus 12345 bytes is not a whole number of mebibytes, so the data ends partway through
    // a chunk, while exactly-one-chunk.bin is exactly 1 MiB.
    const std::string big = mixedBytes(3 * 1024 * 1024 + 12345, 7);
    file("readme.txt", "hello\n");
    file("empty.dat", "");
    file("data/levels/level1.pak", big);
    file("data/levels/exactly-one-chunk.bin", mixedBytes(1024 * 1024, 8));
    file("data/cachedata.bin", "kept: the name does not end in cache");
    file("data/script.shader", "kept: *.sh matches only names ending in .sh");
    file("data/run.sh", "left out");
    file(".DS_Store", "left out");
    file("sub/.gitignore", "left out");
    file("cache/inside.txt", "left out with its folder");
    file("sub/shadercache/x.bin", "left out with its folder");
    file("sub/propFolder/prop.txt", "left out with its folder");
    // An empty folder must still appear, as "emptydir/".
    fs::create_directories(folder_ / "emptydir");
    // The link is to be stored as a link, with its target text "readme.txt" as content, not
    // followed.
    fs::create_symlink("readme.txt", folder_ / "readme.link");

    const RunResult result = run(uploadArgs(zip_, folder_.string()));
    ASSERT_EQ(result.exit.code, 0);
    for (const auto& line : result.lines) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;

    const auto entries = readArchive(zip_);
    std::set<std::string> names;
    for (const auto& [name, entry] : entries) names.insert(name);
    // "sub/" stays though every file in it is left out, while "cache/", "sub/shadercache/" and
    // "sub/propFolder/" are missing entirely, folder entries included.
    const std::set<std::string> expected = {
        "readme.txt", "empty.dat", "data/", "data/levels/", "data/levels/level1.pak",
        "data/levels/exactly-one-chunk.bin", "data/cachedata.bin", "data/script.shader", "sub/", "emptydir/",
        "readme.link"};
    EXPECT_EQ(names, expected);

    for (const auto& [name, entry] : entries) {
        SCOPED_TRACE(name);
        if (name.back() == '/') {
            EXPECT_TRUE(S_ISDIR(entry.unixMode));
        } else if (name == "readme.link") {
            EXPECT_TRUE(S_ISLNK(entry.unixMode));
            EXPECT_EQ(entry.content, "readme.txt");
        } else {
            EXPECT_TRUE(S_ISREG(entry.unixMode));
            // Each regular member must match the file on disk byte for byte, the large mixed files
            // included.
            EXPECT_EQ(entry.content, fileText(folder_ / name));
        }
    }
}

TEST_F(BzArchiveTest, WithoutRecursionOnlyDirectFilesAreTaken) {
    file("top.txt", "top");
    file("sub/below.txt", "below");
    // Without -r the subfolder is left out, not even as a "sub/" entry, so exactly one member
    // remains.
    const RunResult result = run({"c", "-storeroot:no", "-y", zip_, folder_.string()});
    ASSERT_EQ(result.exit.code, 0);
    const auto entries = readArchive(zip_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, "top.txt");
}

TEST_F(BzArchiveTest, AnyPositiveThreadCountPacks) {
    // The uploaders ask for one thread per processor, however many there are.
    file("a.txt", mixedBytes(3 * 1024 * 1024, 9));
    // Leading zeros, more threads than processors and a number beyond the 64-bit range
    // (99999999999999999999 exceeds 18446744073709551615) must all pack, while zero and
    // non-numbers fail in the failures test.
    for (const std::string count : {"1", "007", "1000", "99999999999999999999"}) {
        SCOPED_TRACE(count);
        const RunResult result = run({"c", "-storeroot:no", "-y", "-r", "-t:" + count, zip_, folder_.string()});
        ASSERT_EQ(result.exit.code, 0);
        const auto entries = readArchive(zip_);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.at("a.txt").content, fileText(folder_ / "a.txt"));
    }
}

TEST_F(BzArchiveTest, QuotedPathsAreUnquoted) {
    file("a b.txt", "spaced");
    const std::string folder = folder_.string();
    // The quotes are literal characters in argv, since no shell strips them, so bz itself must
    // remove them.
    const RunResult result = run({"c", "-storeroot:no", "-y", "-r", "\"" + zip_ + "\"", "\"" + folder + "\""});
    ASSERT_EQ(result.exit.code, 0);
    const auto entries = readArchive(zip_);
    ASSERT_EQ(entries.count("a b.txt"), 1u);
    EXPECT_EQ(entries.at("a b.txt").content, "spaced");
}

TEST_F(BzArchiveTest, AnExistingArchiveIsReplaced) {
    file("old.txt", "from the first run");
    // After the second run only new.txt is left, which shows the archive was rebuilt, not added
    // to.
    ASSERT_EQ(run(uploadArgs(zip_, folder_.string())).exit.code, 0);
    fs::remove(folder_ / "old.txt");
    file("new.txt", "from the second run");

    ASSERT_EQ(run(uploadArgs(zip_, folder_.string())).exit.code, 0);
    auto entries = readArchive(zip_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, "new.txt");

    // Something that is not an archive at all is replaced too.
    std::ofstream(zip_, std::ios::trunc) << "not a zip file";
    ASSERT_EQ(run(uploadArgs(zip_, folder_.string())).exit.code, 0);
    entries = readArchive(zip_);
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(BzArchiveTest, AnArchiveInsideTheFolderDoesNotPackItself) {
    file("a.txt", "a");
    const std::string inside = (folder_ / "self.zip").string();
    // The second run finds self.zip from the first inside the folder, and it is not excluded by
    // name, so only the archiver skipping its own output keeps it out.
    ASSERT_EQ(run(uploadArgs(inside, folder_.string())).exit.code, 0);
    ASSERT_EQ(run(uploadArgs(inside, folder_.string())).exit.code, 0);
    const auto entries = readArchive(inside);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, "a.txt");
}

TEST_F(BzArchiveTest, AFolderWithNothingToPackGivesAnEmptyArchive) {
    file("only.sh", "left out");
    // Every file is excluded, yet a valid archive with no members must still be written.
    const RunResult result = run(uploadArgs(zip_, folder_.string()));
    ASSERT_EQ(result.exit.code, 0);
    ASSERT_TRUE(fs::exists(zip_));
    EXPECT_TRUE(readArchive(zip_).empty());
}

TEST_F(BzArchiveTest, FailuresPrintOneErrorLineAndKeepTheOldArchive) {
    // A plain text file stands where the archive goes; after each failing case its bytes must be
    // unchanged.
    std::ofstream(zip_) << "previous archive";
    const std::string plainFile = (dir_ / "plain.txt").string();
    std::ofstream(plainFile) << "x";
    const std::string folder = folder_.string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"missing folder", uploadArgs(zip_, (dir_ / "no such folder").string())},
        {"folder is a file", uploadArgs(zip_, plainFile)},
        {"no arguments", {}},
        {"unknown command", {"x", zip_, folder}},
        {"unknown switch", {"c", "-q", zip_, folder}},
        {"bad thread count", {"c", "-t:zero", zip_, folder}},
        {"no threads", {"c", "-t:0", zip_, folder}},
        {"no folder", {"c", "-r", zip_}},
        {"extra argument", {"c", "-r", zip_, folder, "more"}},
    };
    // Each case runs bz afresh and is checked both for the single error line and for the untouched
    // old archive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectOneErrorLine(run(c.args));
        EXPECT_EQ(fileText(zip_), "previous archive");
    }
}

// Whether a child started with `prefix` in front of its command can read
// `path`: cat tries it, with its output thrown away.
bool childReads(const std::vector<std::string>& prefix, const fs::path& path) {
    // cat reads the file after prefix; its output is thrown away and only a successful exit counts
    // as read.
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"cat", path.string()});
    KOVA::Platform::ChildOptions options;
    options.onStdoutLine = [](const std::string&) {};
    options.onStderrLine = [](const std::string&) {};
    KOVA::Platform::ChildProcess child;
    if (!child.start(argv, options)) return false;
    const auto exit = child.wait();
    return exit && exit->succeeded();
}

TEST_F(BzArchiveTest, UnreadableFileFailsAndKeepsTheOldArchive) {
    file("readable.txt", "fine");
    file("secret.bin", "cannot be read");
    fs::permissions(folder_ / "secret.bin", fs::perms::none);
    std::ofstream(zip_) << "previous archive";

    // Root reads any file; without the two capabilities that allow it (gone
    // from the inheritable and the bounding set, so exec does not give them
    // back), the permission bits bind root as well. Whether they do is tried
    // before the archiver runs: once they do, any answer but the failure is
    // a fault of the archiver.
    std::vector<std::string> prefix;
    // Run as root, bz and the probe both start under setpriv with the two capabilities dropped;
    // another user starts them directly.
    if (::geteuid() == 0)
        prefix = {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
                  "--bounding-set=-dac_override,-dac_read_search", "--"};
    // Both probes must match what the test needs, readable.txt read and secret.bin refused, or the
    // test is skipped instead of judging bz.
    if (!childReads(prefix, folder_ / "readable.txt") || childReads(prefix, folder_ / "secret.bin"))
        GTEST_SKIP() << "a file cannot be made unreadable to a child here: needs a user without "
                        "CAP_DAC_OVERRIDE, or root with setpriv and CAP_SETPCAP to drop it";

    // bz starts under the same prefix as the probes, so it meets the same denied read.
    const RunResult result = run(uploadArgs(zip_, folder_.string()), prefix);
    EXPECT_EQ(result.exit.signal, 0) << "ended by a signal";
    // Exit status 1 and no signal: a failure reported while packing, not a crash.
    EXPECT_EQ(result.exit.code, 1) << "the status of a failure while packing";
    expectOneErrorLine(result);
    ASSERT_FALSE(result.lines.empty());
    // The error line must name the file that could not be read.
    EXPECT_NE(result.lines.back().find("secret.bin"), std::string::npos) << result.lines.back();
    EXPECT_EQ(fileText(zip_), "previous archive");
    // Nothing is left beside the archive.
    std::size_t files = 0;
    // Any temporary file left in the folder would raise the count to three or more.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 2u);  // the folder and the old archive
}

}  // namespace
