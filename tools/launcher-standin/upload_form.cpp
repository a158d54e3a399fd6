/*
 * Receives a multipart form part by part: beginPart closes any open file part and starts the next,
 * addData appends to the newest part, and finish closes the last. Text parts are kept in memory;
 * file parts stream into a new file under incomingDir_ while a Sha1 and a byte count follow the
 * data. Only the first failure message is kept in error_. Files still named in incomingFile are
 * removed when the form is destroyed, so keepFile moves a file to its place and clears that name.
 */
#include "upload_form.h"

#include "answer_crypto.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KOVA::Standin {

namespace {

// A new incoming file under a random name in `folder`, created exclusively
// (mkostemp), so nothing standing in the folder is ever opened. Its stream
// and name; nullptr with errno set on failure.
std::FILE* createIncomingFile(const std::filesystem::path& folder, std::filesystem::path& name)
{
    // mkostemp replaces the XXXXXX in the string itself, so pattern then holds the created file's
    // name.
    std::string pattern = (folder / "part-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    // On fdopen failure the descriptor is closed and the file unlinked so no empty file is left;
    // errno is restored for the caller's message.
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        errno = error;
        return nullptr;
    }
    name = pattern;
    return file;
}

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
    // No open file means a text part or no part yet, which counts as success.
    if (file_ == nullptr)
        return true;
    FormPart& part = parts_.back();
    // The digest is finished and file_ cleared even on failure, so the file is never closed twice;
    // an earlier error message is not overwritten.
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
    // A part is a file exactly when it has a filename; an empty filename makes it a text value.
    part.isFile = !filename.empty();
    if (part.isFile) {
        std::error_code ec;
        // Errors here are ignored; a missing folder shows up as the create failure below.
        std::filesystem::create_directories(incomingDir_, ec);
        file_ = createIncomingFile(incomingDir_, part.incomingFile);
        if (file_ == nullptr) {
            error_ = "cannot create a file in " + incomingDir_.string() + ": " + std::strerror(errno);
            // The failed part is still listed, with no file name, so the destructor has nothing of
            // it to remove.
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
    // Data arriving before any part began is refused.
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

// True only when the last file closed cleanly and no earlier step failed.
bool ReceivedForm::finish() { return closeCurrentFile() && error_.empty(); }

void ReceivedForm::keepFile(FormPart& part, const std::filesystem::path& target,
                            const std::string& storedName)
{
    // These calls throw on failure; the name is cleared only after the move so the destructor no
    // longer deletes the kept file.
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::rename(part.incomingFile, target);
    part.incomingFile.clear();
    part.stored = storedName;
}

}  // namespace KOVA::Standin
