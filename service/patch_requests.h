// File-list requests of the patch service.
//
// Before it makes patches, the patch tool checks the previous version's
// files against the list the launcher server keeps for that version:
//   LauncherFileInfo   GET /versions/{version}/platform/{letter}/ip/{ip}
//                      (the application id "KGP": no application named)
//   LauncherGameInfo   GET /apps/{appId}/versions/{version}/platform/{letter}/ip/{ip}
// {letter} is the running machine's platform letter and {ip} the local IPv4
// address as an unsigned decimal number (cached per request type).
//
// Answer: a JSON object whose "files" array lists one object per file:
//   "path"         text, relative to the version folder     required
//   "fileHash"     text, the file's SHA-1                   required
//   "fileSize"     integer from 0 to 4294967295             required
//   "downloadUrl"  text                                     required by
//                  LauncherFileInfoResponse; LauncherGameInfoResponse reads
//                  an absent one as ""
// Other members are ignored, and so are elements that are not objects.
//
// Failure, as the caller sees it:
//   - transfer failure, a body that is not JSON, a 400 answer without an
//     error code: raised out of ProtocolServiceCore::request;
//   - a status other than 200: success false, the status as result code,
//     an empty list, and a line in the daily log;
//   - 200 without "files": success and an empty list, nothing logged;
//     "files" empty (or not an array): success, an empty list and one
//     "... vectorFiles size 0" line in the daily log;
//   - an entry without a required member: success false, result code
//     kMissingMemberCode, the list holds the entries before it;
//   - "path", "fileHash" or "downloadUrl" not text: std::invalid_argument
//     naming the member, raised out of the response's constructor; likewise
//     a "fileSize" above 4294967295: std::range_error "the value is over
//     unsigned int max". The list's "fileSize" is informational (nothing
//     compares it with a file), so a size of another kind reads as 0.
//
// Thread: built, sent and read on the patch tool's job worker.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "net/http_types.h"
#include "net/launcher_response.h"
#include "net/protocol_request.h"

namespace KOVA::Protocol {

// One file of a version's file list.
struct FileInfoRecord {
    std::string downloadUrl;
    unsigned int fileSize = 0;
    // The server's SHA-1 of the file, compared byte for byte with the patch
    // service's lower-case digest.
    std::string fileHash;
    // Relative to the version folder; untrusted until the caller checks it.
    std::string path;
};

// What the two response classes share: reading the "files" array.
class FileListResponse : public LauncherResponse {
public:
    // Result code of an entry that lacks a required member.
    static constexpr int kMissingMemberCode = -100;
    static constexpr unsigned long long kMaxFileSize = 4294967295ULL;

    ~FileListResponse() override;

    // A copy of the records, in the order of the "files" array.
    std::vector<FileInfoRecord> getFileList() const;
    // The records themselves, in that order, moved out: afterwards the
    // response holds none. For a reader of a long list that needs no copy.
    std::vector<FileInfoRecord> takeFileList();

    // The unsigned 32-bit value a JSON integer holds, 0 for any other kind (a
    // double, text, a Boolean, nothing). Throws std::range_error "the value
    // is over unsigned int max" for every integer outside 0 to kMaxFileSize:
    // negative ones, ones above 32 bits, and those above the signed 64-bit
    // range (which the container holds as negative). Integer literals beyond
    // 64 bits reach here as doubles and read as 0.
    static unsigned int anyToUnsigned(const std::any& value);

    // The elements of the array `value` holds; empty when it is null or holds
    // anything else. Never raises.
    static void anyToArray(const std::any* value, std::vector<std::any>& out);

protected:
    // Reads the answer (see the file comment). `className` and `listName`
    // name the class and its list in the daily log lines.
    FileListResponse(std::shared_ptr<Core::IHTTPResponse> response, const std::string& className,
                     const std::string& listName, bool downloadUrlRequired);

private:
    void readFileList(const std::string& listName, bool downloadUrlRequired);

    std::vector<FileInfoRecord> fileList_;
};

class LauncherFileInfoResponse : public FileListResponse {
public:
    explicit LauncherFileInfoResponse(std::shared_ptr<Core::IHTTPResponse> response);
    ~LauncherFileInfoResponse() override;
};

class LauncherGameInfoResponse : public FileListResponse {
public:
    explicit LauncherGameInfoResponse(std::shared_ptr<Core::IHTTPResponse> response);
    ~LauncherGameInfoResponse() override;
};

// The file list of a version, without naming an application.
class LauncherFileInfo : public Launcher<LauncherFileInfoResponse> {
public:
    LauncherFileInfo() = default;
    ~LauncherFileInfo() override;

    // params[0]: the version. Throws std::out_of_range "invalid vector
    // subscript" when params is empty.
    void setParams(const std::vector<std::string>& params) override;
    std::string getPath() const override;

private:
    std::string version_;
};

// The file list of a version of one application.
class LauncherGameInfo : public Launcher<LauncherGameInfoResponse> {
public:
    LauncherGameInfo() = default;
    ~LauncherGameInfo() override;

    // params[0]: the application id, params[1]: the version. Throws
    // std::out_of_range "invalid vector subscript" with fewer than two (a
    // single one is kept as the application id).
    void setParams(const std::vector<std::string>& params) override;
    std::string getPath() const override;

private:
    std::string appId_;
    std::string version_;
};

}  // namespace KOVA::Protocol
