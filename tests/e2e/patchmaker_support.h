// Shared set-up of the sbflPtc end-to-end tests: a private copy of the
// program, private home and data folders, the three patch folders, a folder
// the stand-in service lists as the previous version, and the service.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace patchmaker_test {

namespace fs = std::filesystem;

using kova_test::filesBelow;
using kova_test::inOrder;
using kova_test::readAll;
using kova_test::unstampedLines;
using kova_test::writeFile;

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class PatchMakerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kova_test::makeTempDir("sbflptc");
        for (const char* name : {"bin", "home", "data", "prev", "cur", "out", "listed"})
            fs::create_directories(dir_ / name);
        prev_ = dir_ / "prev";
        cur_ = dir_ / "cur";
        out_ = dir_ / "out";
        listed_ = dir_ / "listed";
        program_ = kova_test::copyProgram(
            kova_test::buildDir() + "/apps/patchmaker_cli/sbflPtc", (dir_ / "bin").string());
    }

    void TearDown() override
    {
        service_.reset();
        fs::remove_all(dir_);
    }

    // The scenario in which application "mygame" lists the folder `listing`
    // as its version "1.0".
    static nlohmann::json gameScenario(const fs::path& listing)
    {
        return {{"applications",
                 {{"mygame", {{"builds", {{"1.0", {{"folder", listing.string()}}}}}}}}}};
    }

    void startService(const nlohmann::json& scenario)
    {
        service_ = std::make_unique<kova_test::StandinProcess>(scenario.dump());
    }

    std::vector<std::string> folderArgs() const
    {
        return {"-prePath=" + prev_.string(), "-nextPath=" + cur_.string(),
                "-patchPath=" + out_.string()};
    }

    kova_test::ProgramSpec programFor(std::vector<std::string> args) const
    {
        kova_test::ProgramSpec program = kova_test::privateRun(program_, dir_.string(), std::move(args));
        if (service_)
            service_->applyTo(program);
        program.timeout = std::chrono::seconds(60);
        return program;
    }

    // Runs the program with the folder switches and `args`.
    kova_test::ProgramResult run(std::vector<std::string> args, const std::string& input = "")
    {
        std::vector<std::string> all = folderArgs();
        all.insert(all.end(), args.begin(), args.end());
        return kova_test::runProgram(programFor(all), input);
    }

    // Paths of the GET requests the service received.
    std::vector<std::string> requestedPaths() const
    {
        std::vector<std::string> paths;
        for (const nlohmann::json& record : service_->records())
            paths.push_back(record.value("path", ""));
        return paths;
    }

    fs::path dir_, prev_, cur_, out_, listed_;
    std::string program_;
    std::unique_ptr<kova_test::StandinProcess> service_;
};

}  // namespace patchmaker_test
