#include "platform/machine_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "platform/xdg_folders.h"

namespace KOVA::Platform::Misc {

namespace {

// Windows ids of the languages the UI-language normalisation deals with.
constexpr unsigned short kPrimaryChinese = 4;
constexpr unsigned short kChineseTraditional = 0x0404;
constexpr unsigned short kChineseSimplified = 0x0804;
constexpr unsigned short kEnglishNeutral = 9;
constexpr unsigned short kEnglishUnitedStates = 0x0409;
constexpr unsigned short kPrimaryLanguageMask = 0x03FF;
constexpr int kSubLanguageShift = 10;

// Primary languages whose UI language is kept as it is.
constexpr std::array<unsigned short, 14> kKeptPrimaryLanguages = {
    1, 7, 9, 10, 12, 16, 17, 18, 22, 25, 30, 31, 33, 42};

// Route flag "up" of /proc/net/route (RTF_UP).
constexpr unsigned long kRouteUp = 0x0001;

constexpr const char* kRouteTablePath = "/proc/net/route";
constexpr const char* kExecutableLink = "/proc/self/exe";

thread_local unsigned short threadUILanguage = kEnglishUnitedStates;

// The programs carry no string table: every resource number gives the
// empty text.
std::string loadStringResource(int /*number*/) { return {}; }

// atoi's reading of the id (leading digits, 0 when none), without its
// undefined behaviour on overflow.
int resourceNumber(const std::string& id)
{
    errno = 0;
    const long value = std::strtol(id.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN)
        return 0;
    return static_cast<int>(value);
}

std::string envValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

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

std::string getString(std::string id)
{
    const unsigned short current = getThreadUILanguage();
    const unsigned short settled = normalizeUILanguage(current);
    if (settled != current)
        setThreadUILanguage(settled);
    return loadStringResource(resourceNumber(id));
}

std::string getCurrentPath()
{
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t length = readlink(kExecutableLink, buffer.data(), buffer.size());
        if (length < 0)
            return {};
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
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
            continue;
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) != nullptr)
            addresses.push_back({entry->ifa_name, text});
    }
    freeifaddrs(list);

    std::vector<std::string> order;
    if (struct if_nameindex* names = if_nameindex()) {
        for (const struct if_nameindex* name = names; name->if_index != 0 && name->if_name != nullptr; ++name)
            order.emplace_back(name->if_name);
        if_freenameindex(names);
    } else {
        std::cerr << "if_nameindex failed with error: " << errno << std::endl;
        return kDefaultLocalIPaddress;
    }

    return pickLocalIPaddress(order, addresses, defaultGatewayInterfaces(readFileToEnd(kRouteTablePath).value_or("")));
}

unsigned int getIntegerIPAddress(std::string text)
{
    if (text.empty())
        return 0;
    constexpr int kMaxPieces = 4;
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

std::string getLanguage()
{
    return languageTagFromLocale(envValue("LANGUAGE"), envValue("LC_ALL"), envValue("LC_MESSAGES"),
                                 envValue("LANG"));
}

unsigned short getThreadUILanguage() { return threadUILanguage; }

void setThreadUILanguage(unsigned short languageId) { threadUILanguage = languageId; }

unsigned short normalizeUILanguage(unsigned short languageId)
{
    const unsigned short primary = languageId & kPrimaryLanguageMask;
    const unsigned short sub = static_cast<unsigned short>(languageId >> kSubLanguageShift);
    if (primary == kPrimaryChinese) {
        // Taiwan, Hong Kong SAR and Macao SAR read Traditional Chinese.
        return (sub == 1 || sub == 3 || sub == 5) ? kChineseTraditional : kChineseSimplified;
    }
    if (std::find(kKeptPrimaryLanguages.begin(), kKeptPrimaryLanguages.end(), primary) !=
        kKeptPrimaryLanguages.end())
        return languageId;
    return kEnglishNeutral;
}

std::string executableFolder(std::string_view executablePath)
{
    const size_t slash = executablePath.rfind('/');
    if (slash == std::string_view::npos)
        return {};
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
        if (std::find(gatewayInterfaces.begin(), gatewayInterfaces.end(), name) == gatewayInterfaces.end())
            continue;
        const auto first = std::find_if(addresses.begin(), addresses.end(),
                                        [&](const InterfaceAddress& a) { return a.interfaceName == name; });
        if (first != addresses.end() && first->address != "0.0.0.0")
            return first->address;
    }
    return kDefaultLocalIPaddress;
}

std::string languageTagFromLocale(std::string_view language, std::string_view lcAll,
                                  std::string_view lcMessages, std::string_view lang)
{
    std::string_view chosen;
    while (!language.empty() && chosen.empty()) {
        const size_t colon = language.find(':');
        chosen = language.substr(0, colon);
        language = colon == std::string_view::npos ? std::string_view() : language.substr(colon + 1);
    }
    for (std::string_view candidate : {lcAll, lcMessages, lang}) {
        if (!chosen.empty())
            break;
        chosen = candidate;
    }

    std::string tag(chosen.substr(0, chosen.find_first_of(".@")));
    if (tag.empty() || tag == "C" || tag == "POSIX")
        return "en-US";
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::filesystem::path localDataFolder(std::string_view xdgDataHome, std::string_view home,
                                      std::string_view userDatabaseHome)
{
    return Xdg::dataHome(xdgDataHome, home, userDatabaseHome);
}

}  // namespace KOVA::Platform::Misc

namespace KOVA::Platform::Info {

std::string getOsName() { return Misc::getPlatform(); }

std::string getOsLanguage() { return Misc::getLanguage(); }

}  // namespace KOVA::Platform::Info

namespace KOVA::Platform::FileSystem {

std::filesystem::path applicationSupportDirectory() { return Xdg::dataHome(); }

}  // namespace KOVA::Platform::FileSystem

namespace KOVA::Core {

std::string LauncherPlatform::getString(std::string id) { return Platform::Misc::getString(std::move(id)); }

std::string LauncherPlatform::getCurrentPath() { return Platform::Misc::getCurrentPath(); }

}  // namespace KOVA::Core
