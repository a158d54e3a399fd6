// What a launcher reports about the machine, the user and the running
// program: processor, graphics adapters, computer model and name, memory,
// versions, region, time zone, free TCP ports, the size of the program's
// main window and the standard folders.
//
// Where the answers come from on this system:
//   processor name       "model name" of /proc/cpuinfo
//   architecture word    uname's machine ("x86_64" is "x64", "aarch64" "arm64")
//   graphics adapters    display-class PCI devices in bus order, named by
//                        libpci from pci.ids
//   computer model       /sys/class/dmi/id/product_name
//   host / user name     gethostname / the user database entry of the euid
//   memory               sysinfo
//   system version       the numbers of the kernel release ("6.1.0-18-amd64"
//                        is "6.1.0.18")
//   application version  none: executables carry no version resource
//   advertising id       none: empty, so tracking is always limited
//   region               territory of the locale (LC_ALL, LC_MESSAGES, LANG)
//   time zone            tm_gmtoff of the local time
//   free TCP port        local ports of the TCP tables /proc/net/tcp and
//                        /proc/net/tcp6
//   main window          the X display (see platform/x11_display.h)
//   folders              XDG user dirs, $HOME, $TMPDIR, statx birth time
//
// Failure: every function answers with an empty text, 0 or an empty path
// when its source cannot be read; getAvailableTCPPort alone throws. Nothing
// here writes to the log file.
//
// Threads: every function may be called from any thread. Three caches live
// for the life of the process: the computer model (under the lock shared with
// the advertising-id functions) and the adapter list (under a lock of its
// own); both are filled on the first success only, so an empty answer is
// asked again next time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <vector>

namespace KOVA::Platform::Misc {

// Processor name; "unknown cpu" when /proc/cpuinfo cannot be opened, empty
// when it opens but names no model.
std::string getCPUModel();

// "x86", "arm", "Intel Itanium - based", "x64", "arm64" or "unknown".
std::string getCpuType();

// Names of the display-class PCI devices ("Vendor Device"), in bus order:
// by domain, bus, device and function. Names come from the PCI id list
// (pci.ids); an id it lacks reads as libpci writes it ("Device 1234:1111").
std::vector<std::string> getGPUModelList();

// The same names for the devices of a device list that `lspci -x` saved
// (libpci reads it in place of the bus): what getGPUModelList gives on a
// machine with those devices, asked anew on every call. Empty when the file
// cannot be read or holds a line libpci refuses (its reason goes to
// standard error). For tests, whose machines have no display devices.
std::vector<std::string> gpuModelListOfSavedDevices(const std::filesystem::path& deviceList);

// The computer's product name from the firmware tables; empty when the
// system does not expose one.
std::string getDeviceModel();

// The host name as `hostname` prints it; empty on failure.
std::string getDeviceName();

// Login name of the effective user; empty when the user database has none.
std::string getUserName();

// Total physical memory in bytes; 0 on failure.
long long getPhysicallyInstalledSystemMemory();

// The same in GiB, rounded to two decimals (17179869184 bytes give 16.00).
double getPhysicallyInstalledSystemMemoryGB();

// The kernel release's numbers joined by "." (at most four); empty when
// the release holds none.
std::string getOsVersion();

// Always empty: executables here carry no version resource.
std::string getAppVersion();

// Always empty: this system has no advertising identifier.
std::string getAdvertisingId();

// True exactly when getAdvertisingId() is empty.
bool getIsLimitAdTracking();

// The user's region as two capital letters ("KR" for ko_KR.UTF-8); empty
// when the locale names no two-letter territory.
std::string getCountry();

// Mobile network codes: always empty.
std::string getMcc();
std::string getMnc();

// The lowest TCP port, from `lowest` up to 65535, that no row of the IPv4
// or IPv6 TCP table uses as its local port (whatever the row's state), in
// decimal: a port held by any socket, IPv4 or IPv6 (a dual-stack listener
// on [::] holds it for IPv4 too), is not free. Writes
// "\tNumber of entries: N\n" (the rows of both tables) to standard output.
// Throws std::runtime_error:
//   "\tGetTcpTable failed with E\n"  a table cannot be read (E: errno; a
//                                    kernel without IPv6 has no IPv6 table,
//                                    which is no failure);
//   "Error allocating memory\n"      no memory for the table;
//   "not found usable port"          every port from `lowest` up is taken.
std::string getAvailableTCPPort(unsigned short lowest);

// Id of the first process (lowest id) whose executable name (as the process
// list of platform/process_table.h gives it) equals `name` ignoring letter
// case; 0 when none.
long getProcessorID(const std::string& name);

// Client size of this process's main window (its first top-level window on
// the X display that has no owner and is shown or minimised); 0 without a
// display or without such a window.
unsigned int getWindowWidth();
unsigned int getWindowHeight();
// True when the main window is wider than high.
bool getIsLandscapeWindow();

// --- Pure parts of the answers above, taking their input as arguments ---

// The "model name" value of /proc/cpuinfo text (first processor); nullopt
// when the text has no such line.
std::optional<std::string> cpuModelFromCpuinfo(std::string_view cpuinfo);

// The architecture word for uname's machine text.
std::string cpuTypeFromMachine(std::string_view machine);

// Bytes as GiB: the value as a float, written with two decimals and read
// back.
double memoryGiB(long long bytes);

// Up to four runs of digits of a kernel release, joined by ".".
std::string versionFromKernelRelease(std::string_view release);

// The territory of the locale in force, given the values of LC_ALL,
// LC_MESSAGES and LANG (empty when unset): the first non-empty one decides;
// its part after "_" and before "." or "@" must be two letters.
std::string regionFromLocale(std::string_view lcAll, std::string_view lcMessages,
                             std::string_view lang);

// Local ports of the rows of /proc/net/tcp or /proc/net/tcp6 text (a
// header line, then rows whose second field is "HEXADDR:HEXPORT").
// Malformed rows are skipped.
std::vector<unsigned short> tcpLocalPorts(std::string_view table);

// Number of rows (header excluded, blank lines not counted).
int tcpTableRows(std::string_view table);

// The lowest port from `lowest` to 65535 not in `taken`; nullopt when none.
std::optional<unsigned short> firstFreePort(unsigned short lowest,
                                            const std::vector<unsigned short>& taken);

}  // namespace KOVA::Platform::Misc

namespace KOVA::Platform::Info {

// The Misc functions of the same name.
std::string getAppVersion();
std::string getCPUModel();
std::string getDeviceModel();
std::vector<std::string> getGPUModelList();
std::string getOsVersion();
long long getPhysicallyInstalledSystemMemory();

// The current UTC time as "%Y-%m-%d %H:%M:%S".
std::string getGMTNowDateTime();

// The local offset from UTC as "GMT+09:00", "GMT-05:00", "GMT-03:30";
// zero is "GMT-00:00". Follows TZ.
std::string getTimeZoneOffSet();

// The text for an offset of `seconds` east of UTC (whole minutes shown).
std::string timeZoneText(long seconds);

}  // namespace KOVA::Platform::Info

namespace KOVA::Platform::FileSystem {

// A system-clock time in 100-nanosecond ticks.
using FileTimePoint =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>;

// The process's current folder; empty when it cannot be read.
std::filesystem::path bundlePath();

// The user's Documents folder: XDG_DOCUMENTS_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config; read as
// Xdg::userDirFromText says), else
// home + "/Documents"; empty without a home folder.
std::filesystem::path documentDirectory();

// $HOME, else the user database's home folder; empty without either.
std::filesystem::path homeDirectory();

// Folder of the running executable + "resources".
std::filesystem::path mainResourceDirectory();

// $TMPDIR when set and not empty, else "/tmp".
std::filesystem::path tempDirectory();

// The file's birth time in whole seconds (its status-change time where the
// file system keeps none); the clock's epoch when the file cannot be read.
FileTimePoint creationDate(const std::filesystem::path& path);

// File names of the regular files directly in `folder` whose extension is
// exactly ".so", in directory order. Empty when the folder does not exist;
// a folder that cannot be walked throws std::filesystem::filesystem_error.
std::vector<std::string> loadLibrariesFromFolder(const std::string& folder);

}  // namespace KOVA::Platform::FileSystem
