// Machine facts the tools ask for on their roads: the executable's folder,
// the local IPv4 address and its integer form, the platform letter, and,
// from base/machine_facts.h (the ones the core layer needs too), string
// resources, the user's language tag and the local application data folder.
//
// This build stands in for the tools of the two platforms the game ships on,
// so every answer is the one the programs expect from that platform, taken
// from the Linux equivalent:
//   - platform letter: the setting LAUNCHER_PLATFORM, "W" (the Windows
//     build, the default) or "M" (the macOS build);
//   - executable folder: parent of /proc/self/exe;
//   - local address: first interface (if_nameindex order) with an IPv4
//     address and a default route through a gateway in /proc/net/route.
//
// Nothing here keeps state between calls. Every function may be called from
// any thread. Failures are reported through the result (empty text, the
// default address "127.0.0.1"), never through the log file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/machine_facts.h"

namespace KOVA::Platform::Misc {

// Address given when no interface qualifies.
inline constexpr const char* kDefaultLocalIPaddress = "127.0.0.1";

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

}  // namespace KOVA::Platform::Misc

namespace KOVA::Platform::Info {

// Misc::getPlatform().
std::string getOsName();

}  // namespace KOVA::Platform::Info

// The front ends' way into the platform layer; getString and getCurrentPath
// are defined with the machine facts above.
#include "platform/launcher_platform.h"
