// A launcher request of the tests' own: the template the tools' request
// classes are built on, with a path of two caller-supplied segments and
// knobs for the time-outs, the JSON parameters and the common identifiers.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/launcher_response.h"
#include "net/protocol_request.h"

namespace kova_net_test {

class TestResponse : public KOVA::Protocol::LauncherResponse {
public:
    explicit TestResponse(std::shared_ptr<KOVA::Core::IHTTPResponse> response)
        : LauncherResponse(std::move(response))
    {
    }
};

// The upload-state path: "/apps/" app "/versions/" version "/W/progress".
class TestRequest : public KOVA::Protocol::Launcher<TestResponse> {
public:
    TestRequest() = default;
    TestRequest(std::string appId, std::string version)
        : appId_(std::move(appId)), version_(std::move(version))
    {
    }

    // Application id and version; a list of fewer than two texts raises
    // std::out_of_range.
    void setParams(const std::vector<std::string>& params) override
    {
        appId_ = params.at(0);
        version_ = params.at(1);
    }

    std::string getPath() const override
    {
        return "/apps/" + pathSegment(appId_) + "/versions/" + pathSegment(version_) + "/W/progress";
    }

    void setTimeout(std::shared_ptr<KOVA::Core::HTTPRequest> request) const override
    {
        if (connectTimeout)
            request->setConnectTimeout(*connectTimeout);
        if (timeout)
            request->setTimeout(*timeout);
    }

    bool isAppendCommonIdentifier() const override { return appendIdentifiers; }
    std::string getCommonIdentifierKey() const override { return identifierKey; }

    void setParameter(const std::string& key, std::any value) { parameters_[key] = std::move(value); }

    std::optional<int> connectTimeout;
    std::optional<int> timeout;
    bool appendIdentifiers = false;
    std::string identifierKey;

private:
    std::string appId_;
    std::string version_;
};

}  // namespace kova_net_test
