/*
 * Tests the device and host information helpers of Info, Misc and FileSystem in two ways. Pure
 * parsing functions are fed fixed texts: time zone offsets, machine and kernel release names,
 * locale values, cpuinfo and TCP tables, and saved PCI lists. The live getters are compared with
 * what this machine reports through /proc, /sys or small programs read by firstLineOf. ScopedEnv
 * drives the environment-dependent answers and restores each variable when its scope ends.
 * Listener holds real sockets for the port tests, and the window test uses an Xvfb display to
 * check which window Misc::activeWindow raises and focuses.
 */
#include "platform/device_info.h"

// gtest before Xlib: Xlib's macros (None, Bool) would break gtest's names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/misc_process.h"
#include "support/standin_process.h"
#include "support/test_util.h"
#include "support/xvfb_display.h"

namespace {

using namespace KOVA::Platform;

// Runs a program and gives its first output line.
std::string firstLineOf(const std::vector<std::string>& argv)
{
    ChildProcess child;
    std::string line;
    ChildOptions options;
    // Only the first callback that yields a non-empty line sets it, and later output is ignored. A
    // callback whose text splits to nothing leaves line empty, so a later one can still fill it.
    options.onStdoutLine = [&line](const std::string& text) {
        if (line.empty())
            line = kova_test::splitLines(text).empty() ? "" : kova_test::splitLines(text).front();
    };
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller gets whatever line was read, possibly an empty one.
    EXPECT_TRUE(child.start(argv, std::move(options))) << child.errorText();
    const auto exit = child.wait();
    EXPECT_TRUE(exit && exit->succeeded());
    return line;
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // The old value and whether one existed are taken before the change. A null value unsets the
    // variable instead of setting it.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was absent before is unset again rather than left set to an empty string.
    ~ScopedEnv()
    {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Tells "unset" apart from "set to an empty string", which old_ alone cannot do.
    bool had_ = false;
    std::string old_;
};

// --- Time zone ----------------------------------------------------------

struct ZoneCase {
    const char* name;
    const char* tz;
    const char* expected;
};

// POSIX TZ strings give the offset with the opposite sign: JST-9 is nine hours east of UTC and is
// expected as GMT+09:00, while EST5 is expected as GMT-05:00.
class TimeZoneText : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(TimeZoneText, FollowsTheTzSetting)
{
    ScopedEnv tz("TZ", GetParam().tz);
    EXPECT_EQ(Info::getTimeZoneOffSet(), GetParam().expected);
}

// The last case fixes that a zero offset is written with a minus sign, GMT-00:00. The lambda names
// each instance after its case.
INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneText,
                         ::testing::Values(ZoneCase{"EastOfUtc", "JST-9", "GMT+09:00"},
                                           ZoneCase{"WestOfUtc", "EST5", "GMT-05:00"},
                                           ZoneCase{"HalfHourWest", "NST3:30", "GMT-03:30"},
                                           ZoneCase{"HalfHourEast", "IST-5:30", "GMT+05:30"},
                                           ZoneCase{"UtcHasTheMinusSign", "UTC0", "GMT-00:00"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The offset is -(10800 + 1800 + 59) = -12659 seconds. The 59 extra seconds are dropped, not
// rounded, so the text is GMT-03:30 and not GMT-03:31.
TEST(TimeZoneText, DropsSecondsBeyondWholeMinutes)
{
    EXPECT_EQ(Info::timeZoneText(-(3 * 3600 + 30 * 60 + 59)), "GMT-03:30");
}

// timegm reads the parsed fields as UTC, so the value falls between the two clock readings only if
// the text is UTC and not local time. Nineteen characters is the length of YYYY-MM-DD HH:MM:SS.
TEST(GmtNow, IsTheCurrentUtcTimeAsText)
{
    const std::time_t before = std::time(nullptr);
    const std::string text = Info::getGMTNowDateTime();
    const std::time_t after = std::time(nullptr);
    std::tm parsed{};
    ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr) << text;
    const std::time_t read = ::timegm(&parsed);
    EXPECT_GE(read, before);
    EXPECT_LE(read, after);
    EXPECT_EQ(text.size(), 19u);
}

// --- Pure answers -------------------------------------------------------

TEST(CpuType, WordsForTheMachineNames)
{
    // Machine names with no word of their own, riscv64 and the empty string among them, give
    // unknown.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x86_64", "x64"}, {"aarch64", "arm64"}, {"i686", "x86"}, {"i386", "x86"},
        {"armv7l", "arm"}, {"ia64", "Intel Itanium - based"},   {"riscv64", "unknown"},
        {"", "unknown"}};
    for (const auto& [machine, word] : cases)
        EXPECT_EQ(Misc::cpuTypeFromMachine(machine), word) << machine;
}

TEST(CpuType, MatchesThisMachine)
{
    // The machine name comes from uname -m, so the test holds on any architecture.
    const std::string machine = firstLineOf({"uname", "-m"});
    EXPECT_EQ(Misc::getCpuType(), Misc::cpuTypeFromMachine(machine));
}

TEST(MemoryGiB, TwoDecimals)
{
    // Bytes are divided by 2^30 and rounded to two decimals. A third of a GiB (357913941 bytes,
    // about 0.3333) gives 0.33, while two thirds (715827882 bytes, about 0.6667) gives 0.67, so
    // the value is rounded and not cut.
    const std::vector<std::pair<long long, double>> cases = {
        {17179869184LL, 16.00},              // exactly 16 GiB
        {8589934592LL + 536870912LL, 8.50},  // 8.5 GiB
        {1073741824LL / 3, 0.33},            // a third rounds down
        {1073741824LL * 2 / 3, 0.67},        // two thirds round up
        {0, 0.00}};
    for (const auto& [bytes, gib] : cases)
        EXPECT_DOUBLE_EQ(Misc::memoryGiB(bytes), gib) << bytes;
}

TEST(KernelVersion, NumbersOfTheRelease)
{
    // In these examples the -amd64 suffix adds nothing, while -fc-v1607 adds 1607. A release with
    // no digits gives an empty string.
    EXPECT_EQ(Misc::versionFromKernelRelease("6.1.0-18-amd64"), "6.1.0.18");
    EXPECT_EQ(Misc::versionFromKernelRelease("5.15.0"), "5.15.0");
    EXPECT_EQ(Misc::versionFromKernelRelease("6.18.44-fc-v1607"), "6.18.44.1607");
    EXPECT_EQ(Misc::versionFromKernelRelease("custom"), "");
}

TEST(Region, TerritoryOfTheLocaleInForce)
{
    struct Case {
        const char* name;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* region;
    };
    // The cases fix the order LC_ALL, then LC_MESSAGES, then LANG, with empty values skipped. The
    // territory is the part after _ up to . or @, in upper case. A C locale in LC_ALL gives no
    // region even when LANG has one, and so does a numeric territory such as 419.
    const Case cases[] = {
        {"LangWithCodeset", "", "", "ko_KR.UTF-8", "KR"},
        {"LcAllWins", "de_AT.UTF-8", "fr_FR", "ko_KR", "AT"},
        {"MessagesBeforeLang", "", "pt_BR", "en_US", "BR"},
        {"Modifier", "", "", "sr_RS@latin", "RS"},
        {"LowerCaseTerritory", "", "", "en_gb", "GB"},
        {"NoTerritory", "", "", "fr.UTF-8", ""},
        {"CLocaleOverridesLang", "C", "", "ko_KR.UTF-8", ""},
        {"NumericRegion", "", "", "es_419.UTF-8", ""},
        {"Nothing", "", "", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Misc::regionFromLocale(c.lcAll, c.lcMessages, c.lang), c.region) << c.name;
}

TEST(Region, ReadsTheEnvironment)
{
    // LC_ALL and LC_MESSAGES are unset, so LANG alone decides the answer.
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", nullptr);
    ScopedEnv lang("LANG", "ja_JP.UTF-8");
    EXPECT_EQ(Misc::getCountry(), "JP");
}

// The expected answers are an empty advertising id, empty mobile country and network codes, and
// limited ad tracking.
TEST(AdvertisingId, NoneHereSoTrackingIsLimited)
{
    EXPECT_EQ(Misc::getAdvertisingId(), "");
    EXPECT_TRUE(Misc::getIsLimitAdTracking());
    EXPECT_EQ(Misc::getMcc(), "");
    EXPECT_EQ(Misc::getMnc(), "");
}

// --- Against this machine -----------------------------------------------

TEST(Machine, CpuModelIsTheFirstModelNameOfCpuinfo)
{
    // The expected model is the text after ": " on the first line that starts with "model name".
    // It stays empty when cpuinfo has no such line.
    const std::string cpuinfo = kova_test::readAll("/proc/cpuinfo");
    std::string expected;
    for (const std::string& line : kova_test::splitLines(cpuinfo)) {
        if (line.rfind("model name", 0) == 0) {
            expected = line.substr(line.find(':') + 2);
            break;
        }
    }
    EXPECT_EQ(Misc::getCPUModel(), expected);
    EXPECT_EQ(Info::getCPUModel(), expected);
}

TEST(Machine, CpuModelFromCpuinfoText)
{
    // Trailing spaces of the value are dropped, the first model name wins, and a text without any
    // model name gives nullopt rather than an empty string.
    EXPECT_EQ(Misc::cpuModelFromCpuinfo("processor\t: 0\nmodel name\t: Fast Chip  \nprocessor\t: 1\n"
                                        "model name\t: Other Chip\n"),
              "Fast Chip");
    EXPECT_EQ(Misc::cpuModelFromCpuinfo("processor\t: 0\nHardware\t: board\n"), std::nullopt);
}

TEST(Machine, HostAndUserNames)
{
    // The names are compared with the output of hostname and id -un rather than fixed texts, so
    // the test holds on any machine.
    EXPECT_EQ(Misc::getDeviceName(), firstLineOf({"hostname"}));
    EXPECT_EQ(Misc::getUserName(), firstLineOf({"id", "-un"}));
}

TEST(Machine, MemoryIsMemTotal)
{
    // MemTotal: is 9 characters long. stoll skips the spaces after it and stops at the kB unit,
    // and that value times 1024 is the expected byte count.
    long long kib = 0;
    for (const std::string& line : kova_test::splitLines(kova_test::readAll("/proc/meminfo"))) {
        if (line.rfind("MemTotal:", 0) == 0)
            kib = std::stoll(line.substr(9));
    }
    ASSERT_GT(kib, 0);
    EXPECT_EQ(Misc::getPhysicallyInstalledSystemMemory(), kib * 1024);
    EXPECT_EQ(Info::getPhysicallyInstalledSystemMemory(), kib * 1024);
    EXPECT_DOUBLE_EQ(Misc::getPhysicallyInstalledSystemMemoryGB(), Misc::memoryGiB(kib * 1024));
}

TEST(Machine, OsVersionFromTheKernelRelease)
{
    EXPECT_EQ(Misc::getOsVersion(), Misc::versionFromKernelRelease(firstLineOf({"uname", "-r"})));
    EXPECT_FALSE(Misc::getOsVersion().empty());
    EXPECT_EQ(Misc::getAppVersion(), "");
}

TEST(Machine, OneAdapterNamePerDisplayDevice)
{
    // Display controllers are PCI base class 0x03. A machine without any
    // (a build server) is covered by GpuModelList below, which gives libpci
    // a saved device list and checks the names and their order.
    std::size_t displayDevices = 0;
    std::error_code error;
    // Given an error_code, the iterator does not throw when /sys/bus/pci/devices is missing. The
    // loop then runs zero times, so no adapter names are expected.
    for (const auto& device : std::filesystem::directory_iterator("/sys/bus/pci/devices", error)) {
        if (kova_test::readAll(device.path() / "class").rfind("0x03", 0) == 0)
            ++displayDevices;
    }
    const std::vector<std::string> names = Misc::getGPUModelList();
    // One non-empty name per display device, and Info must give the same list as Misc.
    EXPECT_EQ(names.size(), displayDevices);
    for (const std::string& name : names)
        EXPECT_FALSE(name.empty());
    EXPECT_EQ(Info::getGPUModelList(), names);
}

TEST(Machine, ProcessIdByNameIgnoresCase)
{
    ChildProcess sleeper;
    ASSERT_TRUE(sleeper.start({"sleep", "30"}));
    // Asking for SLEEP in capitals checks that letter case is ignored. Another sleep process
    // started earlier can hold a lower id, which is why the check is LE and not EQ.
    const long found = Misc::getProcessorID("SLEEP");
    EXPECT_GT(found, 0);
    EXPECT_LE(found, sleeper.pid());  // the lowest id named so
    // A name no process has gives 0, not an error.
    EXPECT_EQ(Misc::getProcessorID("no-such-program-here"), 0);
    sleeper.kill();
    sleeper.wait();
}

// --- Graphics adapters of a saved device list ----------------------------

// A device list as `lspci -D -x` saves it, devices in no particular order:
// each device's address line, then its configuration space in hex. Only
// the first 16 bytes matter here: vendor and device id (bytes 0-3) and the
// class (byte 11 the base class, 0x03 for every kind of display; byte 10 the
// subclass).
const char* const kSavedDevices = R"(0000:65:00.0 3D controller: NVIDIA Corporation GV100GL [Tesla V100 PCIe 16GB] (rev a1)
00: de 10 b4 1d 07 04 10 00 a1 00 02 03 00 00 00 00
10: 00 00 00 e0 0c 00 00 00 00 00 00 00 0c 00 00 00

0000:00:1f.0 ISA bridge: Intel Corporation 82371SB PIIX3 ISA [Natoma/Triton II]
00: 86 80 00 70 07 00 00 02 00 00 01 06 00 00 80 00

0000:01:00.0 VGA compatible controller: NVIDIA Corporation GP107 [GeForce GTX 1050 Ti] (rev a1)
00: de 10 82 1c 07 04 10 00 a1 00 00 03 00 00 80 00

0001:00:00.0 Display controller: Red Hat, Inc. Virtio 1.0 GPU (rev 01)
00: f4 1a 50 10 07 04 10 00 01 00 80 03 00 00 00 00

0000:00:02.0 VGA compatible controller: Intel Corporation Xeon E3-1200 v3/4th Gen Core Processor Integrated Graphics Controller (rev 06)
00: 86 80 12 04 07 04 90 00 06 00 00 03 00 00 00 00

0000:01:00.1 Audio device: NVIDIA Corporation GP107GL High Definition Audio Controller (rev a1)
00: de 10 b9 0f 06 04 10 00 a1 00 03 04 00 00 80 00

0000:00:05.0 VGA compatible controller: Device 1234:1111 (rev 02)
00: 34 12 11 11 03 00 00 00 02 00 00 03 00 00 00 00

0000:00:03.0 Ethernet controller: Intel Corporation 82540EM Gigabit Ethernet Controller (rev 03)
00: 86 80 0e 10 07 00 00 00 03 00 00 02 00 00 00 00
)";

TEST(GpuModelList, DisplayDevicesOfASavedListByNameInBusOrder)
{
    // The names as libpci reads them from Debian's pci.ids (package pci.ids,
    // which libpci depends on); QEMU's vendor id 1234 is not in that list.
    struct Case {
        const char* name;
        const char* devices;  // nullptr: no file
        std::vector<std::string> adapters;
    };
    // The saved list is unordered, but the expected names are sorted by address, domain first:
    // 0000:00:02.0, 0000:00:05.0, 0000:01:00.0, 0000:65:00.0, then 0001:00:00.0. Other device
    // kinds are left out, and a vendor missing from the name list appears as Device followed by
    // its ids.
    const Case cases[] = {
        {"MixedDevicesInBusOrder",
         kSavedDevices,
         {"Intel Corporation Xeon E3-1200 v3/4th Gen Core Processor Integrated Graphics Controller",
          "Device 1234:1111", "NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]",
          "NVIDIA Corporation GV100GL [Tesla V100 PCIe 16GB]", "Red Hat, Inc. Virtio 1.0 GPU"}},
        {"NoDisplayDevice",
         "0000:00:03.0 Ethernet controller: Intel Corporation 82540EM Gigabit Ethernet Controller (rev 03)\n"
         "00: 86 80 0e 10 07 00 00 00 03 00 00 02 00 00 00 00\n",
         {}},
        {"EmptyList", "", {}},
        // libpci stops at a line it cannot read: no part of the list is an
        // answer, not even the adapter before that line.
        {"MalformedLine",
         "0000:00:02.0 VGA compatible controller: Intel Corporation Device 0412\n"
         "00: 86 80 12 04 07 04 90 00 06 00 00 03 00 00 00 00\n"
         "10: 00 00 zz\n",
         {}},
        {"UnterminatedLine", "0000:00:02.0 VGA\n00: 86 80 12 04 07 04 90 00 06 00 00 03", {}},
        {"NoFile", nullptr, {}},
    };
    // Every case writes its own file into one temporary folder. The NoFile case writes none, and
    // the missing file must give an empty list rather than an error.
    const std::filesystem::path dir = kova_test::makeTempDir("pci");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path list = dir / (std::string(c.name) + ".txt");
        if (c.devices != nullptr)
            kova_test::writeFile(list, c.devices);
        EXPECT_EQ(Misc::gpuModelListOfSavedDevices(list), c.adapters);
    }
    std::filesystem::remove_all(dir);
}

// --- Free TCP port --------------------------------------------------------

TEST(TcpTable, PortsAndRowsOfTheTableText)
{
    // Addresses in the table are hex, with the port after the colon: 1F90 is 8080 and 1F91 is
    // 8081. The row count of 3 includes the garbage row but not the header or the blank line, and
    // only well-formed rows give ports.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 00000000:1F91 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: garbage\n"
        "\n";
    EXPECT_EQ(Misc::tcpLocalPorts(table), (std::vector<unsigned short>{8080, 8081}));
    EXPECT_EQ(Misc::tcpTableRows(table), 3);
    // The search goes up from the start port past taken ones: from 8080, with 8080 and 8081 taken,
    // it gives 8082. With 65535 taken there is no higher port, so the answer is nullopt. A free
    // 65535 is returned as it is.
    EXPECT_EQ(Misc::firstFreePort(8080, {8080, 8081}), 8082);
    EXPECT_EQ(Misc::firstFreePort(65535, {65535}), std::nullopt);
    EXPECT_EQ(Misc::firstFreePort(65535, {}), 65535);
}

// A listening socket; port 0 lets the system choose. IPv4 on loopback, or
// IPv6: dual-stack on [::] (IPV6_V6ONLY off, the Linux default), which holds
// the port for IPv4 too, or IPv6 only on [::1].
class Listener {
public:
    enum class Kind { Ipv4Loopback, Ipv6DualStack, Ipv6Only };

    // When bind or listen fails, port_ stays 0 while the socket is still closed by the destructor.
    // With port 0, getsockname reads back the port the system chose.
    explicit Listener(unsigned short port, Kind kind = Kind::Ipv4Loopback)
    {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (kind == Kind::Ipv4Loopback) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
            ipv4.sin_family = AF_INET;
            ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ipv4.sin_port = htons(port);
            length = sizeof ipv4;
        } else {
            fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // IPV6_V6ONLY is set either way, so the dual-stack kind does not rely on the system
            // default.
            const int v6only = kind == Kind::Ipv6Only ? 1 : 0;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
            auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
            ipv6.sin6_family = AF_INET6;
            ipv6.sin6_addr = kind == Kind::Ipv6Only ? in6addr_loopback : in6addr_any;
            ipv6.sin6_port = htons(port);
            length = sizeof ipv6;
        }
        // The IPv4 and IPv6 addresses share one sockaddr_storage, and length picks how much of it
        // bind and getsockname use.
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (::bind(fd_, generic, length) != 0 || ::listen(fd_, 1) != 0)
            return;
        ::getsockname(fd_, generic, &length);
        port_ = ntohs(kind == Kind::Ipv4Loopback ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                 : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    }
    ~Listener() { ::close(fd_); }
    unsigned short port() const { return port_; }  // 0 when it could not listen

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

TEST(FreeTcpPort, SkipsPortsInUse)
{
    // Two neighbouring ports held open here, and a free one above them.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Listener first(0);
        ASSERT_NE(first.port(), 0);
        // first + 2 must still fit in an unsigned short, so a first port above 65533 is tried
        // again.
        if (first.port() > 65533)
            continue;
        Listener second(static_cast<unsigned short>(first.port() + 1));
        if (second.port() == 0)
            continue;
        // This temporary Listener is destroyed at the end of the statement. Its bind only proves
        // that first + 2 was free, and the port is released again before getAvailableTCPPort runs.
        if (Listener(static_cast<unsigned short>(first.port() + 2)).port() == 0)
            continue;
        // getAvailableTCPPort prints the table size, and the captured output must start with a tab
        // and "Number of entries: ". Taken and retried up to 50 times, this setup holds the two
        // ports below one known free port.
        testing::internal::CaptureStdout();
        const std::string port = Misc::getAvailableTCPPort(first.port());
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(port, std::to_string(first.port() + 2));
        EXPECT_EQ(printed.rfind("\tNumber of entries: ", 0), 0u) << printed;
        return;
    }
    FAIL() << "no three neighbouring free ports found";
}

// True when an IPv4 socket can be bound to 0.0.0.0:`port`.
bool ipv4CanBind(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// Both listener kinds appear in /proc/net/tcp6 and not in /proc/net/tcp. The port returned must
// still differ from the one held.
TEST(FreeTcpPort, APortHeldByAnIPv6ListenerIsNotFree)
{
    struct Case {
        const char* name;
        bool dualStack;
    };
    const Case cases[] = {
        {"dual-stack listener on [::]", true},
        {"IPv6-only listener on [::1]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(0, c.dualStack ? Listener::Kind::Ipv6DualStack : Listener::Kind::Ipv6Only);
        // GTEST_SKIP returns from the whole test, so a missing IPv6 also skips any case not yet
        // run.
        if (listener.port() == 0)
            GTEST_SKIP() << "no IPv6 on this machine";
        if (c.dualStack) {
            EXPECT_FALSE(ipv4CanBind(listener.port())) << "the dual-stack listener holds the port for IPv4";
        }
        testing::internal::CaptureStdout();
        const std::string port = Misc::getAvailableTCPPort(listener.port());
        // The output is not checked, but it has to be collected to end the capture.
        testing::internal::GetCapturedStdout();
        EXPECT_NE(port, std::to_string(listener.port()));
    }
}

TEST(FreeTcpPort, NoPortAboveTheLastInUse)
{
    // The test tries to hold 65535 itself. If that fails, the port must show up in a TCP table, or
    // the call below could succeed for the wrong reason.
    Listener last(65535);
    if (last.port() == 0) {
        // Another program (another run of this test) holds it: fine as long
        // as a TCP table shows it.
        auto taken = Misc::tcpLocalPorts(kova_test::readAll("/proc/net/tcp"));
        for (unsigned short port : Misc::tcpLocalPorts(kova_test::readAll("/proc/net/tcp6")))
            taken.push_back(port);
        ASSERT_NE(std::find(taken.begin(), taken.end(), 65535), taken.end()) << "65535 is held outside TCP";
    }
    testing::internal::CaptureStdout();
    try {
        Misc::getAvailableTCPPort(65535);
        // The capture is ended on both paths, so it does not stay open into later tests.
        testing::internal::GetCapturedStdout();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(error.what(), "not found usable port");
    }
}

// --- Folders --------------------------------------------------------------

class Folders : public ::testing::Test {
protected:
    // Each test gets its own folder, named after the process id and the test, so parallel runs do
    // not clash. A folder left over from an earlier run is removed first.
    void SetUp() override
    {
        root_ = std::filesystem::temp_directory_path() /
                ("kova-device-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

TEST_F(Folders, DocumentsFromTheUserDirsFile)
{
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
        std::filesystem::path expected;
    };
    const std::filesystem::path home = root_ / "home";
    // $HOME is replaced by the HOME value, and an absolute path is taken as it is. The last
    // matching line wins. A relative path, a missing key or a missing file all fall back to
    // HOME/Documents.
    const Case cases[] = {
        {"UnderHome", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", home / "Papers"},
        {"Absolute", "# comment\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
        {"HomeItself", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home},
        {"LastLineWins", "XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", home / "b"},
        {"RelativeIgnored", "XDG_DOCUMENTS_DIR=\"docs\"\n", home / "Documents"},
        {"KeyMissing", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Documents"},
        {"NoFile", nullptr, home / "Documents"},
    };
    ScopedEnv homeEnv("HOME", home.c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").c_str());
    for (const Case& c : cases) {
        // The config folder is cleared for each case, so the NoFile case really has no file.
        std::filesystem::remove_all(root_ / "config");
        if (c.file != nullptr)
            kova_test::writeFile(root_ / "config" / "user-dirs.dirs", c.file);
        EXPECT_EQ(FileSystem::documentDirectory(), c.expected) << c.name;
    }
}

// tempDirectory follows TMPDIR and falls back to /tmp when it is unset. bundlePath is the current
// folder, and the resource folder is resources next to the running executable, as /proc/self/exe
// shows.
TEST_F(Folders, HomeTempBundleAndResources)
{
    {
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(FileSystem::homeDirectory(), "/home/someone");
    }
    {
        ScopedEnv tmp("TMPDIR", root_.c_str());
        EXPECT_EQ(FileSystem::tempDirectory(), root_);
    }
    {
        ScopedEnv tmp("TMPDIR", nullptr);
        EXPECT_EQ(FileSystem::tempDirectory(), "/tmp");
    }
    EXPECT_EQ(FileSystem::bundlePath(), std::filesystem::current_path());
    EXPECT_EQ(FileSystem::mainResourceDirectory(),
              std::filesystem::read_symlink("/proc/self/exe").parent_path() / "resources");
}

TEST_F(Folders, OnlySharedObjectsAreListed)
{
    // Only a.so is expected, so upper-case .SO, versioned libd.so.1, a folder named folder.so and
    // sub/f.so in a subfolder are all left out. A missing folder gives an empty list.
    for (const char* name : {"a.so", "b.SO", "c.txt", "libd.so.1", "e.dll"})
        kova_test::writeFile(root_ / name, "x");
    std::filesystem::create_directories(root_ / "folder.so");
    kova_test::writeFile(root_ / "sub" / "f.so", "x");
    EXPECT_EQ(FileSystem::loadLibrariesFromFolder(root_.string()), std::vector<std::string>{"a.so"});
    EXPECT_TRUE(FileSystem::loadLibrariesFromFolder((root_ / "missing").string()).empty());
}

TEST_F(Folders, CreationDateInHundredNanosecondTicks)
{
    const std::filesystem::path file = root_ / "made";
    const std::time_t before = std::time(nullptr);
    kova_test::writeFile(file, "x");
    const std::time_t after = std::time(nullptr);
    // A tick is 100 ns, 10,000,000 to the second. Comparing ticks with time() shows they count
    // from the Unix epoch, and having no remainder shows that parts of a second are dropped. A
    // missing file gives a count of 0.
    const auto ticks = FileSystem::creationDate(file).time_since_epoch().count();
    EXPECT_EQ(ticks % 10'000'000, 0);
    EXPECT_GE(ticks / 10'000'000, before);
    EXPECT_LE(ticks / 10'000'000, after);
    EXPECT_EQ(FileSystem::creationDate(root_ / "missing").time_since_epoch().count(), 0);
}

// With DISPLAY unset, both sizes are expected to be 0 and the window not landscape.
TEST(WindowMetrics, NothingWithoutADisplay)
{
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(Misc::getWindowWidth(), 0u);
    EXPECT_EQ(Misc::getWindowHeight(), 0u);
    EXPECT_FALSE(Misc::getIsLandscapeWindow());
}

// --- Raising another program's window -------------------------------------

// A viewable top-level window on the test's display, labelled with the
// process it belongs to (_NET_WM_PID) as a toolkit labels its windows.
class LabelledWindow {
public:
    // Creates a 320x200 child of the root and sets _NET_WM_PID to one 32-bit CARDINAL. Xlib takes
    // format-32 data as an array of long, hence the long copy of the pid.
    LabelledWindow(Display* display, pid_t owner) : display_(display)
    {
        id_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 200, 0, 0, 0);
        const long pid = owner;
        XChangeProperty(display, id_, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(display, id_);
        XSync(display, False);  // no window manager: mapped once the server has the request
    }
    ~LabelledWindow() { XDestroyWindow(display_, id_); }
    LabelledWindow(const LabelledWindow&) = delete;
    LabelledWindow& operator=(const LabelledWindow&) = delete;

    Window id() const { return id_; }

private:
    Display* display_;
    Window id_ = 0;
};

// The topmost child of the root window and the window with the input focus.
std::pair<Window, Window> topAndFocus(Display* display)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the root's children from bottom to top, so the last one is the topmost. The
    // list it returns must be freed with XFree.
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    const Window top = count > 0 ? children[count - 1] : 0;
    XFree(children);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return {top, focus};
}

TEST(ActiveWindow, RaisesTheShownWindowOfTheProgramNamedAndNoOther)
{
    kova_test::XvfbDisplay xvfb;
    // The unique_ptr closes the connection with XCloseDisplay when the test ends, even after a
    // failed ASSERT.
    const std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(nullptr), &XCloseDisplay);
    ASSERT_NE(connection, nullptr);
    Display* display = connection.get();

    // Two programs under names of their own (copies of sleep), so that no
    // other test's process is taken: one with a window, one without.
    const std::filesystem::path dir = kova_test::makeTempDir("raise");
    const std::string suffix = "-" + std::to_string(::getpid());
    ChildProcess owner;
    ChildProcess windowless;
    const std::pair<std::string, ChildProcess*> programs[] = {{"owner" + suffix, &owner},
                                                              {"windowless" + suffix, &windowless}};
    for (const auto& [name, child] : programs) {
        // Each copy needs execute permission, hence owner_all, and it sleeps for 600 seconds,
        // longer than the test runs.
        std::filesystem::copy_file("/bin/sleep", dir / name);
        std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
        ASSERT_TRUE(child->start({(dir / name).string(), "600"})) << child->errorText();
    }
    const LabelledWindow ownersWindow(display, owner.pid());
    const LabelledWindow cover(display, ::getpid());  // mapped last: on top

    struct Case {
        std::string name;  // the program asked for
        bool ownerShown;   // whether the owner's window is mapped
        Window raised;     // the window then on top and focused
    };
    // A name no process has, a process without a window, and the owner with its window unmapped
    // all leave the cover on top and focused. Only the owner with its window mapped, asked for in
    // capitals, gets its window raised and focused.
    const Case cases[] = {
        {"nothing" + suffix, true, cover.id()},
        {"windowless" + suffix, true, cover.id()},
        {"owner" + suffix, false, cover.id()},
        {"OWNER" + suffix, true, ownersWindow.id()},  // letter case is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.ownerShown ? "" : ", window not shown"));
        if (c.ownerShown)
            XMapWindow(display, ownersWindow.id());
        else
            XUnmapWindow(display, ownersWindow.id());
        // Before each case the cover is raised and focused again and the state is checked, so
        // every case starts from the same top window and focus.
        XRaiseWindow(display, cover.id());
        XSetInputFocus(display, cover.id(), RevertToParent, CurrentTime);
        XSync(display, False);
        ASSERT_EQ(topAndFocus(display), std::make_pair(cover.id(), cover.id()));

        Misc::activeWindow(c.name);  // returns once the display has done it
        EXPECT_EQ(topAndFocus(display), std::make_pair(c.raised, c.raised));
    }
    // The copied programs are removed once every case has run.
    std::filesystem::remove_all(dir);
}

}  // namespace
