// Helpers shared by the upload service's tests, beside the project-wide ones
// of support/test_util.h: a private folder that goes with its object.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "support/standin_process.h"
#include "support/test_util.h"

namespace upload_test {

// A private folder under $TMPDIR, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& tag) : path_(kova_test::makeTempDir(tag)) {}
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace upload_test
