/*
 * Answers questions about the machine, the user, the running program and the standard folders. It
 * reads kernel files under /proc and /sys, calls uname, sysinfo, gethostname and the user
 * database, asks libpci for display-class devices and asks the X display for the main window. Each
 * answer that parses text is split in two: a pure function takes the text as an argument, and a
 * thin caller fetches the text and passes it on. The adapter list and the computer model sit in
 * function statics, each under its own mutex, and are fetched again while they are empty. The Info
 * namespace forwards to Misc and adds the time texts; FileSystem builds folder paths.
 */
#include "platform/device_info.h"

// libpci's header declares C functions without saying so.
extern "C" {
#include <pci/pci.h>
}
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "core/string_util.h"
#include "platform/machine_info.h"
#include "platform/process_table.h"
#include "platform/whole_file.h"
#include "platform/x11_display.h"
#include "platform/xdg_folders.h"

namespace KOVA::Platform::Misc {

namespace {

constexpr const char* kCpuinfoPath = "/proc/cpuinfo";
// Both tables: a dual-stack IPv6 listener ([::]:P) holds P for IPv4 too.
constexpr const char* kTcpTablePath = "/proc/net/tcp";
constexpr const char* kTcp6TablePath = "/proc/net/tcp6";
constexpr const char* kProductNamePath = "/sys/class/dmi/id/product_name";
constexpr const char* kUnknownCpu = "unknown cpu";
// 2^30, so 17179869184 bytes are exactly 16 GiB.
constexpr double kBytesPerGiB = 1073741824.0;
// Compared with the upper byte of libpci's 16-bit device_class, so every subclass of display
// controller matches.
constexpr unsigned int kDisplayControllerClass = 0x03;  // PCI base class

// Shared by the computer model and the advertising-id functions.
std::recursive_mutex& deviceLock()
{
    // A function-local static, built on first use. It is recursive because getIsLimitAdTracking
    // holds it while calling getAdvertisingId, which locks it again on the same thread; a plain
    // mutex would deadlock there.
    static std::recursive_mutex lock;
    return lock;
}

// The result views the caller's storage, so the text must outlive it. The unsigned char cast keeps
// isspace defined for bytes above 127.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// An unset variable and an empty one give the same empty string, which regionFromLocale treats as
// "not set".
std::string envValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Compares byte by byte after tolower, after checking the sizes first; no other case folding
// applies.
bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// libpci reports fatal errors through a callback that must not return; it
// jumps back out of the query instead.
thread_local std::jmp_buf* pciEscape = nullptr;

// Prints libpci's message and jumps back to the setjmp in queryDisplayAdapters on the same thread.
// pciEscape is thread_local, so queries on different threads each land in their own frame. It must
// only be reached while a query has set pciEscape.
__attribute__((noreturn)) void pciFatal(char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::longjmp(*pciEscape, 1);
}

// Drops warnings and debug output so that only fatal messages reach standard error.
void pciQuiet(char*, ...) {}

// A display-class device as libpci lists it: its bus address and its name.
struct FoundAdapter {
    // The four address fields form the sort key used by displayAdapterNames.
    int domain = 0;
    int bus = 0;
    int device = 0;
    int function = 0;
    std::string name;
};

// Appends the display-class devices of the bus, or of the device list saved
// at `savedList` when it is not null, to `found` in libpci's list order
// (which is not the bus order). Holds no C++ object with a destructor
// between the jump target and libpci's calls.
void queryDisplayAdapters(const char* savedList, std::vector<FoundAdapter>* found)
{
    std::jmp_buf escape;
    // Declared volatile so the value stored after setjmp is still valid after a longjmp back. An
    // ordinary local changed after setjmp would be indeterminate there, and the cleanup below
    // could not trust it.
    pci_access* volatile access = nullptr;
    // Set before setjmp so that pciFatal has a target from the very first libpci call.
    pciEscape = &escape;
    if (setjmp(escape) == 0) {
        access = pci_alloc();
        access->error = pciFatal;
        access->warning = pciQuiet;
        access->debug = pciQuiet;
        if (savedList != nullptr) {
            // Makes libpci read the saved listing named by dump.name instead of the bus.
            access->method = PCI_ACCESS_DUMP;
            pci_set_param(access, const_cast<char*>("dump.name"), const_cast<char*>(savedList));
        }
        pci_init(access);
        pci_scan_bus(access);
        for (pci_dev* device = access->devices; device != nullptr; device = device->next) {
            pci_fill_info(device, PCI_FILL_IDENT | PCI_FILL_CLASS);
            // A shift by 8 leaves the base class: 0x0300 and 0x0302 both give 0x03 and are kept,
            // while 0x0200 is skipped.
            if ((device->device_class >> 8) != kDisplayControllerClass)
                continue;
            // Names come from pci.ids alone: for an id missing there, libpci
            // would open udev's database, and on a system without one it
            // leaks a udev handle per name asked.
            char name[512];
            const char* text =
                pci_lookup_name(access, name, sizeof(name), PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_HWDB,
                                device->vendor_id, device->device_id);
            // A null result from the lookup drops that device from the list.
            if (text != nullptr)
                found->push_back({device->domain, device->bus, device->dev, device->func, text});
        }
    }
    // Reached both normally and after a longjmp. If the fatal error came from pci_alloc itself,
    // access is still null and nothing is cleaned up.
    if (access != nullptr)
        pci_cleanup(access);
    // Cleared so the pointer does not name this frame's jmp_buf once the function has returned.
    pciEscape = nullptr;
}

// The names of the display-class devices, sorted by bus address.
std::vector<std::string> displayAdapterNames(const char* savedList)
{
    std::vector<FoundAdapter> found;
    queryDisplayAdapters(savedList, &found);
    // Lexicographic tuple order: (0,1,0,0) comes before (0,2,0,0), which comes before (1,0,0,0).
    std::sort(found.begin(), found.end(), [](const FoundAdapter& a, const FoundAdapter& b) {
        return std::tie(a.domain, a.bus, a.device, a.function) < std::tie(b.domain, b.bus, b.device, b.function);
    });
    std::vector<std::string> names;
    names.reserve(found.size());
    // Names are moved out, because found is discarded on return.
    for (FoundAdapter& adapter : found)
        names.push_back(std::move(adapter.name));
    return names;
}

}  // namespace

// Takes the first line whose part before its first colon, trimmed, reads "model name", and returns
// the trimmed rest. For example, "model name\t: Example CPU @ 3.00GHz" gives "Example CPU @
// 3.00GHz". Lines without a colon are skipped.
std::optional<std::string> cpuModelFromCpuinfo(std::string_view cpuinfo)
{
    Core::LineReader lines(cpuinfo);
    for (std::string_view line; lines.next(line);) {
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && trim(line.substr(0, colon)) == "model name")
            return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::string getCPUModel()
{
    const std::optional<std::string> cpuinfo = readFileToEnd(kCpuinfoPath);
    // An unreadable file gives "unknown cpu", while a readable file without a model line gives an
    // empty text below; callers can tell the two apart.
    if (!cpuinfo)
        return kUnknownCpu;
    return cpuModelFromCpuinfo(*cpuinfo).value_or(std::string());
}

std::string cpuTypeFromMachine(std::string_view machine)
{
    if (machine == "x86_64" || machine == "amd64")
        return "x64";
    if (machine == "aarch64" || machine == "arm64")
        return "arm64";
    if (machine == "ia64")
        return "Intel Itanium - based";
    // Accepts "x86" and the four-letter forms i386 to i686: "i586" gives "x86", while "i786" falls
    // through to "unknown".
    if (machine == "x86" || (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86" &&
                             machine[1] >= '3' && machine[1] <= '6'))
        return "x86";
    // "arm64" was matched above, so only the other arm words such as "armv7l" reach this test.
    if (machine.starts_with("arm"))
        return "arm";
    return "unknown";
}

std::string getCpuType()
{
    utsname name{};
    // A failing uname gives the same "unknown" as a machine word that matches nothing.
    if (::uname(&name) != 0)
        return "unknown";
    return cpuTypeFromMachine(name.machine);
}

std::vector<std::string> getGPUModelList()
{
    // The lock is held during the whole query, so callers that arrive at once query the bus one
    // after another. An empty result is not cached, so a machine without display devices is asked
    // again on every call. Each caller gets a copy.
    static std::mutex cacheLock;
    static std::vector<std::string> cache;
    std::lock_guard lock(cacheLock);
    if (cache.empty())
        cache = displayAdapterNames(nullptr);
    return cache;
}

std::vector<std::string> gpuModelListOfSavedDevices(const std::filesystem::path& deviceList)
{
    // No cache; the path's c_str stays valid because deviceList outlives the call.
    return displayAdapterNames(deviceList.c_str());
}

std::string getDeviceModel()
{
    static std::string cache;
    // The cache is guarded by the lock shared with the advertising-id functions. A missing or
    // empty product name leaves it empty, so it is read again next time.
    std::lock_guard lock(deviceLock());
    if (cache.empty()) {
        if (const std::optional<std::string> product = readFileToEnd(kProductNamePath))
            cache = std::string(trim(*product));
    }
    return cache;
}

std::string getDeviceName()
{
    // The buffer is zero-filled and gethostname gets one byte less, so even a truncated name
    // without its own terminator still ends in NUL.
    char name[1024] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return {};
    return name;
}

std::string getUserName()
{
    // Holds the strings of the passwd entry. If they do not fit, getpwuid_r fails and the answer
    // is empty.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A nonzero return is an error; zero with found left null means the effective uid has no
    // entry.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return found->pw_name;
}

long long getPhysicallyInstalledSystemMemory()
{
    struct sysinfo info{};
    if (::sysinfo(&info) != 0)
        return 0;
    // totalram counts units of mem_unit bytes, so the product is taken in long long. For example,
    // 4194304 units of 4096 bytes give 17179869184.
    return static_cast<long long>(info.totalram) * info.mem_unit;
}

double memoryGiB(long long bytes)
{
    // Narrows to float, prints two decimals and parses the text back, so the result is the double
    // nearest that text. 8000000000 bytes give 7.4505806, printed "7.45", read back as 7.45.
    // 17179869184 gives "16.00", read back as 16.0.
    const float gib = static_cast<float>(static_cast<double>(bytes) / kBytesPerGiB);
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << gib;
    std::istringstream back(text.str());
    double value = 0;
    back >> value;
    return value;
}

double getPhysicallyInstalledSystemMemoryGB()
{
    return memoryGiB(getPhysicallyInstalledSystemMemory());
}

std::string versionFromKernelRelease(std::string_view release)
{
    std::string version;
    int parts = 0;
    std::size_t i = 0;
    while (i < release.size() && parts < 4) {
        if (!std::isdigit(static_cast<unsigned char>(release[i]))) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i])))
            ++i;
        // A separator goes before every run except the first.
        if (parts++ > 0)
            version += '.';
        version.append(release.substr(start, i - start));
    }
    return version;
}

std::string getOsVersion()
{
    utsname name{};
    if (::uname(&name) != 0)
        return {};
    return versionFromKernelRelease(name.release);
}

std::string getAppVersion() { return {}; }

std::string getAdvertisingId()
{
    std::lock_guard lock(deviceLock());
    return {};
}

bool getIsLimitAdTracking()
{
    // The recursive deviceLock lets getAdvertisingId lock it again while this call holds it.
    std::lock_guard lock(deviceLock());
    return getAdvertisingId().empty();
}

std::string regionFromLocale(std::string_view lcAll, std::string_view lcMessages, std::string_view lang)
{
    // The first non-empty value decides, even without a territory: LC_ALL "C" with LANG "de_DE"
    // gives an empty answer.
    std::string_view locale = !lcAll.empty() ? lcAll : !lcMessages.empty() ? lcMessages : lang;
    const std::size_t underscore = locale.find('_');
    if (underscore == std::string_view::npos)
        return {};
    std::string_view territory = locale.substr(underscore + 1);
    // find_first_of returning npos keeps the whole rest. "ko_KR.UTF-8" gives "KR", "en_us@euro"
    // gives "US", and "es_419" is refused because it is three characters long.
    territory = territory.substr(0, territory.find_first_of(".@"));
    if (territory.size() != 2 || !std::isalpha(static_cast<unsigned char>(territory[0])) ||
        !std::isalpha(static_cast<unsigned char>(territory[1])))
        return {};
    std::string region(territory);
    for (char& c : region)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return region;
}

std::string getCountry()
{
    return regionFromLocale(envValue("LC_ALL"), envValue("LC_MESSAGES"), envValue("LANG"));
}

std::string getMcc() { return {}; }
std::string getMnc() { return {}; }

// Reads the second field of each row after the header. In "0: 0100007F:1F90 ...", the local field
// "0100007F:1F90" gives hex "1F90", that is 8080. IPv6 addresses are plain hex without colons, so
// the first colon splits them too. At most four hex digits keeps the value within 16 bits.
std::vector<unsigned short> tcpLocalPorts(std::string_view table)
{
    std::vector<unsigned short> ports;
    Core::LineReader lines(table);
    std::string_view line;
    // The first line is skipped whatever it holds, so an empty text gives no ports.
    lines.next(line);  // the header line names the columns
    while (lines.next(line)) {
        std::istringstream row{std::string(line)};
        std::string slot;
        std::string local;
        if (row >> slot >> local) {
            const std::size_t colon = local.find(':');
            const std::string hex = colon == std::string::npos ? std::string() : local.substr(colon + 1);
            if (!hex.empty() && hex.size() <= 4 &&
                std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
                ports.push_back(static_cast<unsigned short>(std::stoul(hex, nullptr, 16)));
        }
    }
    return ports;
}

// Counts every non-blank line after the header, including rows that tcpLocalPorts skips as
// malformed.
int tcpTableRows(std::string_view table)
{
    int rows = 0;
    Core::LineReader lines(table);
    std::string_view line;
    lines.next(line);  // the header line
    while (lines.next(line)) {
        if (!trim(line).empty())
            ++rows;
    }
    return rows;
}

std::optional<unsigned short> firstFreePort(unsigned short lowest, const std::vector<unsigned short>& taken)
{
    const std::set<unsigned short> used(taken.begin(), taken.end());
    // An unsigned int counter lets the loop end after 65535 instead of wrapping to 0. With lowest
    // 8080 and taken {8080, 8081}, the answer is 8082.
    for (unsigned int port = lowest; port <= 65535; ++port) {
        if (!used.contains(static_cast<unsigned short>(port)))
            return static_cast<unsigned short>(port);
    }
    return std::nullopt;
}

std::string getAvailableTCPPort(unsigned short lowest)
{
    std::vector<std::string> tables;
    try {
        // A kernel without IPv6 has no IPv6 table, and no such sockets.
        for (const auto& [path, mayBeMissing] : {std::pair{kTcpTablePath, false}, std::pair{kTcp6TablePath, true}}) {
            int error = 0;
            const std::optional<std::string> text = readFileToEnd(path, &error);
            if (!text && error == ENOENT && mayBeMissing)
                continue;
            if (!text) {
                char message[64];
                // The message with any errno fits well within 64 bytes.
                std::snprintf(message, sizeof(message), "\tGetTcpTable failed with %d\n", error);
                throw std::runtime_error(message);
            }
            tables.push_back(*text);
        }
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Error allocating memory\n");
    }

    int rows = 0;
    std::vector<unsigned short> taken;
    for (const std::string& table : tables) {
        rows += tcpTableRows(table);
        for (unsigned short port : tcpLocalPorts(table)) {
            // Ports below lowest cannot change the answer, so they are not collected.
            if (port >= lowest)
                taken.push_back(port);
        }
    }
    // Counts the rows of every table read, not only the ports kept.
    std::printf("\tNumber of entries: %d\n", rows);
    const std::optional<unsigned short> port = firstFreePort(lowest, taken);
    if (!port)
        throw std::runtime_error("not found usable port");
    return std::to_string(*port);
}

long getProcessorID(const std::string& name)
{
    // An unreadable process list gives 0, the same as no match. The first match in snapshot order
    // wins.
    const std::optional<std::vector<ProcessEntry>> processes = processSnapshot();
    if (!processes)
        return 0;
    for (const ProcessEntry& process : *processes) {
        if (equalIgnoringCase(process.name, name))
            return static_cast<long>(process.pid);
    }
    return 0;
}

unsigned int getWindowWidth()
{
    // Each of the three window functions looks the window up anew, so a width and a height from
    // separate calls may describe different moments.
    const std::optional<X11::WindowId> window = X11::mainWindowOfProcess(::getpid());
    const std::optional<X11::Size> size = window ? X11::clientSize(*window) : std::nullopt;
    return size ? size->width : 0;
}

unsigned int getWindowHeight()
{
    const std::optional<X11::WindowId> window = X11::mainWindowOfProcess(::getpid());
    const std::optional<X11::Size> size = window ? X11::clientSize(*window) : std::nullopt;
    return size ? size->height : 0;
}

bool getIsLandscapeWindow()
{
    const std::optional<X11::WindowId> window = X11::mainWindowOfProcess(::getpid());
    const std::optional<X11::Size> size = window ? X11::clientSize(*window) : std::nullopt;
    return size && size->width > size->height;
}

}  // namespace KOVA::Platform::Misc

namespace KOVA::Platform::Info {

std::string getAppVersion() { return Misc::getAppVersion(); }
std::string getCPUModel() { return Misc::getCPUModel(); }
std::string getDeviceModel() { return Misc::getDeviceModel(); }
std::vector<std::string> getGPUModelList() { return Misc::getGPUModelList(); }
std::string getOsVersion() { return Misc::getOsVersion(); }
long long getPhysicallyInstalledSystemMemory() { return Misc::getPhysicallyInstalledSystemMemory(); }

std::string getGMTNowDateTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[256] = {};
    // "YYYY-MM-DD HH:MM:SS" is 19 characters, well within the buffer.
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

std::string timeZoneText(long seconds)
{
    const long magnitude = seconds < 0 ? -seconds : seconds;
    char text[32];
    // "+" only for positive offsets, so zero is shown as "GMT-00:00". -12600 gives magnitude
    // 12600, which is 3 hours and 30 minutes, so "GMT-03:30"; 32400 gives "GMT+09:00". Seconds
    // below a whole minute are dropped.
    std::snprintf(text, sizeof(text), "GMT%s%02ld:%02ld", seconds > 0 ? "+" : "-", magnitude / 3600,
                  magnitude % 3600 / 60);
    return text;
}

std::string getTimeZoneOffSet()
{
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_gmtoff is seconds east of UTC and includes any daylight-saving shift in force.
    return timeZoneText(local.tm_gmtoff);
}

}  // namespace KOVA::Platform::Info

namespace KOVA::Platform::FileSystem {

namespace {

std::string envText(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::filesystem::path bundlePath()
{
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    // A current folder that cannot be read gives an empty path instead of an exception.
    return error ? std::filesystem::path() : current;
}

std::filesystem::path homeDirectory() { return Xdg::homeFolder(); }

std::filesystem::path documentDirectory()
{
    const std::filesystem::path home = homeDirectory();
    if (home.empty())
        return {};
    // Without a home folder the answer is empty. Without an XDG documents entry it is home plus
    // "Documents".
    return Xdg::userDirectory("DOCUMENTS", home).value_or(home / "Documents");
}

std::filesystem::path mainResourceDirectory()
{
    return std::filesystem::path(Misc::getCurrentPath()) / "resources";
}

std::filesystem::path tempDirectory()
{
    const std::string tmp = envText("TMPDIR");
    // Unset and empty TMPDIR both give "/tmp".
    return tmp.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(tmp);
}

FileTimePoint creationDate(const std::filesystem::path& path)
{
    struct statx status{};
    // Flags 0 follows a symbolic link to its target. stx_mask then says whether the file system
    // filled the birth time.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &status) != 0)
        return FileTimePoint{};
    const long long seconds = (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime.tv_sec : status.stx_ctime.tv_sec;
    // Ticks are 100 ns, so each second is 10'000'000 ticks. Nanoseconds are dropped, and failure
    // above returns the epoch.
    return FileTimePoint{FileTimePoint::duration{seconds * 10'000'000LL}};
}

std::vector<std::string> loadLibrariesFromFolder(const std::string& folder)
{
    std::vector<std::string> names;
    // Only a folder that does not exist is answered with an empty list; errors while walking it
    // propagate as exceptions.
    if (!std::filesystem::exists(folder))
        return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // extension() takes the text after the last dot, so "libx.so.1" has ".1" and is not
        // listed.
        if (entry.is_regular_file() && entry.path().extension() == ".so")
            names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace KOVA::Platform::FileSystem
