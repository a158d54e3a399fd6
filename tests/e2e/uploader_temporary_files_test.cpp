// sbflupl and the temporary files that writers leave behind when they are
// killed or the machine loses power (".<name>.<16 hex>.skyharbor-tmp"): a
// patch upload neither describes nor packs the patch folder's, and the
// metadata folder, the tools' own, is cleared of them before this run
// writes there. A live writer's file and the user's own files stay.
//
// A folder the user gives that is still being written (a writer holds a
// temporary file in it, or a file arrives while it is packed) or holds an
// entry no archiver packs ends the upload with an error naming it, before
// anything is posted.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "support/call_hold.h"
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

// The last line before "Process Done...": the run's error.
std::string errorLine(const kova_test::ProgramResult& result)
{
    const std::vector<std::string> lines = unstampedLines(result.out);
    return lines.size() >= 2 && lines.back() == "Process Done..." ? lines[lines.size() - 2] : std::string();
}

bool makeFifo(const fs::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// A socket file, as a program that listens there leaves it.
bool makeSocket(const fs::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool made = fd >= 0 && path.string().size() < sizeof address.sun_path &&
                      (std::strcpy(address.sun_path, path.c_str()),
                       ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    if (fd >= 0)
        ::close(fd);
    return made;
}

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

// sbflPtc held just before it gives a patch its name: the patch is whole,
// under its temporary name, and its writer holds it. The upload of that
// patch folder is refused and posts nothing; once sbflPtc is done, the same
// upload sends every patch.
TEST_F(UploaderTemporaryFiles, AnUploadWhileThePatchMakerStillWritesThePatchFolderIsRefused)
{
    const fs::path previous = dir_ / "prev", current = dir_ / "cur", patches = dir_ / "patches";
    writeFile(previous / "a1", noise(200000, 1));
    writeFile(current / "a1", noise(200000, 2));
    writeFile(previous / "same.txt", "unchanged");
    writeFile(current / "same.txt", "unchanged");
    writeFile(current / "Data/added.bin", noise(10000, 3));
    fs::create_directories(patches);
    startServiceReleasing(previous);

    kova_test::CallHold hold(dir_, kova_test::CallHold::Call::Rename, "a1_patch");
    kova_test::ProgramSpec patchMaker = patchMakerFor(previous, current, patches);
    hold.applyTo(patchMaker);
    kova_test::RunningProgram making(patchMaker);
    making.closeInput();
    ASSERT_TRUE(hold.waitUntilHeld(making)) << making.outputSoFar();
    std::string writing;
    for (const std::string& name : kova_test::filesBelow(patches)) {
        if (name.rfind(".a1_patch.", 0) == 0)
            writing = name;
    }
    ASSERT_FALSE(writing.empty()) << "the held patch is under its temporary name";

    const std::vector<std::string> args = {"-appid=mygame",       "-v=1.1",
                                           "--notfirstupload",    "-runbatch",
                                           "-p=W",                "--filepath=" + current.string(),
                                           "--filepatchpath=" + patches.string()};
    const kova_test::ProgramResult refused = run(args);
    EXPECT_EQ(refused.exitCode, exitStatusOf(-101)) << refused.out;
    EXPECT_EQ(errorLine(refused), "[ERROR] " + (patches / writing).string() +
                                      " is still being written by another program; upload again once it has "
                                      "finished.")
        << refused.out;
    EXPECT_TRUE(posts().empty());

    hold.release();
    const kova_test::ProgramResult made = making.finish();
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const std::map<std::string, std::string> patchFiles = folderFiles(patches);
    ASSERT_EQ(patchFiles.count("a1_patch"), 1u);

    const kova_test::ProgramResult result = run(args);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    const auto files =
        checkForm(sent[0], {"platform", "replace", "release", "patch", "patchHash", "metadata", "metadataHash"},
                  {{"patch", "mygame_1.1_patch.zip"}, {"metadata", "mygame_1.1_metadatas.zip"}});
    const fs::path storage = service_->storageDir();
    EXPECT_EQ(zipFiles(storage / files.at("patch").at("stored").get<std::string>()), patchFiles);
    const auto metadataZip = zipFiles(storage / files.at("metadata").at("stored").get<std::string>());
    ASSERT_EQ(metadataZip.count("patch.metadata"), 1u);
    EXPECT_EQ(metadataRecords(metadataZip.at("patch.metadata")), expectedRecords(patchFiles));
}

// A named pipe or a socket in a folder the upload sends: no archiver packs
// it, so the run ends naming it, with the folder's step code, before any
// archive is made or anything posted.
TEST_F(UploaderTemporaryFiles, AnEntryThatIsNoFileFolderOrLinkIsRefusedByName)
{
    startService({{"applications",
                   {{"mygame", {{"versions", {{{"version", "1.0"}, {"release", 1}}}}}},
                    {"newgame", {{"versions", nlohmann::json::array()}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Merging"}}}});
    const std::vector<std::string> patchUpload = {"-appid=mygame", "-v=1.1", "--notfirstupload"};
    const std::vector<std::string> release = {"-appid=newgame", "-v=1.0", "--release"};
    const std::string refusal = ": only files, folders and links can be uploaded. Remove it and upload again.";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool inPatchFolder;  // else in the upload folder
        std::string name;
        std::function<bool(const fs::path&)> make;
        std::string kind;
        int status;
    };
    const Case cases[] = {
        {"a named pipe in the patch folder", patchUpload, true, "Data/stream", makeFifo, "a named pipe",
         exitStatusOf(-101)},
        {"a socket in the patch folder", patchUpload, true, "control", makeSocket, "a socket", exitStatusOf(-101)},
        {"a named pipe in a release's upload folder", release, false, "pipe.bin", makeFifo, "a named pipe",
         exitStatusOf(-100)},
        {"a socket in a release's upload folder", release, false, "Data/control", makeSocket, "a socket",
         exitStatusOf(-100)},
        // Described, not packed, in a patch upload.
        {"a named pipe in a patch upload's upload folder", patchUpload, false, "pipe.bin", makeFifo,
         "a named pipe", exitStatusOf(-100)},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path upload = dir_ / ("up" + std::to_string(row)), patches = dir_ / ("patch" + std::to_string(row));
        ++row;
        writeFile(upload / "game.bin", noise(5000, 1));
        writeFile(patches / "game.bin_patch", noise(3000, 2));
        const fs::path entry = (c.inPatchFolder ? patches : upload) / c.name;
        fs::create_directories(entry.parent_path());
        ASSERT_TRUE(c.make(entry)) << std::strerror(errno);

        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-runbatch", "-p=W", "--filepath=" + upload.string(),
                                 "--filepatchpath=" + patches.string()});
        const kova_test::ProgramResult result = run(args);
        EXPECT_EQ(result.exitCode, c.status) << result.out;
        EXPECT_EQ(errorLine(result), "[ERROR] " + entry.string() + " is " + c.kind + refusal) << result.out;
        EXPECT_TRUE(posts().empty());
        EXPECT_EQ(kova_test::filesBelow(archiveFolder()), std::set<std::string>{});
    }
}

// A whole file renamed into a folder after its archiver started and before
// the metadata walk (zip held where it opens its archive): the archive may
// lack it while the metadata would list it, so the run ends naming it and
// posts nothing.
TEST_F(UploaderTemporaryFiles, AFileThatArrivesWhileItsFolderIsPackedFailsTheUpload)
{
    startService({{"applications",
                   {{"mygame", {{"versions", {{{"version", "1.0"}, {"release", 1}}}}}},
                    {"newgame", {{"versions", nlohmann::json::array()}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Merging"}}}});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool intoPatchFolder;  // else into the upload folder
        std::string archive;   // the archive zip is held at
        int status;
    };
    const Case cases[] = {
        {"the patch folder", {"-appid=mygame", "-v=1.1", "--notfirstupload"}, true, "mygame_1.1_patch.zip",
         exitStatusOf(-101)},
        {"a release's upload folder", {"-appid=newgame", "-v=1.0", "--release"}, false, "newgame_1.0.zip",
         exitStatusOf(-100)},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path upload = dir_ / ("up" + std::to_string(row)), patches = dir_ / ("patch" + std::to_string(row));
        const fs::path holdFolder = dir_ / ("hold" + std::to_string(row));
        ++row;
        writeFile(upload / "game.bin", noise(5000, 1));
        writeFile(patches / "game.bin_patch", noise(3000, 2));
        fs::create_directories(holdFolder);
        const fs::path arriving = (c.intoPatchFolder ? patches : upload) / "Data" / "late.bin";
        writeFile(dir_ / "late.bin", noise(4000, 3));

        kova_test::CallHold hold(holdFolder, kova_test::CallHold::Call::Open, c.archive);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-runbatch", "-p=M", "--filepath=" + upload.string(),
                                 "--filepatchpath=" + patches.string()});
        kova_test::ProgramSpec spec = programFor(args);
        spec.env["LAUNCHER_PLATFORM"] = "M";
        hold.applyTo(spec);
        kova_test::RunningProgram program(spec);
        program.closeInput();
        ASSERT_TRUE(hold.waitUntilHeld(program)) << program.outputSoFar();
        fs::create_directories(arriving.parent_path());
        fs::rename(dir_ / "late.bin", arriving);
        hold.release();
        const kova_test::ProgramResult result = program.finish();

        EXPECT_EQ(result.exitCode, c.status) << result.out;
        EXPECT_EQ(errorLine(result),
                  "[ERROR] " + arriving.string() + " changed while the upload packed it; upload again.")
            << result.out;
        EXPECT_TRUE(posts().empty());
    }
}
