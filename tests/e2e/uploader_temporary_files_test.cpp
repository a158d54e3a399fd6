// sbflupl and the temporary files that writers leave behind when they are
// killed or the machine loses power (".<name>.<16 hex>.skyharbor-tmp"): a
// patch upload neither describes nor packs the patch folder's, and the
// metadata folder, the tools' own, is cleared of them before this run
// writes there. A live writer's file and the user's own files stay.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "uploader_support.h"

namespace {

using namespace uploader_test;

const std::string kSuffix = ".skyharbor-tmp";

// A temporary file some writer of another process is still writing: its
// lock is held for the life of the object.
class LiveTemporaryFile {
public:
    LiveTemporaryFile(const fs::path& path, const std::string& data)
    {
        writeFile(path, data);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~LiveTemporaryFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LiveTemporaryFile(const LiveTemporaryFile&) = delete;
    LiveTemporaryFile& operator=(const LiveTemporaryFile&) = delete;
    bool locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

class UploaderTemporaryFiles : public UploaderTest {};

}  // namespace

TEST_F(UploaderTemporaryFiles, APatchUploadLeavesWritersTemporaryFilesOut)
{
    writeFile(uploadFolder() / "game.bin", noise(50000, 1));
    // Left by a killed patch run: nobody holds their lock.
    const std::vector<std::string> leftInPatchFolder = {".a1_patch.0123456789abcdef" + kSuffix,
                                                        "Data/.level.pak_patch.fedcba9876543210" + kSuffix};
    for (const std::string& name : leftInPatchFolder)
        writeFile(patchFolder() / name, "half a patch");
    // The user's own, some named much like them.
    const std::map<std::string, std::string> patchFiles = {
        {"a1_patch", noise(3000, 2)},
        {"Data/level.pak_patch", noise(4000, 3)},
        {"Data/notes" + kSuffix, "notes"},
        {"Data/.level.pak_patch.0123456789abcde" + kSuffix, "fifteen digits"},
    };
    for (const auto& [name, data] : patchFiles)
        writeFile(patchFolder() / name, data);
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "1.0"}, {"release", 1}}}}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Merging"}}}});

    struct Case {
        const char* platform;  // the build: bz.exe ("W") or zip ("M")
    };
    for (const Case& c : {Case{"W"}, Case{"M"}}) {
        SCOPED_TRACE(c.platform);
        const fs::path stale = metadataFolder() / (".standalone.metadata.00112233445566aa" + kSuffix);
        writeFile(stale, "left by a killed upload");
        const fs::path live = metadataFolder() / (".patch.metadata.00112233445566bb" + kSuffix);
        LiveTemporaryFile writing(live, "another upload is writing this");
        ASSERT_TRUE(writing.locked());

        kova_test::ProgramSpec spec =
            programFor({"-appid=mygame", "-v=1.1", "--notfirstupload", "-runbatch", std::string("-p=") + c.platform});
        spec.env["LAUNCHER_PLATFORM"] = c.platform;
        const kova_test::ProgramResult result = kova_test::runProgram(spec);
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

        const auto sent = posts();
        ASSERT_FALSE(sent.empty());
        const auto files =
            checkForm(sent.back(), {"platform", "replace", "release", "patch", "patchHash", "metadata", "metadataHash"},
                      {{"patch", "mygame_1.1_patch.zip"}, {"metadata", "mygame_1.1_metadatas.zip"}});
        const fs::path storage = service_->storageDir();
        EXPECT_EQ(zipFiles(storage / files.at("patch").at("stored").get<std::string>()), patchFiles);
        const auto metadataZip = zipFiles(storage / files.at("metadata").at("stored").get<std::string>());
        std::set<std::string> metadataNames;
        for (const auto& [name, data] : metadataZip)
            metadataNames.insert(name);
        EXPECT_EQ(metadataNames, (std::set<std::string>{"standalone.metadata", "patch.metadata"}));
        if (metadataZip.count("patch.metadata")) {
            EXPECT_EQ(metadataRecords(metadataZip.at("patch.metadata")), expectedRecords(patchFiles));
        }

        EXPECT_FALSE(fs::exists(stale));
        EXPECT_EQ(readAll(live), "another upload is writing this");
        // The patch folder is the user's: nothing in it is removed.
        for (const std::string& name : leftInPatchFolder)
            EXPECT_EQ(readAll(patchFolder() / name), "half a patch") << name;
        fs::remove(live);
    }
}
