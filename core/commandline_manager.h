// LauncherCommandlineManager: the process-wide launch parameters and the two
// base URLs of the chosen environment.
//
// The base URLs are "https://" + optional environment prefix + host[:port],
// with no path and no trailing "/": the server base URL takes the launcher
// REST host and the upload base URL the upload host, both from
// Core::Settings. Every request path appended to them starts with "/".
//
// The launch parameters come from a launch URL of the scheme "kovalauncher:"
// on the process's command line. Nothing in the publishing tools reads them;
// they are kept for the launcher family that shares this class.
//
// Thread: only the creation of the instance is guarded. The front end sets
// the base URLs before a job starts and the job reads them afterwards, so
// setServerUrls must not run while a job is running.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/singleton.h"

namespace KOVA::Core {

class URL;

class LauncherCommandlineManager : public Singleton<LauncherCommandlineManager> {
public:
    // The parse status after a launch URL that could not be read.
    static constexpr int kLaunchParseFailed = 4;
    // The start point when the launch URL names none.
    static constexpr int kDefaultStartPoint = 5;

    // Every string empty, every flag false, both ints 0, no launch URL.
    LauncherCommandlineManager();
    virtual ~LauncherCommandlineManager();

    // Reads the launch URL from the process's command line and fills the
    // launch parameters from its query. A non-empty appIdEntry replaces the
    // value of "app_id" in the launch text. Never throws: any failure leaves
    // the parameters read so far and sets the parse status to
    // kLaunchParseFailed.
    virtual void parseLaunchUrl(std::string appIdEntry);

    // Chooses the environment from arguments["envi"] (created empty when
    // absent): percent-decoded and lower-cased, kept only when it is exactly
    // "dev", "test" or "sandbox", else empty (the live server). Replaces both
    // base URLs; changes nothing else.
    void setServerUrls(std::map<std::string, std::string>& arguments);

    // Copies of the base URLs; empty until setServerUrls ran.
    std::string getServerUrl() const;
    std::string getUploadUrl() const;

    // The language tag the launcher API expects for the OS language:
    // "zh-hans" or "zh-hant" for Chinese by script or region, otherwise the
    // lower-cased primary language alone ("en" for en-US). An empty OS
    // language gives "".
    std::string makeLanguageTag() const;
    // The same rule applied to a given OS language tag such as "zh-Hans-CN"
    // or "pt_BR".
    static std::string makeLanguageTag(const std::string& osLanguage);

    // The launch URL among the process's arguments, or "": the last argument
    // holding "kovalauncher:", else the last one holding the short "kova:"
    // with every "kova:" rewritten to "kovalauncher:". Refills the
    // other-arguments list with the arguments (after the program) that do not
    // hold "kovalauncher:".
    std::string findLaunchUrlArgument();

protected:
    // findLaunchUrlArgument over a given argument list whose first entry is
    // the program.
    std::string findLaunchUrlArgument(const std::vector<std::string>& arguments);

    // Reads the launch parameters from a launch text (the body of
    // parseLaunchUrl once the text is found); same failure contract.
    void parseLaunchText(std::string launchText, const std::string& appIdEntry);

    std::string appId_;
    std::string environment_;
    std::string serverUrl_;
    std::string uploadUrl_;
    std::string webUrl_;
    std::string gameImageUrl_;
    std::string gameUrl_;
    std::string gameName_;
    std::string gameInstallPath_;
    bool customPath_ = false;
    std::string folderName_;
    std::string shortcutLink_;
    int parseStatus_ = 0;
    std::shared_ptr<URL> launchUrl_;
    std::string inviteCode_;
    int startPoint_ = 0;
    bool imageGiven_ = false;
    bool devMode_ = false;
    bool multipleExecution_ = false;
    bool instantExecution_ = false;
    std::vector<std::string> otherArguments_;
};

}  // namespace KOVA::Core
