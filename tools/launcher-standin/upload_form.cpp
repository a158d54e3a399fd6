#include "upload_form.h"

#include "answer_crypto.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace KOVA::Standin {

namespace {

// Incoming file names only need to be unique within this process: the
// incoming folder belongs to one service.
std::atomic<unsigned long long> incomingCounter{0};

}  // namespace

ReceivedForm::ReceivedForm(std::filesystem::path incomingDir)
    : incomingDir_(std::move(incomingDir))
{
}

ReceivedForm::~ReceivedForm()
{
    if (file_ != nullptr)
        std::fclose(file_);
    for (const FormPart& part : parts_) {
        if (!part.incomingFile.empty()) {
            std::error_code ec;
            std::filesystem::remove(part.incomingFile, ec);
        }
    }
}

bool ReceivedForm::closeCurrentFile()
{
    if (file_ == nullptr)
        return true;
    FormPart& part = parts_.back();
    const bool ok = std::fflush(file_) == 0 && std::fclose(file_) == 0;
    file_ = nullptr;
    part.sha1 = sha1_->finishHex();
    sha1_.reset();
    if (!ok && error_.empty())
        error_ = "cannot write the received file " + part.incomingFile.string() + ": " +
                 std::strerror(errno);
    return ok;
}

bool ReceivedForm::beginPart(const std::string& name, const std::string& filename,
                             const std::string& contentType)
{
    if (!closeCurrentFile())
        return false;
    FormPart part;
    part.name = name;
    part.filename = filename;
    part.contentType = contentType;
    part.isFile = !filename.empty();
    if (part.isFile) {
        std::error_code ec;
        std::filesystem::create_directories(incomingDir_, ec);
        part.incomingFile = incomingDir_ / (std::to_string(::getpid()) + "-" +
                                            std::to_string(++incomingCounter));
        file_ = std::fopen(part.incomingFile.c_str(), "wb");
        if (file_ == nullptr) {
            error_ = "cannot create " + part.incomingFile.string() + ": " + std::strerror(errno);
            part.incomingFile.clear();
            parts_.push_back(std::move(part));
            return false;
        }
        sha1_ = std::make_unique<Sha1>();
    }
    parts_.push_back(std::move(part));
    return true;
}

bool ReceivedForm::addData(const char* data, size_t size)
{
    if (parts_.empty())
        return false;
    FormPart& part = parts_.back();
    if (!part.isFile) {
        part.value.append(data, size);
        return true;
    }
    if (file_ == nullptr)
        return false;
    if (std::fwrite(data, 1, size, file_) != size) {
        error_ = "cannot write the received file " + part.incomingFile.string() + ": " +
                 std::strerror(errno);
        return false;
    }
    sha1_->update(data, size);
    part.size += size;
    return true;
}

bool ReceivedForm::finish() { return closeCurrentFile() && error_.empty(); }

void ReceivedForm::keepFile(FormPart& part, const std::filesystem::path& target,
                            const std::string& storedName)
{
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::rename(part.incomingFile, target);
    part.incomingFile.clear();
    part.stored = storedName;
}

}  // namespace KOVA::Standin
