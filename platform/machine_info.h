// Machine facts the tools ask for on their roads: string resources, the
// executable's folder, the local IPv4 address and its integer form, the
// platform letter, the user's language tag and the local application data
// folder.
//
// This build stands in for the tools of the two platforms the game ships on,
// so every answer is the one the programs expect from that platform, taken
// from the Linux equivalent:
//   - platform letter: the setting LAUNCHER_PLATFORM, "W" (the Windows
//     build, the default) or "M" (the macOS build);
//   - executable folder: parent of /proc/self/exe;
//   - local address: first interface (if_nameindex order) with an IPv4
//     address and a default route through a gateway in /proc/net/route;
//   - language tag: from LANGUAGE, LC_ALL, LC_MESSAGES, LANG;
//   - local application data: the XDG data home;
//   - string resources: the programs carry no string table, so every lookup
//     gives the empty text.
//
// Nothing here keeps state between calls except the calling thread's UI
// language, which getString normalises. Every function may be called from
// any thread. Failures are reported through the result (empty text, the
// default address "127.0.0.1"), never through the log file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace KOVA::Platform::Misc {

// Address given when no interface qualifies.
inline constexpr const char* kDefaultLocalIPaddress = "127.0.0.1";

// The string resource with the number written in `id` (leading decimal
// digits; text that does not start with a number means resource 0), UTF-8.
// First normalises the calling thread's UI language (normalizeUILanguage);
// the change stays in force on that thread. There is no string table, so
// the result is always empty.
std::string getString(std::string id);

// Folder of the running executable, UTF-8, without a trailing "/" (except
// for an executable in the root folder, whose folder is "/"). Empty when the
// executable's path cannot be read.
std::string getCurrentPath();

// The machine's local IPv4 address in dotted-quad text; "127.0.0.1" when no
// interface qualifies or the interfaces cannot be read (a diagnostic line
// then goes to std::cerr). Never throws.
std::string getLocalIPaddress();

// a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d. Each piece is converted with
// std::stoi (leading digits) and is not limited to 0-255; fewer than four
// pieces fill from the top, the last piece always landing in the lowest
// bits ("1.2.3" is 1*2^24 + 2*2^16 + 3). Empty text and text with more than
// four pieces give 0.
// Throws std::invalid_argument for a piece that does not start with a
// number and std::out_of_range for a piece outside the int range.
unsigned int getIntegerIPAddress(std::string text);

// The platform letter of the build the tools act as: "W" or "M", from the
// setting LAUNCHER_PLATFORM (core/settings.h). A setting that holds anything
// else answers "W" here; the tool configuration's parse refuses it before a
// job can start, so no road runs on it.
std::string getPlatform();

// The user's first preferred language tag, such as "en-US" or "de-DE";
// never empty (see languageTagFromLocale).
std::string getLanguage();

// --- Windows UI-language ids of the calling thread ---------------------
// A language id holds the primary language in its low 10 bits and the
// sub-language above them.

// The calling thread's UI language id; 0x0409 (English, United States)
// until setThreadUILanguage changes it on that thread.
unsigned short getThreadUILanguage();
void setThreadUILanguage(unsigned short languageId);

// The UI language getString settles on for `languageId`:
//   - Chinese (primary 4): Taiwan, Hong Kong SAR, Macao SAR (sub-language
//     1, 3, 5) give 0x0404 Traditional; every other sub-language, the
//     neutral one included, gives 0x0804 Simplified;
//   - Arabic, German, English, Spanish, French, Italian, Japanese, Korean,
//     Portuguese, Russian, Thai, Turkish, Indonesian, Vietnamese (primary
//     1, 7, 9, 10, 12, 16, 17, 18, 22, 25, 30, 31, 33, 42) keep the id
//     unchanged;
//   - every other primary language gives 9 (English, neutral).
unsigned short normalizeUILanguage(unsigned short languageId);

// --- Pure parts of the answers above, taking their input as arguments ---

// Folder part of an absolute executable path: the text before the last
// "/", or "/" when that is the only one. Empty for a path without "/".
std::string executableFolder(std::string_view executablePath);

// Names of the interfaces that have a default route through a gateway in
// the text of /proc/net/route (a header line, then one whitespace-separated
// row per route: Iface Destination Gateway Flags ... Mask ..., numbers in
// hex). A row counts when its destination and mask are 0, its gateway is
// not 0 and its flags say the route is up. Malformed rows are skipped.
std::vector<std::string> defaultGatewayInterfaces(std::string_view routeTable);

// One IPv4 address of an interface, as the interface list reports it.
struct InterfaceAddress {
    std::string interfaceName;
    std::string address;  // dotted quad
};

// The local address: walk `interfaceOrder`; the first interface that is in
// `gatewayInterfaces` and whose first entry in `addresses` is not "0.0.0.0"
// wins with that address. Further addresses of one interface are not
// looked at. "127.0.0.1" when none qualifies.
std::string pickLocalIPaddress(const std::vector<std::string>& interfaceOrder,
                               const std::vector<InterfaceAddress>& addresses,
                               const std::vector<std::string>& gatewayInterfaces);

// The language tag from the locale variables, each given as its value
// (empty when unset). The first non-empty one of LANGUAGE (its first
// non-empty ":"-separated entry), LC_ALL, LC_MESSAGES and LANG is taken;
// ".codeset" and "@modifier" are dropped and "_" becomes "-". "C", "POSIX",
// nothing set, or nothing left after dropping gives "en-US".
std::string languageTagFromLocale(std::string_view language, std::string_view lcAll,
                                  std::string_view lcMessages, std::string_view lang);

// The local application data folder from its sources, each empty when
// unknown: `xdgDataHome` when absolute, else `home` + "/.local/share", else
// `userDatabaseHome` + "/.local/share", else "/.local/share". Never empty.
std::filesystem::path localDataFolder(std::string_view xdgDataHome, std::string_view home,
                                      std::string_view userDatabaseHome);

}  // namespace KOVA::Platform::Misc

namespace KOVA::Platform::Info {

// Misc::getPlatform().
std::string getOsName();

// Misc::getLanguage().
std::string getOsLanguage();

}  // namespace KOVA::Platform::Info

namespace KOVA::Platform::FileSystem {

// The per-user local application data folder: $XDG_DATA_HOME when absolute,
// else $HOME/.local/share, else the user database's home folder +
// "/.local/share". Never empty; neither created nor tested for existence.
std::filesystem::path applicationSupportDirectory();

}  // namespace KOVA::Platform::FileSystem

// The front ends' way into the platform layer; getString and getCurrentPath
// are defined with the machine facts above.
#include "platform/launcher_platform.h"
