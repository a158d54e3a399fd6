/*
 * Reads and writes the launcher's and games' entries through KeyStore, always in
 * Hive::LocalMachine. readNumber and readText wrap KeyStore::readValue and turn a failed status or
 * a wrong value type into nullopt or "". readText also writes a diagnostic. The version getter and
 * setter walk kVersionNames in step with four outputs or inputs. The VC check reads its two
 * numbers and leaves the comparison to vcRuntimeVersionLower, which works without a store.
 */
#include "platform/misc_registry.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "platform/key_store.h"

namespace KOVA::Platform::Misc {

namespace {

using KeyStore::Hive;
using KeyStore::Status;
using KeyStore::Value;

// Order matters: index i pairs with the i-th output in getAppRegVersion and the i-th input in
// setAppRegVersion.
constexpr const char* kVersionNames[] = {"VersionMajor", "VersionMinor", "VersionPatch", "VersionBuild"};

// The number `name` of `key`; nullopt when the key or value is missing, the
// value is text, or the store cannot be read.
std::optional<std::uint32_t> readNumber(const char* key, const char* name)
{
    Value value;
    if (KeyStore::readValue(Hive::LocalMachine, key, name, value) != Status::Ok)
        return std::nullopt;
    // A value of any type other than std::uint32_t, text included, gives nullopt.
    if (const auto* number = std::get_if<std::uint32_t>(&value))
        return *number;
    return std::nullopt;
}

// Text of `name` of `key`, with the registry reader's diagnostics on the wide
// error stream.
std::string readText(const char* key, const char* name)
{
    Value value;
    // NoKey and Failed share one message. Each listed status other than Ok returns "" at once.
    switch (KeyStore::readValue(Hive::LocalMachine, key, name, value)) {
    case Status::Ok:
        break;
    case Status::NoKey:
    case Status::Failed:
        std::wcerr << L"Failed to open registry key" << std::endl;
        return {};
    case Status::NoValue:
        std::wcerr << L"Failed to read registry value" << std::endl;
        return {};
    }
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    std::wcerr << L"Incorrect registry value type" << std::endl;
    return {};
}

}  // namespace

bool getAppRegVersion(int& major, int& minor, int& patch, int& build)
{
    // The entry is checked first, so a missing entry leaves all four outputs untouched. After this
    // point the result is always true, even when every value is missing.
    if (KeyStore::openKey(Hive::LocalMachine, kLauncherUninstallKey) != Status::Ok) {
        std::cerr << "Failed to open registry key." << std::endl;
        return false;
    }
    int* const outputs[] = {&major, &minor, &patch, &build};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::optional<std::uint32_t> number = readNumber(kLauncherUninstallKey, kVersionNames[i]);
        *outputs[i] = number ? static_cast<int>(*number) : 0;
        if (!number)
            std::cerr << "Failed to open registry key: " << kVersionNames[i] << std::endl;
    }
    return true;
}

bool setAppRegVersion(int major, int minor, int patch, int build)
{
    int error = 0;
    if (KeyStore::createKey(Hive::LocalMachine, kLauncherUninstallKey, &error) != Status::Ok) {
        std::cerr << "Failed to open or create key. Error: " << error << std::endl;
        return false;
    }
    const int numbers[] = {major, minor, patch, build};
    std::vector<std::pair<std::string, Value>> values;
    for (std::size_t i = 0; i < 4; ++i)
        values.emplace_back(kVersionNames[i], static_cast<std::uint32_t>(numbers[i]));
    if (KeyStore::writeValues(Hive::LocalMachine, kLauncherUninstallKey, values, true) != Status::Ok) {
        std::cerr << "Failed to write registry key: " << kVersionNames[0] << std::endl;
        return false;
    }
    return true;
}

std::string getInstalledLauncherPath() { return readText(kLauncherUninstallKey, "InstallLocation"); }

int vcRuntimeVersionLower(unsigned installedMajor, unsigned installedMinor, int major, int minor)
{
    // A negative asked number becomes a huge unsigned one, so the result is then 1. Example:
    // installed 14.38 against asked 14.40 compares 14 == 14 and then 38 <= 40, giving 1. Against
    // asked 14.30 it gives 0.
    const auto asked = std::pair{static_cast<unsigned>(major), static_cast<unsigned>(minor)};
    return std::pair{installedMajor, installedMinor} <= asked ? 1 : 0;
}

int isInstalledVCRedistVersionLower(int major, int minor)
{
    std::uint32_t installedMajor = 0;
    std::uint32_t installedMinor = 0;
    // On failure both stay 0, and 0.0 is <= every asked pair, so the result is 1.
    if (KeyStore::openKey(Hive::LocalMachine, kVCRuntimeKey) != Status::Ok) {
        std::cerr << "Failed to open registry key." << std::endl;
    } else {
        if (std::optional<std::uint32_t> number = readNumber(kVCRuntimeKey, "Major"))
            installedMajor = *number;
        else
            std::cerr << "Failed to read Major version." << std::endl;
        if (std::optional<std::uint32_t> number = readNumber(kVCRuntimeKey, "Minor"))
            installedMinor = *number;
        else
            std::cerr << "Failed to read Minor version." << std::endl;
    }
    return vcRuntimeVersionLower(installedMajor, installedMinor, major, minor);
}

bool regUninstaller(std::string entry, std::string version, std::string displayName,
                    std::string uninstallCommand, std::string installLocation,
                    std::string displayIcon)
{
    // With entry "Game" and version "1.2", the key becomes kGameUninstallRoot + "Game.1.2". An
    // empty version leaves just "Game".
    std::string name = std::move(entry);
    if (!version.empty())
        name += "." + version;
    // The caller's strings are moved in. Only Publisher is fixed.
    const std::vector<std::pair<std::string, Value>> values{
        {"Publisher", std::string(kGamePublisher)},
        {"UninstallString", std::move(uninstallCommand)},
        {"DisplayName", std::move(displayName)},
        {"DisplayIcon", std::move(displayIcon)},
        {"InstallLocation", std::move(installLocation)},
    };
    return KeyStore::writeValues(Hive::LocalMachine, kGameUninstallRoot + name, values, true) ==
           Status::Ok;
}

}  // namespace KOVA::Platform::Misc
