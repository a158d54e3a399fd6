// A private desktop user for tests of the platform facade: HOME, the XDG
// folders and the current folder point into a fresh temporary folder while
// the fixture lives, and everything is put back afterwards. Also finds
// programs; runForked comes with it (support/forked_child.h).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/forked_child.h"
#include "support/standin_process.h"

namespace kova_test {

class DesktopHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = makeTempDir("facade");
        home_ = root_ / "home";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(root_ / "runtime");
        std::filesystem::create_directories(root_ / "work");
        set("HOME", home_.string());
        set("XDG_CONFIG_HOME", (home_ / ".config").string());
        set("XDG_DATA_HOME", (home_ / ".local/share").string());
        set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
        oldFolder_ = std::filesystem::current_path();
        std::filesystem::current_path(root_ / "work");
    }

    void TearDown() override
    {
        std::filesystem::current_path(oldFolder_);
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Sets (or, with nullopt, unsets) a variable until the test ends.
    void set(const std::string& name, std::optional<std::string> value)
    {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path work() const { return root_ / "work"; }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
    std::filesystem::path oldFolder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// True when `program` is an executable file in a folder of PATH.
inline bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : "";
    std::size_t start = 0;
    while (start < folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace kova_test
