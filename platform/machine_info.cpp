/*
 * Gathers machine facts from Linux sources. getLocalIPaddress collects the IPv4 addresses from
 * getifaddrs, the interface order from if_nameindex and the text of the route table, then hands
 * all three to the pure helpers defaultGatewayInterfaces and pickLocalIPaddress. getCurrentPath
 * likewise reads the /proc/self/exe link and passes it to executableFolder. The Info and Core
 * functions at the end only forward to these.
 */
#include "platform/machine_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/settings.h"
#include "platform/whole_file.h"

namespace KOVA::Platform::Misc {

namespace {

// Route flag "up" of /proc/net/route (RTF_UP).
constexpr unsigned long kRouteUp = 0x0001;

constexpr const char* kRouteTablePath = "/proc/net/route";
constexpr const char* kExecutableLink = "/proc/self/exe";

// Accepts only text that is wholly a hex number: end must reach the terminating zero, so "00A0G"
// fails at 'G'. errno is cleared first because strtoul reports overflow only by setting it to
// ERANGE.
bool parseHex(const std::string& text, unsigned long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text.c_str(), &end, 16);
    return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

std::string getCurrentPath()
{
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t length = readlink(kExecutableLink, buffer.data(), buffer.size());
        if (length < 0)
            return {};
        // readlink neither zero-terminates nor reports truncation, and it fills the buffer exactly
        // when it cuts. So only a length strictly below the buffer size proves the whole target
        // fit.
        if (static_cast<size_t>(length) < buffer.size())
            return executableFolder(std::string_view(buffer.data(), static_cast<size_t>(length)));
        // The link text may have been cut: read it again with more room.
        buffer.resize(buffer.size() * 2);
    }
}

std::string getLocalIPaddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::cerr << "getifaddrs failed with error: " << errno << std::endl;
        return kDefaultLocalIPaddress;
    }
    std::vector<InterfaceAddress> addresses;
    // One interface can appear more than once. The kept order is getifaddrs order, and that order
    // decides which entry counts as an interface's first in pickLocalIPaddress.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
            continue;
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr)
            addresses.push_back({entry->ifa_name, text});
    }
    // Names and address texts were already copied into std::string, so freeing the list leaves
    // addresses valid.
    freeifaddrs(list);

    std::vector<std::string> order;
    if (struct if_nameindex* names = if_nameindex()) {
        // The array returned by if_nameindex ends at an entry whose index is 0 and whose name is
        // null.
        for (const struct if_nameindex* name = names; name->if_index != 0 && name->if_name != nullptr; ++name)
            order.emplace_back(name->if_name);
        if_freenameindex(names);
    } else {
        std::cerr << "if_nameindex failed with error: " << errno << std::endl;
        return kDefaultLocalIPaddress;
    }

    // An unreadable route table becomes empty text. Empty text yields no gateway interfaces, and
    // so the default address.
    return pickLocalIPaddress(order, addresses, defaultGatewayInterfaces(readFileToEnd(kRouteTablePath).value_or("")));
}

unsigned int getIntegerIPAddress(std::string text)
{
    if (text.empty())
        return 0;
    constexpr int kMaxPieces = 4;
    // Three dots make four pieces. Four or more dots mean at least five pieces: "1.2.3.4.5" has
    // four dots and gives 0.
    if (std::count(text.begin(), text.end(), '.') >= kMaxPieces)
        return 0;
    unsigned int result = 0;
    int shift = 24;
    size_t start = 0;
    for (size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', start)) {
        result |= static_cast<unsigned int>(std::stoi(text.substr(start, dot - start))) << shift;
        shift -= 8;
        start = dot + 1;
    }
    result |= static_cast<unsigned int>(std::stoi(text.substr(start)));
    return result;
}

std::string getPlatform()
{
    try {
        return Core::Settings::platform();
    } catch (const std::invalid_argument&) {
        return Core::Settings::kWindowsPlatform;
    }
}

std::string executableFolder(std::string_view executablePath)
{
    const size_t slash = executablePath.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    // A path such as "/kova" has its only slash at index 0. Its folder is therefore "/" rather
    // than empty text.
    if (slash == 0)
        return "/";
    return std::string(executablePath.substr(0, slash));
}

std::vector<std::string> defaultGatewayInterfaces(std::string_view routeTable)
{
    // Columns of /proc/net/route.
    enum { kIface, kDestination, kGateway, kFlags, kRefCnt, kUse, kMetric, kMask, kMinColumns };

    std::vector<std::string> names;
    std::istringstream lines{std::string(routeTable)};
    std::string line;
    // The first line is skipped as the column header, whatever it holds.
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::istringstream row(line);
        std::vector<std::string> columns{std::istream_iterator<std::string>(row),
                                         std::istream_iterator<std::string>()};
        if (columns.size() < kMinColumns)
            continue;
        unsigned long destination = 0, gateway = 0, flags = 0, mask = 0;
        if (!parseHex(columns[kDestination], destination) || !parseHex(columns[kGateway], gateway) ||
            !parseHex(columns[kFlags], flags) || !parseHex(columns[kMask], mask))
            continue;
        // A row qualifies only with destination 0, mask 0, a nonzero gateway and the up bit in its
        // flags. An interface with several such rows is added once.
        if (destination != 0 || mask != 0 || gateway == 0 || (flags & kRouteUp) == 0)
            continue;
        if (std::find(names.begin(), names.end(), columns[kIface]) == names.end())
            names.push_back(columns[kIface]);
    }
    return names;
}

std::string pickLocalIPaddress(const std::vector<std::string>& interfaceOrder,
                               const std::vector<InterfaceAddress>& addresses,
                               const std::vector<std::string>& gatewayInterfaces)
{
    for (const std::string& name : interfaceOrder) {
        // The walk follows interfaceOrder, so the order of gatewayInterfaces never affects which
        // interface wins.
        if (std::find(gatewayInterfaces.begin(), gatewayInterfaces.end(), name) == gatewayInterfaces.end())
            continue;
        const auto first = std::find_if(addresses.begin(), addresses.end(),
                                        [&](const InterfaceAddress& a) { return a.interfaceName == name; });
        if (first != addresses.end() && first->address != "0.0.0.0")
            return first->address;
    }
    return kDefaultLocalIPaddress;
}

}  // namespace KOVA::Platform::Misc

namespace KOVA::Platform::Info {

std::string getOsName() { return Misc::getPlatform(); }

}  // namespace KOVA::Platform::Info

namespace KOVA::Core {

std::string LauncherPlatform::getString(std::string id) { return Platform::Misc::getString(std::move(id)); }

std::string LauncherPlatform::getCurrentPath() { return Platform::Misc::getCurrentPath(); }

}  // namespace KOVA::Core
