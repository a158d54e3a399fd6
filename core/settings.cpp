/*
 * Each accessor reads its environment variable afresh through readOr, which treats an unset or
 * empty variable as absent and returns the compiled-in default instead; responseIv and platform
 * then check the text and throw std::invalid_argument, naming the variable, when it is out of
 * range.
 */
#include "core/settings.h"

#include "core/string_util.h"

#include <cstdlib>
#include <stdexcept>

namespace KOVA::Core::Settings {

namespace {

std::string readOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // An empty value counts as unset, so exporting the variable as empty restores the default.
    if (value == nullptr || *value == '\0')
        return fallback;
    return value;
}

}  // namespace

std::string apiHost() { return readOr(kApiHostVar, kDefaultApiHost); }

std::string uploadHost() { return readOr(kUploadHostVar, kDefaultUploadHost); }

std::string caFile() { return readOr(kCaFileVar, ""); }

std::vector<unsigned char> responseIv()
{
    const std::string hex = readOr(kResponseIvVar, kDefaultResponseIvHex);
    if (hex.size() != 32)
        throw std::invalid_argument(std::string(kResponseIvVar) + " must be 32 hex digits");
    std::vector<unsigned char> iv;
    iv.reserve(16);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigitValue(hex[i]);
        const int lo = hexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw std::invalid_argument(std::string(kResponseIvVar) + " must be 32 hex digits");
        // Two digits make one byte, high digit first: "a7" gives 0xA7.
        iv.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return iv;
}

std::string platform()
{
    const std::string letter = readOr(kPlatformVar, kWindowsPlatform);
    // Compared exactly, so "m" or "W " is refused.
    if (letter != kWindowsPlatform && letter != kMacPlatform)
        throw std::invalid_argument(std::string(kPlatformVar) + " must be \"" + kWindowsPlatform +
                                    "\" (the Windows build) or \"" + kMacPlatform +
                                    "\" (the macOS build), not \"" + letter + "\"");
    return letter;
}

}  // namespace KOVA::Core::Settings
