// What sbflPtc writes stays inside its patch folder whatever links the
// folders it is given hold, sbflupl describes every link it packs, and the
// patches of an ordinary run are the bytes Debian's bsdiff makes of the same
// files. The real programs against the stand-in service, on both builds.
#include <map>
#include <regex>
#include <set>

#include "uploader_support.h"

namespace {

using namespace uploader_test;

// Folders of a row, below the test's folder: "prev" (the released version
// the service lists), the current versions named by the runs, "patches",
// "upload", and "outside", which no run is given and which holds one file.
const std::string kOutsideFile = "outside/victim.bin";
const std::string kOutsideBytes = "outside every folder a program is given\n";

enum class Program { PatchMaker, Uploader };

struct ProgramRun {
    Program program;
    const char* build;    // LAUNCHER_PLATFORM of this run; nullptr: the row's build
    const char* current;  // the current version folder of a patch run
    int exitStatus;
    // Lines that must appear in this order. "{dir}" stands for the test's
    // folder; running numbers are written "#" ("#/2").
    std::vector<std::string> lines;
};

struct Row {
    const char* name;
    std::vector<std::string> builds;
    std::map<std::string, std::string> files;  // below the test's folder: contents
    std::map<std::string, std::string> links;  // below the test's folder: target ("{dir}" as above)
    std::vector<ProgramRun> runs;
    // Everything below "patches" afterwards: "name" or "name -> target".
    std::set<std::string> patchFolder;
    // The record the uploaded "standalone.metadata" holds for the row's
    // link, for an upload.
    nlohmann::json uploadedRecord;
};

const std::vector<Row> kRows = {
    {"a changed file and a new link named as its patch",
     {"W", "M"},
     {{"prev/x.bin", "previous x"}, {"cur/x.bin", "current x, changed"}},
     {{"cur/x.bin_patch", "{dir}/outside/victim.bin"}},
     {{Program::PatchMaker, nullptr, "cur", kova_test::exitStatusOf(-108),
       {"The number of files need to compare: 2",
        "[ERROR] Two entries would be written to one name in the patch folder, {dir}/patches/x.bin_patch: "
        "the patch of {dir}/cur/x.bin and the copy of {dir}/cur/x.bin_patch. Nothing was written.",
        "Process Done..."}}},
     {},
     {}},
    {"a second run where the first copied a link to a folder outside",
     {"M", "W"},
     {{"prev/d/t0.txt", "previous t0"},
      {"cur2/d/t0.txt", "current t0, changed"},
      {"cur2/d/new.txt", "new in the second run"}},
     {{"cur1/d", "{dir}/outside"}},
     {{Program::PatchMaker, "M", "cur1", 0, {"(added) {dir}/cur1/d #/1", "Process Done..."}},
      {Program::PatchMaker, nullptr, "cur2", 0, {"Process Done..."}}},
     {"d/new.txt", "d/t0.txt_patch"},
     {}},
    {"a link to a file that replaced a previous folder",
     {"M"},
     {{"prev/d/x.txt", "x"}, {"cur/a.txt", "a"}},
     {{"cur/d", "a.txt"}},
     {{Program::PatchMaker, nullptr, "cur", 0,
       {" d checking..", "(added) {dir}/cur/d #/2", "#/2 (added) d", "Process Done..."}}},
     {"a.txt", "d -> a.txt"},
     {}},
    {"an upload folder holding a link to itself",
     {"M"},
     {{"upload/game.bin", "game"}},
     {{"upload/loop", "loop"}},
     {{Program::Uploader, nullptr, nullptr, 0,
       {"creating metadata : standalone.metadata", "[Server] upload process done.", "Process Done..."}}},
     {},
     {{"fullpath", "loop"}, {"size", 4}, {"status", "symfile"}, {"symlink", "loop"}}},
};

std::string expand(const std::string& text, const fs::path& dir)
{
    return std::regex_replace(text, std::regex(R"(\{dir\})"), dir.string());
}

// The lines with their running numbers ("3/10") written "#/10".
std::vector<std::string> numbersHidden(const std::vector<std::string>& lines)
{
    static const std::regex number(R"((^| )\d+/(\d+)( |$))");
    std::vector<std::string> hidden;
    for (const std::string& line : lines)
        hidden.push_back(std::regex_replace(line, number, "$1#/$2$3"));
    return hidden;
}

class PatchOutput : public UploaderTest {
protected:
    void SetUp() override
    {
        UploaderTest::SetUp();
        // One copy of sbflPtc for every run: a copy made again over one
        // that has just run can still be busy.
        patchMaker_ = patchMakerFor(dir_ / "prev", dir_ / "cur", dir_ / "patches").program;
        fs::create_directories(dir_ / "prev");
        startService({{"applications",
                       {{"mygame",
                         {{"versions", {{{"version", "1.0"}, {"release", 1}}}},
                          {"builds", {{"1.0", {{"folder", (dir_ / "prev").string()}}}}}}},
                        {"newgame", {{"versions", nlohmann::json::array()}}}}},
                      {"processing", {{"percents", {100}}, {"message", "Merging"}}}});
    }

    // Empties the folders a row uses and plants the outside file.
    void clearFolders()
    {
        for (const char* folder : {"prev", "cur", "cur1", "cur2", "patches", "upload", "outside"}) {
            fs::remove_all(dir_ / folder);
            fs::create_directories(dir_ / folder);
        }
        writeFile(dir_ / kOutsideFile, kOutsideBytes);
    }

    // Makes the folders as the row says.
    void arrange(const Row& row)
    {
        clearFolders();
        for (const auto& [path, data] : row.files)
            writeFile(dir_ / path, data);
        for (const auto& [path, target] : row.links) {
            fs::create_directories((dir_ / path).parent_path());
            fs::create_symlink(expand(target, dir_), dir_ / path);
        }
    }

    kova_test::ProgramResult start(const ProgramRun& run, const std::string& build)
    {
        kova_test::ProgramSpec spec =
            run.program == Program::PatchMaker
                ? programFor({"-runbatch", "-appid=mygame", "-v=1.0", "-prePath=" + (dir_ / "prev").string(),
                              "-nextPath=" + (dir_ / run.current).string(),
                              "-patchPath=" + (dir_ / "patches").string()})
                : programFor({"-appid=newgame", "-v=1.0", "--release", "-runbatch", "-p=" + build,
                              "--filepath=" + (dir_ / "upload").string()});
        if (run.program == Program::PatchMaker)
            spec.program = patchMaker_;
        spec.env["LAUNCHER_PLATFORM"] = build;
        return kova_test::runProgram(spec);
    }

    // The record of `fullpath` in the "standalone.metadata" of the last
    // upload the service received.
    nlohmann::json uploadedRecord(const std::string& fullpath) const
    {
        const std::vector<nlohmann::json> sent = posts();
        if (sent.empty())
            return nullptr;
        for (const auto& part : sent.back().at("form")) {
            if (part.at("name") != "metadata")
                continue;
            for (const auto& [name, text] : zipFiles(fs::path(service_->storageDir()) / part.at("stored").get<std::string>())) {
                if (name != "standalone.metadata")
                    continue;
                const nlohmann::json document = nlohmann::json::parse(text);
                for (const auto& record : document.at("files")) {
                    if (record.at("fullpath") == fullpath)
                        return record;
                }
            }
        }
        return nullptr;
    }

    std::string patchMaker_;
};

}  // namespace

TEST_F(PatchOutput, EveryRowKeepsTheOutsideFileAndEndsAsSound)
{
    for (const Row& row : kRows) {
        for (const std::string& build : row.builds) {
            SCOPED_TRACE(std::string(row.name) + ", build " + build);
            arrange(row);
            for (const ProgramRun& run : row.runs) {
                const std::string runBuild = run.build != nullptr ? run.build : build;
                SCOPED_TRACE(run.current != nullptr ? std::string("run over ") + run.current : "upload");
                const kova_test::ProgramResult result = start(run, runBuild);
                EXPECT_EQ(result.exitCode, run.exitStatus) << result.out << result.err;
                std::vector<std::string> expected;
                for (const std::string& line : run.lines)
                    expected.push_back(expand(line, dir_));
                EXPECT_TRUE(inOrder(numbersHidden(unstampedLines(result.out)), expected)) << result.out;
            }
            EXPECT_EQ(readAll(dir_ / kOutsideFile), kOutsideBytes);
            EXPECT_EQ(kova_test::filesBelow(dir_ / "outside"), std::set<std::string>{"victim.bin"});
            EXPECT_EQ(kova_test::entriesBelow(dir_ / "patches"), row.patchFolder);
            if (!row.uploadedRecord.is_null()) {
                EXPECT_EQ(uploadedRecord(row.uploadedRecord.at("fullpath")), row.uploadedRecord);
            }
        }
    }
}

// Each patch of an ordinary run, byte for byte as /usr/bin/bsdiff (Debian's
// bsdiff package) makes it from the same previous and current file. (That
// program cannot read an empty file, so none is among them.)
TEST_F(PatchOutput, ThePatchesOfAnOrdinaryRunAreTheBytesDebiansBsdiffMakes)
{
    const fs::path reference = "/usr/bin/bsdiff";
    ASSERT_TRUE(fs::exists(reference)) << "install the Debian package bsdiff (scripts/install-deps.sh)";
    std::string bigNew = noise(2 * 1024 * 1024 + 77, 5);
    const std::string bigOld = bigNew;
    bigNew.replace(100000, 4096, noise(4096, 6));
    bigNew.insert(900000, noise(30000, 7));
    const std::map<std::string, std::pair<std::string, std::string>> changed = {
        {"Data/big.pak", {bigOld, bigNew}},
        {"game.exe", {noise(300000, 1), noise(300000, 1).substr(1000) + "tail"}},
        {"config.txt", {"volume=3\nlanguage=en\n", "volume=7\nlanguage=ko\nfullscreen=1\n"}},
        {"tiny.dat", {"a", "ab"}},
    };
    clearFolders();
    for (const auto& [name, pair] : changed) {
        writeFile(dir_ / "prev" / name, pair.first);
        writeFile(dir_ / "cur" / name, pair.second);
    }
    writeFile(dir_ / "prev/same.bin", "same");
    writeFile(dir_ / "cur/same.bin", "same");

    const ProgramRun run{Program::PatchMaker, "W", "cur", 0, {}};
    const kova_test::ProgramResult result = start(run, "W");
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

    std::set<std::string> patches;
    for (const auto& [name, pair] : changed)
        patches.insert(name + "_patch");
    ASSERT_EQ(kova_test::filesBelow(dir_ / "patches"), patches);
    for (const auto& [name, pair] : changed) {
        SCOPED_TRACE(name);
        const fs::path expected = dir_ / "reference.patch";
        kova_test::ProgramSpec bsdiff;
        bsdiff.program = reference.string();
        bsdiff.args = {(dir_ / "prev" / name).string(), (dir_ / "cur" / name).string(), expected.string()};
        const kova_test::ProgramResult made = kova_test::runProgram(bsdiff);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const std::string bytes = readAll(dir_ / "patches" / (name + "_patch"));
        EXPECT_EQ(bytes.rfind("BSDIFF40", 0), 0u);
        EXPECT_TRUE(bytes == readAll(expected)) << "the patch differs from bsdiff's";
    }
}
