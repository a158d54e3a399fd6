// Server answers made in the test, for response classes that are read
// without a server: a status and a body, nothing else.
#pragma once

#include <memory>
#include <string>

#include "net/http_types.h"

namespace kova_test {

inline std::shared_ptr<KOVA::Core::IHTTPResponse> answer(int status, const std::string& body)
{
    using namespace KOVA::Core;
    return std::make_shared<HTTPResponse>(HTTPStatus(status, ""), nullptr, HTTPHeader(), body,
                                          HTTPVersion::Http1_1);
}

}  // namespace kova_test
