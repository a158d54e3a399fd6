// Metadata files and SHA-1 digests of the upload service.
#include "service/upload_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <linux/capability.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "core/new_file.h"
#include "core/settings.h"
#include "service/upload_cancel.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using namespace KOVA::Service;
using KOVA::Core::KOVAJson;

namespace {

// These are the expected upper-case hex digests that several tests below compare against.
const char* const kSha1OfAbc = "A9993E364706816ABA3E25717850C26C9CD0D89D";
const char* const kSha1OfNothing = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

// Takes the two capabilities that let root read any file out of the calling
// thread's effective set while it lives (threads started meanwhile inherit
// that), so permission bits bind root too.
class WithoutFileAccessOverride {
public:
    // capget fills saved_ with the two data words of a version-3 header. If it fails, nothing
    // changes, active_ stays false, and the destructor restores nothing.
    WithoutFileAccessOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        // Only the effective set is cleared and the permitted set is kept, so the destructor's
        // capset can raise the two bits again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileAccessOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    bool active() const { return active_; }

private:
    // Version 3 with pid 0 addresses the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// Each test gets a fresh temp dir holding the upload folder and a metadatas folder, and metadata_
// points at standalone.metadata inside the latter. The cancel flag is cleared on both sides of
// each test, so one test's cancel cannot reach the next.
class UploadMetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        uploadCancelFlag = false;
        dir_ = kova_test::makeTempDir("metadata");
        folder_ = dir_ / "upload";
        fs::create_directories(folder_);
        fs::create_directories(dir_ / "metadatas");
        metadata_ = (dir_ / "metadatas" / "standalone.metadata").string();
    }
    void TearDown() override {
        uploadCancelFlag = false;
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    void file(const std::string& relative, const std::string& content) {
        kova_test::writeFile(folder_ / relative, content);
    }

    static std::string text(const std::string& path) { return kova_test::readAll(path); }

    // The metadata file's records by "fullpath".
    std::map<std::string, nlohmann::json> records() {
        // Parsing and dumping again must give back the same text. This shows the file is compact
        // JSON with members in key order, because nlohmann's default object sorts its keys.
        const std::string written = text(metadata_);
        const auto document = nlohmann::json::parse(written);
        EXPECT_EQ(document.dump(), written) << "compact, members in key order";
        std::map<std::string, nlohmann::json> byPath;
        for (const auto& r : document.at("files")) byPath[r.at("fullpath").get<std::string>()] = r;
        EXPECT_EQ(byPath.size(), document.at("files").size()) << "each file once";
        return byPath;
    }

    // recordedPaths runs a full createMetadata on the given folder, expects 0, and returns only
    // the recorded paths.
    std::set<std::string> recordedPaths(const std::string& folder) {
        EXPECT_EQ(createMetadata(metadata_, folder), 0);
        std::set<std::string> paths;
        for (const auto& [path, record] : records()) paths.insert(path);
        return paths;
    }

    fs::path dir_;
    fs::path folder_;
    std::string metadata_;
};

TEST_F(UploadMetadataTest, EveryFileIsRecordedWithSizeAndUpperCaseDigest) {
    // Longer than one read chunk, so the digest spans several reads.
    const std::string big = kova_test::noise(readBufferSize() + 12345, 3);
    file("abc.txt", "abc");
    file("empty.bin", "");
    file("levels/maps/deep file.txt", "abc");
    file("big.pak", big);

    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // The timestamp must fall between these two millisecond readings taken around the call.
    ASSERT_EQ(createMetadata(metadata_, folder_.string()), 0);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();

    const auto byPath = records();
    const std::map<std::string, std::pair<std::int64_t, std::string>> expected = {
        {"abc.txt", {3, kSha1OfAbc}},
        {"empty.bin", {0, kSha1OfNothing}},
        {"levels/maps/deep file.txt", {3, kSha1OfAbc}},
        {"big.pak", {static_cast<std::int64_t>(big.size()), kova_test::sha1Hex(big, true)}},
    };
    ASSERT_EQ(byPath.size(), expected.size());
    for (const auto& [path, sizeAndHash] : expected) {
        SCOPED_TRACE(path);
        ASSERT_EQ(byPath.count(path), 1u);
        const auto& r = byPath.at(path);
        // A regular file's record has exactly four members: fullpath, size, hash and status.
        EXPECT_EQ(r.size(), 4u);
        EXPECT_EQ(r.at("size").get<std::int64_t>(), sizeAndHash.first);
        EXPECT_EQ(r.at("hash").get<std::string>(), sizeAndHash.second);
        EXPECT_EQ(r.at("status").get<std::string>(), "regular");
    }

    const auto document = nlohmann::json::parse(text(metadata_));
    ASSERT_TRUE(document.at("timestamp").is_number_integer());
    EXPECT_GE(document.at("timestamp").get<std::int64_t>(), before);
    EXPECT_LE(document.at("timestamp").get<std::int64_t>(), after);
}

// Names ending in ".sh" or ".shell" are left out, and so is "x.DS_Store". Folders named cache or
// propFolder are left out at any depth, with everything inside them. The exact names ".DS_Store"
// and ".gitignore" are kept, as are "notes.gitignore.txt" and the file inside the folder "dir.sh".
TEST_F(UploadMetadataTest, ExcludedEntriesAreLeftOut) {
    for (const char* path : {".DS_Store", ".gitignore", "run.sh", "tool.shell", "notes.gitignore.txt", "x.DS_Store",
                             "dir.sh/inner.txt", "cache/c.bin", "data/cache/deep/c.bin", "data/propFolder/p.txt",
                             "files/cache", "files/propFolder", "kept.txt"})
        file(path, "x");

    // Files named like a left-out folder are kept.
    const std::set<std::string> expected = {".DS_Store",        ".gitignore",  "notes.gitignore.txt",
                                            "dir.sh/inner.txt", "files/cache", "files/propFolder",
                                            "kept.txt"};
    EXPECT_EQ(recordedPaths(folder_.string()), expected);
    // A trailing separator on the folder changes nothing.
    EXPECT_EQ(recordedPaths(folder_.string() + "/"), expected);
}

// Files and links under a temporary name of the tools' own (a writer's file
// not yet whole, or one a killed run left) are none of the build's; names
// of the user's that only look alike, and a folder under such a name, are.
TEST_F(UploadMetadataTest, WritersTemporaryFilesAreLeftOut) {
    // The setting is "M" so links are recorded; the default build would refuse the two links
    // below.
    kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, "M");
    const std::string hex = "0123456789abcdef";
    const std::string suffix = ".skyharbor-tmp";
    for (const std::string& path : {".a1_patch." + hex + suffix, "Data/.level.pak." + hex + suffix})
        file(path, "left by a killed writer");
    fs::create_symlink("kept.txt", folder_ / (".link." + hex + suffix));
    // The second link points at a folder, to show a link under a temporary name is left out
    // whatever its target.
    fs::create_symlink("Data", folder_ / ("Data/.Maps." + hex + suffix));
    const std::set<std::string> kept = {
        "kept.txt",
        "a1_patch." + hex + suffix,                   // no leading dot
        ".a1_patch.0123456789ABCDEF" + suffix,        // upper-case digits
        ".a1_patch.0123456789abcde" + suffix,         // 15 digits
        ".a1_patch." + hex + suffix + ".txt",         // more after the suffix
        "." + hex + suffix,                           // no name before the digits
        "notes" + suffix,
        ".folder." + hex + suffix + "/inside.txt",    // a folder is walked
    };
    for (const std::string& path : kept) file(path, "the user's");

    EXPECT_EQ(recordedPaths(folder_.string()), kept);
}

// What the folder check and the walk refuse, named by its path; the same
// kinds where the walk leaves them out pass. A refusal leaves the metadata
// file as it was.
TEST_F(UploadMetadataTest, EntriesThatCannotBeUploadedAsTheyStandAreRefusedByName) {
    file("game.bin", "game");
    const std::string root = folder_.string();
    // The descriptors stay in this vector, so each flock lasts while its row runs; the row clears
    // them at the end.
    std::vector<KOVA::Core::Descriptor> locks;  // a live writer's, held while the row runs
    const auto fifo = [](const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; };
    const auto socket = [](const fs::path& path) {
        const KOVA::Core::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path longer than sun_path would be cut short, so the helper reports failure instead.
        if (fd.fd() < 0 || path.string().size() >= sizeof address.sun_path) return false;
        std::strcpy(address.sun_path, path.c_str());
        return ::bind(fd.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    // The same device as /dev/null.
    const auto device = [](const fs::path& path) {
        return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    };
    const auto liveFile = [&locks](const fs::path& path) {
        kova_test::writeFile(path, "half a patch");
        locks.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // LOCK_NB makes the setup fail rather than block if the lock cannot be taken.
        return locks.back().fd() >= 0 && ::flock(locks.back().fd(), LOCK_EX | LOCK_NB) == 0;
    };
    const auto staleFile = [](const fs::path& path) {
        kova_test::writeFile(path, "left by a killed run");
        return true;
    };
    const std::string refusal = ": only files, folders and links can be uploaded. Remove it and upload again.";
    const std::string temporary = ".level.pak.0123456789abcdef.skyharbor-tmp";
    struct Case {
        std::string path;
        std::function<bool(const fs::path&)> make;
        std::string message;  // empty: the entry is left out and the walk succeeds
        bool privileged = false;  // made only where this process may make devices
    };
    const std::vector<Case> cases = {
        {"pipe.bin", fifo, root + "/pipe.bin is a named pipe" + refusal},
        {"sub/control", socket, root + "/sub/control is a socket" + refusal},
        {"dev/null", device, root + "/dev/null is a character device" + refusal, true},
        {"Data/" + temporary, liveFile,
         root + "/Data/" + temporary +
             " is still being written by another program; upload again once it has finished."},
        // Left out by the walk, and by the archivers too.
        {"Data/" + temporary, staleFile, ""},
        {".pipe.0123456789abcdef.skyharbor-tmp", fifo, ""},
        {"cache/pipe.bin", fifo, ""},
        {"data/propFolder/" + temporary, liveFile, ""},
        {"tools/run.sh", socket, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path path = folder_ / c.path;
        fs::create_directories(path.parent_path());
        // Only the device row may fail to be made, and only with EPERM when the process lacks the
        // right; that row is then skipped.
        if (!c.make(path)) {
            EXPECT_TRUE(c.privileged && errno == EPERM) << std::strerror(errno);
            continue;
        }
        // Writing "old" first shows whether a refused walk left the metadata file untouched.
        std::ofstream(metadata_) << "old";
        if (c.message.empty()) {
            EXPECT_NO_THROW(checkFolderEntries(root));
            EXPECT_EQ(recordedPaths(root), std::set<std::string>{"game.bin"});
        } else {
            try {
                checkFolderEntries(root);
                ADD_FAILURE() << "the check let it pass";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.message);
            }
            try {
                createMetadata(metadata_, root);
                ADD_FAILURE() << "the walk let it pass";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.message);
            }
            EXPECT_EQ(text(metadata_), "old");
        }
        locks.clear();
        // Removing the entry and dropping its lock keep one row's entry from showing up in the
        // next.
        fs::remove(path);
    }
}

// An archive made here as an archiver would have packed a folder: files and
// links (stored as links, their target text as their data) by path, and
// folder entries.
struct ArchiveEntry {
    // Link entries store their target text as data, and folder entries carry no data.
    enum class Kind { File, Link, Folder };
    std::string name;
    std::string data;
    Kind kind = Kind::File;
};

void makeArchive(const fs::path& path, const std::vector<ArchiveEntry>& entries) {
    int error = 0;
    // ZIP_TRUNCATE replaces the archive a previous row wrote at the same path.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << error;
    for (const ArchiveEntry& e : entries) {
        zip_int64_t index = -1;
        mode_t mode = S_IFREG | 0644;
        if (e.kind == ArchiveEntry::Kind::Folder) {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW);
            mode = S_IFDIR | 0755;
        } else {
            // With freep 0 the source only borrows e.data. The entries vector outlives zip_close,
            // where the data is read.
            zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
            index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
            if (e.kind == ArchiveEntry::Kind::Link) mode = S_IFLNK | 0777;
        }
        ASSERT_GE(index, 0) << e.name;
        // The Unix mode goes in the high 16 bits of the external attributes, which is how links
        // and folders are told from files.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

// With the archive the folder was packed into, the walk refuses records
// that do not describe it: a file rewritten, removed or put there while it
// was packed, whatever its times say. What one side leaves out by its own
// rules is not looked for on the other, on either archiver's road.
TEST_F(UploadMetadataTest, RecordsThatDoNotDescribeThePackedArchiveFailTheWalk) {
    kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, "M");  // links are recorded
    using Kind = ArchiveEntry::Kind;
    using Archiver = PackedArchive::Archiver;
    const std::string temporary = ".level.pak.0123456789abcdef.skyharbor-tmp";
    struct Case {
        const char* what;
        Archiver archiver;
        std::map<std::string, std::string> files;  // besides game.bin and Data/level.pak
        std::map<std::string, std::string> links;  // name: target
        std::vector<ArchiveEntry> archive;         // besides game.bin and Data/level.pak, unless replaced
        std::string refused;                       // the entry named, or empty: accepted
        std::optional<std::string> packedLevel = std::nullopt;  // Data/level.pak as packed, when not "level"
    };
    const std::vector<Case> cases = {
        {"the folder as packed by bz.exe", Archiver::Bz, {}, {}, {{"Data/", "", Kind::Folder}}, ""},
        {"the folder as packed by zip", Archiver::Zip, {}, {}, {{"Data/", "", Kind::Folder}}, ""},
        {"a file rewritten after it was packed, same size", Archiver::Bz, {}, {}, {}, "Data/level.pak", "LEVEL"},
        {"a file that grew after it was packed", Archiver::Zip, {}, {}, {}, "Data/level.pak", "lev"},
        {"a file removed while it was packed", Archiver::Bz, {}, {}, {{"Data/gone.bin", "gone"}}, "Data/gone.bin"},
        {"a file put there while its folder was packed", Archiver::Zip, {{"Data/late.bin", "late"}}, {}, {},
         "Data/late.bin"},
        {"a link packed as a link", Archiver::Zip, {}, {{"Data/current", "level.pak"}},
         {{"Data/current", "level.pak", Kind::Link}}, ""},
        {"a link put where a packed file was", Archiver::Zip, {}, {{"Data/current", "level.pak"}},
         {{"Data/current", "level.pak"}}, "Data/current"},
        {"a link whose target changed after it was packed", Archiver::Bz, {}, {{"Data/current", "level.pak"}},
         {{"Data/current", "level.pa", Kind::Link}}, "Data/current"},
        // bz.exe leaves out names of its patterns, a folder with its contents;
        // the metadata leaves out extensions that start with ".sh" and
        // "cache" folders.
        {"what each side leaves out on bz.exe's road",
         Archiver::Bz,
         {{"tools/run.sh", "#!"}, {"notes.shx", "n"}, {".sh", "s"}, {"mycache/a.bin", "a"}, {"cache/b.bin", "b"},
          {".gitignore", "g"}, {"Data/.DS_Store", "d"}, {"Data/" + temporary, "t"}, {"propFolder/c.bin", "c"}},
         {},
         {{"notes.shx", "n"}},
         ""},
        {"what each side leaves out on zip's road",
         Archiver::Zip,
         {{"tools/run.sh", "#!"}, {".hidden", "h"}, {"cache/b.bin", "b"}, {"Data/.DS_Store", "d"},
          {"Data/x.DS_Store", "x"}, {"Data/" + temporary, "t"}, {"Data/.gitignore", "g"}},
         {},
         {{"tools/run.sh", "#!"}, {"cache/", "", Kind::Folder}, {"cache/b.bin", "b"}, {"Data/.gitignore", "g"}},
         ""},
        {"a file removed in a folder the metadata leaves out", Archiver::Zip, {{"cache/b.bin", "b"}}, {},
         {{"cache/b.bin", "b"}, {"cache/gone.bin", "gone"}}, ""},
        {"a hidden file zip packs below the top level, missing", Archiver::Zip, {{"Data/.hidden", "h"}}, {}, {},
         "Data/.hidden"},
        {"a file bz.exe packs, missing", Archiver::Bz, {{"notes.txt", "n"}}, {}, {}, "notes.txt"},
    };
    // Every row writes the same archive path, and makeArchive truncates it each time.
    const fs::path archivePath = dir_ / "packed.zip";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        file("game.bin", "game");
        file("Data/level.pak", "level");
        for (const auto& [name, data] : c.files) file(name, data);
        for (const auto& [name, target] : c.links) fs::create_symlink(target, folder_ / name);
        // packedLevel swaps the archived content of Data/level.pak, so a row can make it differ
        // from the file on disk.
        std::vector<ArchiveEntry> archive = {{"game.bin", "game"}, {"Data/level.pak", c.packedLevel.value_or("level")}};
        archive.insert(archive.end(), c.archive.begin(), c.archive.end());
        makeArchive(archivePath, archive);
        std::ofstream(metadata_) << "old";

        KOVAJson files = KOVAJson::makeArray();
        const PackedArchive packed{archivePath.string(), c.archiver};
        if (c.refused.empty()) {
            EXPECT_EQ(collectFileRecords(files, folder_.string(), "M", packed), 0);
            continue;
        }
        try {
            createMetadata(metadata_, folder_.string(), packed);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), (folder_ / c.refused).string() + " changed while the upload packed it; upload again.");
        }
        EXPECT_EQ(text(metadata_), "old");
    }
}

// An empty folder's document has exactly two members: an empty "files" array and an integer
// "timestamp".
TEST_F(UploadMetadataTest, EmptyFolderGivesAnEmptyList) {
    ASSERT_EQ(createMetadata(metadata_, folder_.string()), 0);
    const auto document = nlohmann::json::parse(text(metadata_));
    EXPECT_EQ(document.at("files"), nlohmann::json::array());
    EXPECT_TRUE(document.at("timestamp").is_number_integer());
    EXPECT_EQ(document.size(), 2u);
}

// Without the platform setting, a link to a file and a link to a folder both make the walk throw,
// and the old metadata file stays.
TEST_F(UploadMetadataTest, SymbolicLinkFailsOnWindowsAndKeepsTheOldFile) {
    file("target/file.txt", "x");
    struct Case {
        const char* what;
        fs::path target;
    };
    const Case cases[] = {{"link to a file", "target/file.txt"}, {"link to a folder", "target"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(metadata_) << "old";
        const fs::path link = folder_ / "sub" / "link";
        fs::create_directories(link.parent_path());
        // The link targets are absolute, so the row does not depend on how relative targets
        // resolve.
        fs::create_symlink(fs::absolute(folder_ / c.target), link);
        try {
            createMetadata(metadata_, folder_.string());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "error: Windows not support symlink");
        }
        EXPECT_EQ(text(metadata_), "old");
        fs::remove(link);
    }
}

// The macOS build, as the setting chooses it.
TEST_F(UploadMetadataTest, SymbolicLinksAreRecordedOffWindows) {
    kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, "M");
    file("real/file.txt", "x");
    fs::create_symlink("real/file.txt", folder_ / "to-file");
    fs::create_symlink("real", folder_ / "to-dir");
    fs::create_symlink("nowhere", folder_ / "dangling");

    KOVAJson files = KOVAJson::makeArray();
    ASSERT_EQ(collectFileRecords(files, folder_.string()), 0);
    std::map<std::string, nlohmann::json> byPath;
    for (const auto& r : nlohmann::json::parse(files.serialize())) byPath[r.at("fullpath").get<std::string>()] = r;

    EXPECT_EQ(byPath.size(), 4u) << "the folder link is not followed";
    EXPECT_EQ(byPath.at("real/file.txt").at("status"), "regular");
    const std::map<std::string, std::pair<std::string, std::string>> links = {
        {"to-file", {"symfile", "real/file.txt"}}, {"to-dir", {"symdir", "real"}}, {"dangling", {"symfile", "nowhere"}}};
    for (const auto& [path, kindAndTarget] : links) {
        SCOPED_TRACE(path);
        const auto& r = byPath.at(path);
        EXPECT_EQ(r.at("status"), kindAndTarget.first);
        EXPECT_EQ(r.at("symlink"), kindAndTarget.second);
        EXPECT_EQ(r.at("size"), kindAndTarget.second.size());
        EXPECT_FALSE(r.contains("hash"));
    }
}

// A file with no permission bits must make the walk throw with its path. root would read it
// anyway, so the test skips when running as root and the capabilities could not be dropped.
TEST_F(UploadMetadataTest, UnreadableFileRaisesAndKeepsTheOldFile) {
    file("fine.txt", "x");
    file("locked.bin", "secret");
    fs::permissions(folder_ / "locked.bin", fs::perms::none);
    std::ofstream(metadata_) << "old";

    WithoutFileAccessOverride restricted;
    if (::geteuid() == 0 && !restricted.active()) GTEST_SKIP() << "cannot drop the file-access capabilities";
    try {
        createMetadata(metadata_, folder_.string());
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file: " + (folder_ / "locked.bin").string());
    }
    EXPECT_EQ(text(metadata_), "old");
}

// getFileHash and calculateSha1 must fail the same way: "open" for a path that does not exist, and
// "read" for a folder that opens but cannot be read.
TEST_F(UploadMetadataTest, DigestFailuresRaiseWithThePath) {
    const std::string missing = (dir_ / "missing.bin").string();
    // A folder opens for reading here, and its first read fails: the path of
    // a read that fails part way.
    const std::string folder = folder_.string();
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {missing, "Failed to open file: " + missing},
        {folder, "Failed to read file: " + folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Both digest functions are run against the same rows, through pointers to each.
        for (auto digest : {&getFileHash, &calculateSha1}) {
            try {
                digest(c.path);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
    file("abc", "abc");
    // After the failures, an ordinary file still hashes normally.
    EXPECT_EQ(getFileHash((folder_ / "abc").string()), kSha1OfAbc);
}

// A missing source folder throws filesystem_error before any metadata file is made.
TEST_F(UploadMetadataTest, MissingFolderRaises) {
    EXPECT_THROW(createMetadata(metadata_, (dir_ / "no such folder").string()), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(metadata_));
}

TEST_F(UploadMetadataTest, MetadataFileThatCannotBeWrittenRaises) {
    file("a.txt", "a");
    // The two rows are a path inside a folder that does not exist, and a path that is itself a
    // folder.
    for (const std::string& path : {(dir_ / "no such folder" / "standalone.metadata").string(), folder_.string()}) {
        SCOPED_TRACE(path);
        try {
            createMetadata(path, folder_.string());
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to write metadata file: " + path);
        }
    }
}

// A cancelled createMetadata returns -1 and leaves the old metadata file as it was.
TEST_F(UploadMetadataTest, CancelDuringTheWalkWritesNothing) {
    file("a.txt", "a");
    std::ofstream(metadata_) << "old";
    // The walk digests a sparse file of a tebibyte: reading it takes many
    // minutes, so only the cancel flag ends the walk while this test waits.
    file("stream.bin", "");
    // resize_file makes the file sparse, so it takes no disk space yet reads as 2^40 bytes.
    fs::resize_file(folder_ / "stream.bin", std::uintmax_t{1} << 40);

    auto walk = std::async(std::launch::async, [&] { return createMetadata(metadata_, folder_.string()); });
    // createMetadata clears the flag when it starts; setting it again until
    // the walk ends makes sure a setting lands after that.
    while (walk.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) cancelUpload();
    EXPECT_EQ(walk.get(), -1);
    EXPECT_EQ(text(metadata_), "old");
}

// When the flag is already set, collectFileRecords returns -2 and leaves the given array with only
// what it held before. Unlike createMetadata, it does not clear the flag when it starts.
TEST_F(UploadMetadataTest, CancelledWalkLeavesTheRecordsAsTheyWere) {
    file("a.txt", "a");
    KOVAJson files = KOVAJson::makeArray();
    files.push_back("earlier");
    cancelUpload();
    EXPECT_EQ(collectFileRecords(files, folder_.string()), -2);
    EXPECT_EQ(files.serialize(), "[\"earlier\"]");
}

// createMetadata clears a cancel made before it starts: the walk finishes normally and the flag
// ends up false.
TEST_F(UploadMetadataTest, CancelBeforeTheWalkIsForgotten) {
    file("a.txt", "abc");
    cancelUpload();
    EXPECT_EQ(recordedPaths(folder_.string()), std::set<std::string>{"a.txt"});
    EXPECT_FALSE(uploadCancelFlag.load());
}

// Under 4 GiB the read chunk is 4 MiB, under 8 GiB it is 8 MiB, under 16 GiB it is 16 MiB, and
// from 16 GiB up it is 32 MiB. Each boundary is tested on both sides, for example 4 GiB - 1 gives
// 4 MiB and 4 GiB gives 8 MiB.
TEST(UploadDigestTest, ChunkSizeFollowsPhysicalMemory) {
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {GiB, 4 * MiB},      {4 * GiB - 1, 4 * MiB},   {4 * GiB, 8 * MiB},  {8 * GiB - 1, 8 * MiB},
        {8 * GiB, 16 * MiB}, {16 * GiB - 1, 16 * MiB}, {16 * GiB, 32 * MiB}, {256 * GiB, 32 * MiB},
    };
    for (const auto& [memory, chunk] : cases) {
        SCOPED_TRACE(memory);
        EXPECT_EQ(readBufferSizeFor(memory), chunk);
    }

    // This machine's size, from the kernel's own count of its memory.
    std::uint64_t memory = 0;
    for (const std::string& line : kova_test::splitLines(kova_test::readAll("/proc/meminfo")))
        if (line.rfind("MemTotal:", 0) == 0) memory = std::stoull(line.substr(9)) * 1024;
    ASSERT_GT(memory, 0u);
    const std::size_t expected = memory < 4 * GiB    ? 4 * MiB
                                 : memory < 8 * GiB  ? 8 * MiB
                                 : memory < 16 * GiB ? 16 * MiB
                                                     : 32 * MiB;
    // The size is fixed before main, so readBufferSize and getReadBufferSize must agree before and
    // after each other.
    EXPECT_EQ(readBufferSize(), expected) << "chosen before main";
    EXPECT_EQ(getReadBufferSize(), expected);
    EXPECT_EQ(readBufferSize(), expected);
}

TEST(UploadDigestTest, HexIsUpperCaseHighNibbleFirst) {
    std::array<unsigned char, kSha1Length> digest{};
    // Filling every byte with i * 13 makes the last hex pair checkable. The first four bytes are
    // then set to cover a zero byte, a low nibble alone, a high nibble alone and all bits set.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 13);
    digest[0] = 0x00;
    digest[1] = 0x0F;
    digest[2] = 0xA0;
    digest[3] = 0xFF;
    const std::string hex = toUpperHex(digest);
    ASSERT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex.substr(0, 8), "000FA0FF");
    EXPECT_EQ(hex.substr(38), "F7");  // 19 * 13 = 247
}

}  // namespace

namespace {

// Links whose target's status cannot be read: the macOS build records each
// as a "symfile" with its target text and finishes the walk; the Windows
// build refuses them as it refuses every link.
TEST_F(UploadMetadataTest, LinksWhoseTargetCannotBeReadAreSymfiles) {
    file("game.bin", "game");
    struct Link {
        const char* name;
        std::string target;
    };
    std::vector<Link> links = {
        {"loop", "loop"},       // itself
        {"ping", "pong"},       // two links that point at each other
        {"pong", "ping"},
        {"dangling", "missing/target"},
    };
    // More levels than the system follows, ending at a file.
    constexpr int kLevels = 45;
    for (int i = 0; i < kLevels; ++i) {
        const std::string next = i + 1 < kLevels ? "level" + std::to_string(i + 1) : "game.bin";
        // Chain links get a null name, so the check loop below skips them; they are checked
        // through level0.
        links.push_back({nullptr, next});
        fs::create_symlink(next, folder_ / ("level" + std::to_string(i)));
    }
    for (const Link& link : links) {
        if (link.name != nullptr) fs::create_symlink(link.target, folder_ / link.name);
    }

    {
        // The setting is restored at the closing brace, so the Windows part below starts from a
        // clean environment.
        kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, "M");
        ASSERT_EQ(createMetadata(metadata_, folder_.string()), 0);
    }
    const auto byPath = records();
    // That is 50 records: one file, four named links and 45 chain links.
    EXPECT_EQ(byPath.size(), 1u + 4u + kLevels);
    EXPECT_EQ(byPath.at("game.bin").at("status"), "regular");
    for (const Link& link : links) {
        if (link.name == nullptr) continue;
        SCOPED_TRACE(link.name);
        EXPECT_EQ(byPath.at(link.name), (nlohmann::json{{"fullpath", link.name},
                                                         {"size", link.target.size()},
                                                         {"status", "symfile"},
                                                         {"symlink", link.target}}));
    }
    EXPECT_EQ(byPath.at("level0").at("status"), "symfile");
    EXPECT_EQ(byPath.at("level0").at("symlink"), "level1");

    kova_test::ScopedEnv windows(KOVA::Core::Settings::kPlatformVar, "W");
    std::ofstream(metadata_) << "old";
    try {
        createMetadata(metadata_, folder_.string());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "error: Windows not support symlink");
    }
    EXPECT_EQ(text(metadata_), "old");
}

}  // namespace
