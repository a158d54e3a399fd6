// The record of requests: one JSON object a line, appended and flushed per
// request, so a test may read the file while the service runs. A reader that
// meets a last line without its "\n" is looking at a line still being written.
//
// Thread-safe: lines from concurrent requests never interleave.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace KOVA::Standin {

class RequestRecord {
public:
    // Opens the file for appending, creating it; a link at its name is
    // refused. Throws std::runtime_error.
    explicit RequestRecord(const std::filesystem::path& file);
    ~RequestRecord();
    RequestRecord(const RequestRecord&) = delete;
    RequestRecord& operator=(const RequestRecord&) = delete;

    // Returns false when the line could not be written.
    bool append(const nlohmann::json& line);

private:
    std::mutex mutex_;
    std::FILE* file_;
};

}  // namespace KOVA::Standin
