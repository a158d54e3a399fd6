// The upload service's tests write the daily log file of their failure
// paths into a private folder, never into the user's own data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/standin_process.h"

namespace {

class PrivateUploadDataFolder : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = kova_test::makeTempDir("uploaddata");
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::string dir_;
};

const auto* const kPrivateUploadDataFolder =
    ::testing::AddGlobalTestEnvironment(new PrivateUploadDataFolder);

}  // namespace
