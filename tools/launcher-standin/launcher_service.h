// The launcher REST and upload services as the clients see them: which
// answer each request gets, from the scenario and from what was uploaded.
//
// REST (GET), with {x} a percent-decoded path segment:
//   /launcher/info/{app}/{lang}                              {"commandline"}
//   /apps/{app}/versions/platform/{letter}/available/ip/{ip} [{"version","release"}...]
//   /apps/{app}/versions/{version}/{letter}/progress         {"code","message"}; code 404 = post-processing
//   /uploads/{app}/versions/{version}/{letter}/progress      {"taskId","status","step","percent","message","updatedAt"}
//   /versions/{version}/platform/{letter}/ip/{ip}            {"files":[{"path","fileHash","fileSize","downloadUrl"}...]}
//   /apps/{app}/versions/{version}/platform/{letter}/ip/{ip} likewise, for one application
// Upload (POST multipart/form-data), each optionally under "/lumendale":
//   /apps/v2/{app}/versions/{version}/{platform}/upload      application upload; starts a processing task
//   /versions/{version}/upload                               launcher upload
//   /installer/upload                                        installer upload
// A failure answer carries {"error":{"reason","code"}}.
//
// Thread-safe: requests are answered on the HTTP server's worker threads; the
// processing tasks are guarded by one mutex.
#pragma once

#include "scenario.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KOVA::Standin {

class ReceivedForm;

struct ServiceRequest {
    std::string method;
    std::string host;                   // Host header as sent, e.g. "dev-api.launcher.localhost:8443"
    std::string rawPath;                // as sent, before "?"
    bool pathDecoded = false;           // false: a "%" escape in the path is malformed
    std::vector<std::string> segments;  // decoded segments after the leading "/"
};

struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// Compact JSON text; bytes that are not UTF-8 (from a decoded path) are
// replaced rather than refused.
std::string jsonText(const nlohmann::json& value);

// {"error":{"reason":reason,"code":code}} with the given HTTP status.
Answer errorAnswer(int status, int code, const std::string& reason);

class LauncherService {
public:
    LauncherService(Scenario scenario, std::filesystem::path storageDir);

    const Scenario& scenario() const { return scenario_; }
    const std::filesystem::path& storageDir() const { return storageDir_; }

    // Folder where file parts are written while they arrive.
    std::filesystem::path incomingDir() const;

    Answer answerGet(const ServiceRequest& request);

    // form is null when the body was not multipart/form-data; formError holds
    // why a multipart body could not be read (empty when it could). File
    // parts of an accepted upload are moved into the storage folder; their
    // "stored" member says where.
    Answer answerPost(const ServiceRequest& request, ReceivedForm* form,
                      const std::string& formError);

private:
    struct VersionState {
        bool postProcessing = false;
        bool hasTask = false;
        std::string taskId;
        std::vector<int> percents;
        size_t next = 0;
        std::string message;
    };

    VersionState& stateOf(const std::string& app, const std::string& version);  // lock held
    Answer fileList(const FileListSource& source, const std::string& host,
                    const std::string& app, const std::string& version) const;
    // app and version are set for an application upload, which starts a
    // processing task; null for launcher and installer uploads.
    Answer acceptUpload(const ServiceRequest& request, const std::string* app,
                        const std::string* version, ReceivedForm& form);

    const Scenario scenario_;
    const std::filesystem::path storageDir_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, VersionState> states_;
    unsigned long long taskCounter_ = 0;
};

}  // namespace KOVA::Standin
