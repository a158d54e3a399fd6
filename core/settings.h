// Process settings read from the environment.
//
// Every setting has a default, so nothing must be set to run the tools. The
// values are read on each call (they are cheap to read and tests change them).
#pragma once

#include <string>
#include <vector>

namespace KOVA::Core::Settings {

// Environment variable names.
inline constexpr const char* kApiHostVar = "LAUNCHER_API_HOST";
inline constexpr const char* kUploadHostVar = "LAUNCHER_UPLOAD_HOST";
inline constexpr const char* kCaFileVar = "LAUNCHER_CA_FILE";
inline constexpr const char* kResponseIvVar = "LAUNCHER_RESPONSE_IV";
inline constexpr const char* kPlatformVar = "LAUNCHER_PLATFORM";

// Defaults. libcurl resolves every "*.localhost" name to loopback, so the
// defaults reach a launcher service running on this machine.
inline constexpr const char* kDefaultApiHost = "api.launcher.localhost:8443";
inline constexpr const char* kDefaultUploadHost = "upload.launcher.localhost:8443";
inline constexpr const char* kDefaultResponseIvHex = "4b4f56414c41554e4348455249563031";

// The builds the tools can act as: the Windows build (the default) and the
// macOS build. The letter decides every road that differs between the two.
inline constexpr const char* kWindowsPlatform = "W";
inline constexpr const char* kMacPlatform = "M";

// host[:port] of the launcher REST service, without an environment prefix.
std::string apiHost();

// host[:port] of the upload service, without an environment prefix.
std::string uploadHost();

// Path of the CA bundle TLS peers are verified against; empty means the
// system store.
std::string caFile();

// The 16-byte initialisation vector of encrypted server answers.
// Throws std::invalid_argument when LAUNCHER_RESPONSE_IV is set but is not
// exactly 32 hex digits.
std::vector<unsigned char> responseIv();

// The platform letter of the build the tools act as: "W" (unset or empty)
// or "M". Throws std::invalid_argument, naming the setting, its two values
// and the value found, when LAUNCHER_PLATFORM holds anything else (letter
// case counts: "m" is refused).
std::string platform();

}  // namespace KOVA::Core::Settings
