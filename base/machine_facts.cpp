/*
 * Answers locale and folder questions from the environment. The UI language is a per-thread
 * Windows-style id that getString normalises before its resource lookup. getLanguage turns the
 * POSIX locale variables into a dash-separated tag. The data folder follows the XDG rules, falling
 * back to HOME and then to the password database entry. The pure functions take their inputs as
 * arguments, and the no-argument ones read the environment on each call.
 */
#include "base/machine_facts.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace KOVA::Platform {

namespace {

// Windows ids of the languages the UI-language normalisation deals with.
constexpr unsigned short kPrimaryChinese = 4;
constexpr unsigned short kChineseTraditional = 0x0404;
constexpr unsigned short kChineseSimplified = 0x0804;
constexpr unsigned short kEnglishNeutral = 9;
constexpr unsigned short kEnglishUnitedStates = 0x0409;
// The low 10 bits hold the primary language and the bits above them hold the sub-language.
constexpr unsigned short kPrimaryLanguageMask = 0x03FF;
constexpr int kSubLanguageShift = 10;

// Primary languages whose UI language is kept as it is.
constexpr std::array<unsigned short, 14> kKeptPrimaryLanguages = {
    1, 7, 9, 10, 12, 16, 17, 18, 22, 25, 30, 31, 33, 42};

constexpr const char* kDataSuffix = "/.local/share";

// Each thread starts at 0x0409 and keeps whatever getString or setThreadUILanguage last stored.
thread_local unsigned short threadUILanguage = kEnglishUnitedStates;

// The programs carry no string table: every resource number gives the
// empty text.
std::string loadStringResource(int /*number*/) { return {}; }

// atoi's reading of the id (leading digits, 0 when none), without its
// undefined behaviour on overflow.
int resourceNumber(const std::string& id)
{
    errno = 0;
    // "12ab" reads as 12 and "ab" as 0; a value outside int, such as "3000000000" with a 64-bit
    // long, also gives 0.
    const long value = std::strtol(id.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN)
        return 0;
    return static_cast<int>(value);
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable and a variable set to "" both give "".
    return value != nullptr ? std::string(value) : std::string();
}

// Only a leading '/' counts, so a relative XDG_DATA_HOME is skipped.
bool isAbsolute(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

}  // namespace

namespace Misc {

std::string getString(std::string id)
{
    const unsigned short current = getThreadUILanguage();
    const unsigned short settled = normalizeUILanguage(current);
    // The normalised id is stored back, so it stays in place for later calls on the same thread.
    if (settled != current)
        setThreadUILanguage(settled);
    return loadStringResource(resourceNumber(id));
}

std::string getLanguage()
{
    return languageTagFromLocale(environment("LANGUAGE"), environment("LC_ALL"), environment("LC_MESSAGES"),
                                 environment("LANG"));
}

unsigned short getThreadUILanguage() { return threadUILanguage; }

void setThreadUILanguage(unsigned short languageId) { threadUILanguage = languageId; }

unsigned short normalizeUILanguage(unsigned short languageId)
{
    // Example: 0x0404 gives primary 4 and sub 1, so Traditional; 0x0804 gives sub 2, so
    // Simplified.
    const unsigned short primary = languageId & kPrimaryLanguageMask;
    const unsigned short sub = static_cast<unsigned short>(languageId >> kSubLanguageShift);
    if (primary == kPrimaryChinese) {
        // Taiwan, Hong Kong SAR and Macao SAR read Traditional Chinese.
        return (sub == 1 || sub == 3 || sub == 5) ? kChineseTraditional : kChineseSimplified;
    }
    // Example: 0x0409 has primary 9, which is in the list, so it is returned unchanged,
    // sub-language included; primary 2 is not in the list and falls to 9.
    if (std::find(kKeptPrimaryLanguages.begin(), kKeptPrimaryLanguages.end(), primary) !=
        kKeptPrimaryLanguages.end())
        return languageId;
    return kEnglishNeutral;
}

std::string languageTagFromLocale(std::string_view language, std::string_view lcAll,
                                  std::string_view lcMessages, std::string_view lang)
{
    std::string_view chosen;
    // Takes the first non-empty segment of the colon list: ":fr_FR:de" skips the empty front and
    // picks "fr_FR".
    while (!language.empty() && chosen.empty()) {
        const size_t colon = language.find(':');
        chosen = language.substr(0, colon);
        language = colon == std::string_view::npos ? std::string_view() : language.substr(colon + 1);
    }
    // These apply only when LANGUAGE gave nothing, and the first non-empty one of them wins.
    for (std::string_view candidate : {lcAll, lcMessages, lang}) {
        if (!chosen.empty())
            break;
        chosen = candidate;
    }

    // Drops the codeset and modifier: "de_DE@euro" and "de_DE.UTF-8" both give "de_DE", and
    // "C.UTF-8" gives "C".
    std::string tag(chosen.substr(0, chosen.find_first_of(".@")));
    if (tag.empty() || tag == "C" || tag == "POSIX")
        return "en-US";
    // Example: "ko_KR" becomes "ko-KR".
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::filesystem::path localDataFolder(std::string_view xdgDataHome, std::string_view home,
                                      std::string_view userDatabaseHome)
{
    return Xdg::dataHome(xdgDataHome, home, userDatabaseHome);
}

}  // namespace Misc

namespace Info {

std::string getOsLanguage() { return Misc::getLanguage(); }

}  // namespace Info

namespace FileSystem {

std::filesystem::path applicationSupportDirectory() { return Xdg::dataHome(); }

}  // namespace FileSystem

namespace Xdg {

std::string userDatabaseHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it sets no limit, so a fixed starting size is used.
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small, so it is doubled and the lookup retried; any other
    // failure leaves found null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr)
        return {};
    return found->pw_dir;
}

std::filesystem::path dataHome(std::string_view xdgDataHome, std::string_view home, std::string_view userDatabaseHome)
{
    // Order: an absolute XDG_DATA_HOME as it is, then HOME with the suffix, then the database home
    // with the suffix; with none of them usable, the suffix on its own. Example: HOME="/home/u"
    // gives "/home/u/.local/share".
    if (isAbsolute(xdgDataHome))
        return std::filesystem::path(xdgDataHome);
    if (isAbsolute(home))
        return std::filesystem::path(std::string(home) + kDataSuffix);
    // The database home is only checked for being non-empty, not for being absolute.
    if (!userDatabaseHome.empty())
        return std::filesystem::path(std::string(userDatabaseHome) + kDataSuffix);
    return std::filesystem::path(kDataSuffix);
}

std::filesystem::path dataHome()
{
    const std::string xdgDataHome = environment("XDG_DATA_HOME");
    const std::string home = environment("HOME");
    // The password database is only consulted when neither variable is usable.
    if (isAbsolute(xdgDataHome) || isAbsolute(home))
        return dataHome(xdgDataHome, home, {});
    return dataHome({}, {}, userDatabaseHome());
}

}  // namespace Xdg

}  // namespace KOVA::Platform
