// The four questions the upload service asks the launcher server.
//
//   request                              answer read into
//   LauncherCommandLine                  does the application exist?
//   LauncherGameVersion                  which versions are released?
//   LauncherGameVersionUploadState       is an earlier upload of this version
//                                        still being processed?
//   LauncherGameServerUploadTaskProcess  how far has the server's processing
//                                        task of this upload got?
//
// Each is a GET on the server base URL plus its path (no query, no body, no
// header), sent through a ProtocolServiceCore<T> on the upload tool's job
// worker. Application ids and versions go into the path as one
// percent-encoded segment each.
//
// Responses: built from the answer by the request's setResponse. The
// LauncherResponse part sets the success flag (status 200) and the result
// code (the status); members are read only from a successful answer, each
// with its JSON kind checked: a member that is missing or of another kind
// reads as "" or 0. An unsuccessful answer leaves every member empty and
// writes the class's error line to the daily log file.
//
// Failure: what LauncherResponse raises (a body that is not JSON, a 400
// answer without an error code) passes out of setResponse; an HTTP error
// status is no exception.
//
// Thread: created, sent and read on one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/http_types.h"
#include "net/launcher_response.h"
#include "net/protocol_request.h"

namespace KOVA::Protocol {

class LauncherCommandLineResponse : public LauncherResponse {
public:
    explicit LauncherCommandLineResponse(std::shared_ptr<Core::IHTTPResponse> response);
    ~LauncherCommandLineResponse() override;

    std::string commandLine;
};

class LauncherGameVersionResponse : public LauncherResponse {
public:
    // The code of an answer whose version list cannot be read.
    static constexpr int kUnreadableListCode = -100;

    // Reads the array answer element by element. An element that is not an
    // object, or lacks "version" or "release", ends the reading: success
    // becomes false and the result code kUnreadableListCode, and the versions
    // read before it stay.
    explicit LauncherGameVersionResponse(std::shared_ptr<Core::IHTTPResponse> response);
    ~LauncherGameVersionResponse() override;

    // A copy of the versions whose "release" is the integer 1, in list order.
    std::vector<std::string> getReleasedVersions() const;

    std::vector<std::string> releasedVersions;
};

class LauncherGameVersionUploadStateResponse : public LauncherResponse {
public:
    // The answer's "code" while an earlier upload is still processed.
    static constexpr int kInPostProcessingCode = 404;

    explicit LauncherGameVersionUploadStateResponse(std::shared_ptr<Core::IHTTPResponse> response);
    ~LauncherGameVersionUploadStateResponse() override;

    bool isInPostProcessing() const;

    bool inPostProcessing = false;
    std::string message;
};

class LauncherGameServerUploadTaskProcessResponse : public LauncherResponse {
public:
    explicit LauncherGameServerUploadTaskProcessResponse(std::shared_ptr<Core::IHTTPResponse> response);
    ~LauncherGameServerUploadTaskProcessResponse() override;

    std::string getMessage() const;
    int getPercent() const;
    std::string getStep() const;

    std::string taskId;
    std::string status;
    std::string step;
    int percent = 0;
    std::string message;
    std::string updatedAt;
};

// "/launcher/info/APPID/LANGUAGE-TAG": the language tag is the operating
// system's (makeLanguageTag); the stored language does not reach the path.
class LauncherCommandLine : public Launcher<LauncherCommandLineResponse> {
public:
    LauncherCommandLine() = default;
    ~LauncherCommandLine() override;

    void setResponse(std::shared_ptr<Core::IHTTPResponse> response) override;
    // {application id, language}. Throws std::out_of_range
    // "invalid vector subscript" for fewer than two texts.
    void setParams(const std::vector<std::string>& params) override;
    std::string getPath() const override;

    std::string appId;
    std::string language;
};

// "/apps/APPID/versions/platform/LETTER/available/ip/IP".
class LauncherGameVersion : public Launcher<LauncherGameVersionResponse> {
public:
    LauncherGameVersion() = default;
    ~LauncherGameVersion() override;

    void setResponse(std::shared_ptr<Core::IHTTPResponse> response) override;
    // {application id}. Throws std::out_of_range "invalid vector subscript"
    // for an empty list.
    void setParams(const std::vector<std::string>& params) override;
    std::string getPath() const override;

    std::string appId;
};

// "/apps/APPID/versions/VERSION/LETTER/progress".
class LauncherGameVersionUploadState : public Launcher<LauncherGameVersionUploadStateResponse> {
public:
    LauncherGameVersionUploadState(std::string appId, std::string version);
    ~LauncherGameVersionUploadState() override;

    void setResponse(std::shared_ptr<Core::IHTTPResponse> response) override;
    // Ignored: the constructor holds the parameters.
    void setParams(const std::vector<std::string>& params) override;
    std::string getPath() const override;

    std::string appId;
    std::string version;
};

// "/uploads/APPID/versions/VERSION/LETTER/progress".
class LauncherGameServerUploadTaskProcess : public Launcher<LauncherGameServerUploadTaskProcessResponse> {
public:
    LauncherGameServerUploadTaskProcess(std::string appId, std::string version);
    ~LauncherGameServerUploadTaskProcess() override;

    void setResponse(std::shared_ptr<Core::IHTTPResponse> response) override;
    // Ignored: the constructor holds the parameters.
    void setParams(const std::vector<std::string>& params) override;
    std::string getPath() const override;

    std::string appId;
    std::string version;
};

}  // namespace KOVA::Protocol
