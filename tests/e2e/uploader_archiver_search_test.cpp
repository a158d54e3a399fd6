// sbflupl as the macOS build packs with the system's zip, found through
// PATH, and zip works in the folder it packs. An empty PATH entry (the
// current folder) or a relative one means the folder sbflupl was started
// in, never the folder being packed: a program named zip that the upload
// folder holds is packed like any file and never runs.
#include <sys/stat.h>

#include "uploader_support.h"

namespace {

using namespace uploader_test;

struct SearchCase {
    const char* name;
    const char* path;  // sbflupl's PATH
};

void PrintTo(const SearchCase& c, std::ostream* out)
{
    *out << c.name;
}

class UploaderArchiverSearch : public UploaderTest, public ::testing::WithParamInterface<SearchCase> {};

// A zip that leaves a mark when it runs, and packs nothing.
void plantZip(const fs::path& at, const fs::path& mark)
{
    writeFile(at, "#!/bin/sh\necho ran >> '" + mark.string() + "'\nexit 1\n");
    fs::permissions(at, fs::perms::owner_all);
}

}  // namespace

TEST_P(UploaderArchiverSearch, AZipInTheFolderBeingPackedNeverRuns)
{
    const SearchCase& c = GetParam();
    const fs::path mark = dir_ / "planted zip ran";
    writeFile(uploadFolder() / "game.bin", noise(20000, 1));
    plantZip(uploadFolder() / "zip", mark);
    plantZip(uploadFolder() / "bin" / "zip", mark);
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "0.9"}, {"release", 0}}}}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Processing"}}}});

    kova_test::ProgramSpec spec = programFor({"-appid=mygame", "-v=1.0", "--release", "-runbatch", "-p=M"});
    spec.env["LAUNCHER_PLATFORM"] = "M";
    spec.env["PATH"] = c.path;
    const kova_test::ProgramResult result = kova_test::runProgram(spec);

    EXPECT_FALSE(fs::exists(mark)) << "the zip of the folder being packed ran";
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<nlohmann::json> sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    bool archiveSent = false;
    for (const auto& part : sent.front().at("form")) {
        if (part.value("filename", "") != "mygame_1.0.zip")
            continue;
        archiveSent = true;
        // The planted programs are packed as the files they are.
        const std::map<std::string, std::string> packed = zipFiles(fs::path(service_->storageDir()) /
                                                                   part.at("stored").get<std::string>());
        EXPECT_EQ(packed, folderFiles(uploadFolder()));
    }
    EXPECT_TRUE(archiveSent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploaderArchiverSearch,
    ::testing::Values(SearchCase{"EmptyEntryFirst", ":/usr/bin:/bin"},
                      SearchCase{"DotEntryFirst", ".:/usr/bin:/bin"},
                      SearchCase{"RelativeEntryFirst", "bin:/usr/bin:/bin"}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });
