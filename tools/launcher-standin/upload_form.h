// Reception of a multipart/form-data body, part by part, as it streams in.
//
// Text parts are kept in memory. File parts (parts that carry a file name)
// go straight to a private file in the incoming folder (a new file under a
// random name, created exclusively) while their size and SHA-1 are counted,
// so an archive of any size never sits in memory. A part
// keeps its place in the form: the record shows the fields in the order sent.
//
// Ownership: the ReceivedForm owns its incoming files and removes those not
// taken over by keepFile() when it is destroyed, so a refused upload leaves
// nothing behind. One ReceivedForm serves one request on one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace KOVA::Standin {

class Sha1;

struct FormPart {
    std::string name;
    std::string filename;     // as sent; empty for a text part
    std::string contentType;  // as sent; may be empty
    bool isFile = false;
    std::string value;        // text part: its text
    std::uint64_t size = 0;   // file part: bytes received
    std::string sha1;         // file part: lower-case hex digest
    std::filesystem::path incomingFile;  // file part, until kept
    std::string stored;       // file part, once kept: path inside the storage folder
};

class ReceivedForm {
public:
    // incomingDir is created when the first file part arrives.
    explicit ReceivedForm(std::filesystem::path incomingDir);
    ~ReceivedForm();
    ReceivedForm(const ReceivedForm&) = delete;
    ReceivedForm& operator=(const ReceivedForm&) = delete;

    // Feeding, in the order the parser reports. Each returns false (and sets
    // error()) when a file part cannot be written; the reception should stop.
    bool beginPart(const std::string& name, const std::string& filename,
                   const std::string& contentType);
    bool addData(const char* data, size_t size);
    bool finish();

    std::vector<FormPart>& parts() { return parts_; }
    const std::vector<FormPart>& parts() const { return parts_; }
    const std::string& error() const { return error_; }

    // Moves a file part's incoming file to target (replacing what is there),
    // creating target's folder. Throws std::filesystem::filesystem_error.
    void keepFile(FormPart& part, const std::filesystem::path& target,
                  const std::string& storedName);

private:
    bool closeCurrentFile();

    std::filesystem::path incomingDir_;
    std::vector<FormPart> parts_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<Sha1> sha1_;
    std::string error_;
};

}  // namespace KOVA::Standin
