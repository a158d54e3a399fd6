/*
 * Wraps the platform layer for the launcher front end. Most members pass their arguments unchanged
 * to a KOVA::Platform::Misc function and return its result. Two members do their own work.
 * extractIconPathFromMetaJson turns every failure into a std::runtime_error whose text comes from
 * the error table. updateLauncherRegstryInfo rewrites existing entries in the key store in a fixed
 * order and ends with the shell cache rename; only that last step decides its result. No member
 * keeps state, so the calls need no particular order.
 */
#include "platform/launcher_platform.h"

#include <any>
#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/error_messages.h"
#include "core/file_io.h"
#include "core/json_container.h"
#include "platform/bsdiff.h"
#include "platform/crash_dump.h"
#include "platform/key_store.h"
#include "platform/misc_files.h"
#include "platform/misc_process.h"
#include "platform/misc_registry.h"
#include "platform/misc_shell.h"

namespace KOVA::Core {

namespace {

namespace Misc = Platform::Misc;
namespace KeyStore = Platform::KeyStore;
using KeyStore::Hive;
using KeyStore::Status;
using KeyStore::Value;

// Keys into errorMessageTable: the first is used when the file cannot be read and when its text is
// not JSON, the second for every other failure.
constexpr ErrorMessageTable::Key kUnreadableMeta{1, 29};
constexpr ErrorMessageTable::Key kMetaFailure{1, 31};
// What the launcher's own runtime says for a failed std::any_cast.
constexpr const char* kBadAnyCast = "Bad any_cast";

// The uninstall entry whose name holds a space; the one without the space comes from
// Misc::kLauncherUninstallKey.
constexpr const char* kSpacedUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Skyharbor Launcher_is1";
constexpr const char* kSchemeCommandKey = "kovalauncher\\shell\\open\\command";
constexpr const char* kShellCacheKey = "Local Settings\\Software\\Microsoft\\Windows\\Shell\\MuiCache";
// A value name must contain both parts to be renamed; kCachedName is the text written into each
// such value.
constexpr const char* kCachedNameParts[] = {"Kova_Updater.exe", "SkyharborLauncherHelper.exe"};
constexpr const char* kCachedName = "Skyharbor Launcher";

// Writes into an existing key only; a missing key is passed over.
void writeExisting(Hive hive, const char* key, std::vector<std::pair<std::string, Value>> values)
{
    (void)KeyStore::writeValues(hive, key, values, false);
}

// Lists the value names of the cache key, collects those that match, and rewrites them all in one
// call. Returns true when there was nothing to do and false when the store failed.
bool renameCachedApplications()
{
    std::vector<std::string> names;
    // Any other status, Ok in practice, goes on to the matching below.
    switch (KeyStore::valueNames(Hive::ClassesRoot, kShellCacheKey, names)) {
    case Status::NoKey:
        return true;
    case Status::Failed:
        return false;
    default:
        break;
    }
    std::vector<std::pair<std::string, Value>> renamed;
    for (const std::string& name : names) {
        bool matches = true;
        // A plain std::string::find, so this match is case-sensitive even though the store
        // compares names without case; a name holding only "Kova_Updater.exe" stays false and is
        // left alone.
        for (const char* part : kCachedNameParts)
            matches = matches && name.find(part) != std::string::npos;
        if (matches)
            renamed.emplace_back(name, std::string(kCachedName));
    }
    // When nothing matched, returning here leaves the document untouched instead of replacing it
    // with no change.
    if (renamed.empty())
        return true;
    // A single writeValues call stores every rename or none of them. The key must still exist: if
    // it was removed after valueNames, the call answers NoKey, which is not Ok, so the result is
    // false.
    return KeyStore::writeValues(Hive::ClassesRoot, kShellCacheKey, renamed, false) == Status::Ok;
}

}  // namespace

// getString and getCurrentPath are defined in machine_info.cpp.

int LauncherPlatform::bsdiff(const std::string& oldPath, const std::string& newPath, const std::string& patchPath)
{
    return Misc::bsdiff(oldPath, newPath, patchPath);
}

int LauncherPlatform::bspatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                              bool& stop)
{
    return Misc::bspatch(oldPath, newPath, patchPath, stop);
}

bool LauncherPlatform::FindProcessByNamePath(std::wstring name, std::wstring path)
{
    return Misc::FindProcessByNamePath(std::move(name), std::move(path));
}

unsigned long LauncherPlatform::GetProcessIdByNameExceptSelf(std::wstring name, unsigned long skip)
{
    return Misc::GetProcessIdByNameExceptSelf(std::move(name), skip);
}

bool LauncherPlatform::isDuplicateRun() { return Misc::isDuplicateRun(); }
bool LauncherPlatform::isDuplicateRunEx() { return Misc::isDuplicateRunEx(); }
void LauncherPlatform::releaseDuplicateChecker() { Misc::releaseDuplicateChecker(); }

bool LauncherPlatform::copyFile(std::string from, std::string to, bool failIfExists)
{
    return Misc::copyFile(std::move(from), std::move(to), failIfExists);
}

void LauncherPlatform::removeFileReadonlyAttribute(const std::string& path)
{
    Misc::removeFileReadonlyAttribute(path);
}

double LauncherPlatform::getDiskRemainSize(const std::string& path) { return Misc::getDiskRemainSize(path); }
std::string LauncherPlatform::getDefaultInstallPath() { return Misc::getDefaultInstallPath(); }

std::string LauncherPlatform::getSelectedDirectory(std::string initialFolder)
{
    return Misc::getSelectedDirectory(std::move(initialFolder));
}

bool LauncherPlatform::createLauncherShortCut(std::string name, std::string iconPath, std::string target)
{
    return Misc::createLauncherShortCut(std::move(name), std::move(iconPath), std::move(target));
}

bool LauncherPlatform::createStartMenuIcon(std::string name, std::string iconPath, std::string target)
{
    return Misc::createStartMenuIcon(std::move(name), std::move(iconPath), std::move(target));
}

void LauncherPlatform::deleteLauncherShortCut(std::string name) { Misc::deleteLauncherShortCut(std::move(name)); }
void LauncherPlatform::deleteStartMenuIcon(std::string name) { Misc::deleteStartMenuIcon(std::move(name)); }
bool LauncherPlatform::isLauncherShortCutLnk(std::string name) { return Misc::isLauncherShortCutLnk(std::move(name)); }
void LauncherPlatform::openUrl(std::string address) { Misc::openUrl(std::move(address)); }
void LauncherPlatform::deleteCache(std::string address) { Misc::deleteCache(std::move(address)); }

int LauncherPlatform::executeExternalApp(const std::filesystem::path& program, const std::string& parameters)
{
    return Misc::executeExternalApp(program, parameters);
}

bool LauncherPlatform::getAppRegVersion(int& major, int& minor, int& patch, int& build)
{
    return Misc::getAppRegVersion(major, minor, patch, build);
}

bool LauncherPlatform::setAppRegVersion(int major, int minor, int patch, int build)
{
    return Misc::setAppRegVersion(major, minor, patch, build);
}

std::string LauncherPlatform::getInstalledLauncherPath() { return Misc::getInstalledLauncherPath(); }

bool LauncherPlatform::isVCRedistVersionLower(int major, int minor)
{
    return Misc::isInstalledVCRedistVersionLower(major, minor) != 0;
}

bool LauncherPlatform::regUninstaller(std::string entry, std::string version, std::string displayName,
                                      std::string uninstallCommand, std::string installLocation,
                                      std::string displayIcon)
{
    return Misc::regUninstaller(std::move(entry), std::move(version), std::move(displayName),
                                std::move(uninstallCommand), std::move(installLocation), std::move(displayIcon));
}

void LauncherPlatform::setDump() { Misc::setDump(); }

std::string LauncherPlatform::extractIconPathFromMetaJson(const std::filesystem::path& file)
{
    std::error_code ec;
    const std::string text = readFileText(file, ec);  // an unreadable file raises from here
    // This throw sits outside the try below, so none of those handlers rewrap its message.
    if (ec) {
        throw std::runtime_error("fail to read to file - " + errorMessageTable.at(kUnreadableMeta) + "-" +
                                 std::to_string(ec.value()));
    }
    std::string message;
    // The handler order matters. nlohmann's exceptions and std::bad_any_cast both derive from
    // std::exception, so listing std::exception first would catch them with the wrong table text.
    try {
        const JsonContainer meta(text);
        return std::any_cast<std::string>(meta.get(LauncherFamily::iconKey));
    } catch (const nlohmann::json::exception& e) {
        message = errorMessageTable.at(kUnreadableMeta) + "- " + e.what();
    } catch (const std::bad_any_cast&) {
        message = errorMessageTable.at(kMetaFailure) + "- " + kBadAnyCast;
    } catch (const std::exception& e) {
        message = errorMessageTable.at(kMetaFailure) + "- " + e.what();
    } catch (...) {
        message = errorMessageTable.at(kMetaFailure) + "- " + std::to_string(errno);
    }
    // The message is built inside the handlers and thrown only here, after the try, so this throw
    // cannot be caught again by the same handlers.
    throw std::runtime_error(message);
}

bool LauncherPlatform::updateLauncherRegstryInfo(const std::string& displayName, const std::string& displayVersion,
                                                 const std::string& installLocation, const std::string& exePath)
{
    // The status of both uninstall writes is dropped, so a missing or failing entry does not
    // change the result.
    writeExisting(Hive::LocalMachine, kSpacedUninstallKey,
                  {{"DisplayName", displayName}, {"DisplayVersion", displayVersion}});
    writeExisting(Hive::LocalMachine, Misc::kLauncherUninstallKey,
                  {{"DisplayName", displayName},
                   {"DisplayVersion", displayVersion},
                   {"InstallLocation", installLocation}});
    // This sets the key's default value, the name "". For exePath /opt/k/launcher it stores
    // "/opt/k/launcher" "%1", quotes included. The desktop handler is registered only when the
    // command key existed and this write answered Ok.
    if (KeyStore::writeValues(Hive::ClassesRoot, kSchemeCommandKey, {{"", "\"" + exePath + "\" \"%1\""}}, false) ==
        Status::Ok)
        (void)Misc::registerUrlSchemeHandler(exePath);
    return renameCachedApplications();
}

void LauncherPlatform::changeFilePermission(const std::string&) {}

}  // namespace KOVA::Core
