// The patch service's tests write the daily log file of their failure paths
// into a private folder, never into the user's own data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/standin_process.h"

namespace {

class PrivateDataFolder : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = kova_test::makeTempDir("patchdata");
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

private:
    std::string dir_;
};

const auto* const kPrivateDataFolder =
    ::testing::AddGlobalTestEnvironment(new PrivateDataFolder);

}  // namespace
