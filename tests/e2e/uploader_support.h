// Shared set-up of the sbflupl end-to-end tests: a private copy of the
// program with bz.exe beside it (so its work folders and its archiver are
// its own), private home and data folders, the stand-in service, and
// readers for what the service received.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace uploader_test {

namespace fs = std::filesystem;

using kova_test::exitStatusOf;
using kova_test::inOrder;
using kova_test::noise;
using kova_test::readAll;
using kova_test::unstampedLines;
using kova_test::upper;
using kova_test::writeFile;

// The files of a zip archive (directory entries left out) with their
// contents; fails the test when the archive cannot be read.
inline std::map<std::string, std::string> zipFiles(const fs::path& archive)
{
    std::map<std::string, std::string> files;
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!zip) {
        ADD_FAILURE() << "not a readable zip archive: " << archive << " (libzip error " << error << ")";
        return files;
    }
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
        if (!name.empty() && name.back() == '/')
            continue;
        zip_stat_t stat;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string data(static_cast<std::size_t>(stat.size), '\0');
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        const zip_int64_t read = file ? zip_fread(file, data.data(), data.size()) : -1;
        if (file)
            zip_fclose(file);
        EXPECT_EQ(read, static_cast<zip_int64_t>(data.size())) << name;
        files[name] = data;
    }
    zip_close(zip);
    return files;
}

// The files below `folder` (relative, "/"-separated) with their contents.
inline std::map<std::string, std::string> folderFiles(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).generic_string()] = readAll(entry.path());
    }
    return files;
}

// A metadata file's records by "fullpath": {size, hash}.
inline std::map<std::string, std::pair<long long, std::string>> metadataRecords(const std::string& text)
{
    std::map<std::string, std::pair<long long, std::string>> records;
    const nlohmann::json document = nlohmann::json::parse(text);
    EXPECT_TRUE(document.at("timestamp").is_number_integer());
    for (const auto& record : document.at("files")) {
        EXPECT_EQ(record.at("status"), "regular");
        records[record.at("fullpath").get<std::string>()] = {record.at("size").get<long long>(),
                                                             record.at("hash").get<std::string>()};
    }
    return records;
}

// What a metadata file must say about `files`: each one's size and
// upper-case SHA-1.
inline std::map<std::string, std::pair<long long, std::string>> expectedRecords(
    const std::map<std::string, std::string>& files)
{
    std::map<std::string, std::pair<long long, std::string>> records;
    for (const auto& [name, data] : files)
        records[name] = {static_cast<long long>(data.size()), kova_test::sha1Hex(data, true)};
    return records;
}

inline bool has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class UploaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kova_test::makeTempDir("sbflupl");
        for (const char* name : {"bin", "home", "data"})
            fs::create_directories(dir_ / name);
        bin_ = dir_ / "bin";
        program_ = kova_test::copyProgram(kova_test::buildDir() + "/apps/uploader_cli/sbflupl", bin_.string());
        kova_test::copyProgram(kova_test::buildDir() + "/tools/bz/bz.exe", bin_.string());
    }

    void TearDown() override
    {
        service_.reset();
        fs::remove_all(dir_);
    }

    void startService(const nlohmann::json& scenario)
    {
        service_ = std::make_unique<kova_test::StandinProcess>(scenario.dump());
    }

    kova_test::ProgramSpec programFor(std::vector<std::string> args) const
    {
        kova_test::ProgramSpec program = kova_test::privateRun(program_, dir_.string(), std::move(args));
        if (service_)
            service_->applyTo(program);
        program.timeout = std::chrono::seconds(90);
        return program;
    }

    kova_test::ProgramResult run(std::vector<std::string> args, const std::string& input = "")
    {
        return kova_test::runProgram(programFor(std::move(args)), input);
    }

    // The stand-in with "mygame" 1.0 released, its file list computed from
    // `previous`, and processing that ends at once.
    void startServiceReleasing(const fs::path& previous)
    {
        startService({{"applications",
                       {{"mygame",
                         {{"versions", {{{"version", "1.0"}, {"release", 1}}}},
                          {"builds", {{"1.0", {{"folder", previous.string()}}}}}}}}},
                      {"processing", {{"percents", {100}}, {"message", "Merging"}}}});
    }

    // A run of sbflPtc (its own copy, so its work folders stay apart from
    // sbflupl's) that writes the patch folder `patches` of `current` against
    // the released `previous`, as a real release makes it.
    kova_test::ProgramSpec patchMakerFor(const fs::path& previous, const fs::path& current,
                                         const fs::path& patches) const
    {
        fs::create_directories(dir_ / "ptc");
        kova_test::ProgramSpec patchMaker = programFor({"-runbatch", "-appid=mygame", "-v=1.0",
                                                        "-prePath=" + previous.string(),
                                                        "-nextPath=" + current.string(),
                                                        "-patchPath=" + patches.string()});
        patchMaker.program =
            kova_test::copyProgram(kova_test::buildDir() + "/apps/patchmaker_cli/sbflPtc", (dir_ / "ptc").string());
        return patchMaker;
    }

    // The work folders beside the program copy.
    fs::path uploadFolder() const { return bin_ / "toUploadFiles"; }
    fs::path patchFolder() const { return bin_ / "toUploadPatchFiles"; }
    fs::path metadataFolder() const { return bin_ / "metadatas"; }
    fs::path archiveFolder() const { return bin_ / "temp"; }
    fs::path installerFolder() const { return bin_ / "toUploadInstaller"; }

    std::vector<nlohmann::json> records() const { return service_->records(); }

    std::vector<nlohmann::json> posts() const
    {
        std::vector<nlohmann::json> found;
        for (const auto& record : records()) {
            if (record.at("method") == "POST")
                found.push_back(record);
        }
        return found;
    }

    // The bytes the service kept for a recorded file part.
    std::string stored(const nlohmann::json& part) const
    {
        return readAll(fs::path(service_->storageDir()) / part.at("stored").get<std::string>());
    }

    // Checks a recorded form: the part names in order, each file part's
    // name, and every "XHash" field equal to the SHA-1 of the bytes the
    // service received for "X". Returns the file parts by name.
    std::map<std::string, nlohmann::json> checkForm(const nlohmann::json& post,
                                                    const std::vector<std::string>& names,
                                                    const std::map<std::string, std::string>& fileNames) const
    {
        std::map<std::string, nlohmann::json> fileParts;
        std::map<std::string, std::string> textParts;
        std::vector<std::string> sent;
        for (const auto& part : post.at("form")) {
            sent.push_back(part.at("name"));
            if (part.contains("filename"))
                fileParts[part.at("name")] = part;
            else
                textParts[part.at("name")] = part.at("value");
        }
        EXPECT_EQ(sent, names);
        for (const auto& [name, fileName] : fileNames) {
            SCOPED_TRACE(name);
            if (!fileParts.count(name)) {
                ADD_FAILURE() << "no file part";
                continue;
            }
            const nlohmann::json& part = fileParts.at(name);
            EXPECT_EQ(part.at("filename"), fileName);
            const std::string bytes = stored(part);
            EXPECT_EQ(part.at("size").get<std::size_t>(), bytes.size());
            EXPECT_EQ(textParts[name + "Hash"], kova_test::sha1Hex(bytes, true));
            EXPECT_EQ(upper(part.at("sha1")), kova_test::sha1Hex(bytes, true));
        }
        return fileParts;
    }

    fs::path dir_, bin_;
    std::string program_;
    std::unique_ptr<kova_test::StandinProcess> service_;
};

}  // namespace uploader_test
