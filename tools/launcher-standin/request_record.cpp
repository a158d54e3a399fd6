#include "request_record.h"

#include "launcher_service.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace KOVA::Standin {

RequestRecord::RequestRecord(const std::filesystem::path& file)
    : file_(std::fopen(file.c_str(), "ab"))
{
    if (file_ == nullptr)
        throw std::runtime_error("cannot open the record file " + file.string() + ": " +
                                 std::strerror(errno));
}

RequestRecord::~RequestRecord() { std::fclose(file_); }

bool RequestRecord::append(const nlohmann::json& line)
{
    const std::string text = jsonText(line) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    return std::fwrite(text.data(), 1, text.size(), file_) == text.size() &&
           std::fflush(file_) == 0;
}

}  // namespace KOVA::Standin
