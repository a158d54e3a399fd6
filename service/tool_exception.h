// The failure a tool step raises: a message for the user and a result code.
//
// The code travels unchanged to the tool's result (and from there to the
// finish callback and the console exit status), so a raiser picks a non-zero
// code; the message is what the front end shows after "[ERROR] ".
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace KOVA::Core {

class LauncherToolException : public std::exception {
public:
    LauncherToolException(std::string message, int code)
        : message_(std::move(message)), code_(code)
    {
    }

    ~LauncherToolException() override = default;

    // The message given at construction; valid as long as the exception.
    const char* what() const noexcept override { return message_.c_str(); }

    int getCode() const noexcept { return code_; }

private:
    std::string message_;
    int code_;
};

}  // namespace KOVA::Core
