// The scenario: what the stand-in service knows and how it misbehaves on
// purpose. Read once at start-up from a JSON file (or a folder holding
// "scenario.json"); the format is described in README.md beside this file.
//
// A Scenario is immutable after loading and may be read from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace KOVA::Standin {

// A scenario that cannot be used; what() names the member and the fault.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a version's file list comes from: written out in the scenario, or
// computed from a folder at each request (so a test may fill the folder
// after the service has started).
struct FileListSource {
    std::optional<nlohmann::json> files;  // array, answered as written
    std::filesystem::path folder;         // absolute; used when files is empty
};

// The server-side processing of a version's upload.
struct UploadPlan {
    bool postProcessing = false;  // the in-progress check reports post-processing
    std::vector<int> percents;    // answers of successive task polls; empty: no task yet
    std::string message;          // "message" of the poll answers
};

struct Application {
    std::string commandline;
    nlohmann::json versions = nlohmann::json::array();  // {"version","release"} objects
    std::map<std::string, FileListSource> builds;       // by version
    std::map<std::string, UploadPlan> uploads;          // by version
};

enum class Encryption { None, Signed, WrongSignature, BadCipher };

// Changes the answer to every request whose method and path match.
struct Override {
    std::string method;  // empty: any method
    std::string path;    // glob ("*" = any run of characters), see matches()
    std::optional<int> status;
    std::optional<std::string> body;
    int delayMs = 0;
    Encryption encryption = Encryption::None;

    // The pattern is tried on the path as received and on its decoded form.
    bool matches(const std::string& method, const std::string& rawPath,
                 const std::string& decodedPath) const;
};

struct Scenario {
    std::filesystem::path dir;  // relative folders are resolved against it
    std::map<std::string, Application> applications;
    std::map<std::string, FileListSource> builds;  // lists asked for without an application
    std::vector<int> percents{33, 66, 100};        // poll answers after an upload
    std::string message = "Processing the uploaded build";
    std::vector<Override> overrides;

    // The first override that matches, or null.
    const Override* findOverride(const std::string& method, const std::string& rawPath,
                                 const std::string& decodedPath) const;
};

// Throws ScenarioError when the file cannot be read or does not fit the format.
Scenario loadScenario(const std::filesystem::path& fileOrFolder);

// The scenario of a service started without one: no applications.
Scenario emptyScenario(const std::filesystem::path& dir);

// Builds a scenario from parsed JSON; relative folders are taken against dir.
Scenario parseScenario(const nlohmann::json& root, const std::filesystem::path& dir);

}  // namespace KOVA::Standin
