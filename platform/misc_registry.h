// The launcher's registry entries, kept in the key store
// (platform/key_store.h): its version and install location in its uninstall
// entry, uninstall entries of games, and the installed VC runtime's version.
//
// Keys and values keep their Windows names:
//   launcher entry  HKEY_LOCAL_MACHINE
//                   SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\SkyharborLauncher_is1
//   game entries    HKEY_LOCAL_MACHINE
//                   SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\<entry>
//   VC runtime      HKEY_LOCAL_MACHINE
//                   SOFTWARE\Microsoft\VisualStudio\14.0\VC\Runtimes\X64, "Major", "Minor"
//
// Every function may run on any thread and in several processes at once:
// the key store serialises writers. Failures are reported by the result and
// by one line on standard error (wide standard error for the text reader).
#pragma once

#include <string>

namespace KOVA::Platform::Misc {

inline constexpr const char* kLauncherUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\SkyharborLauncher_is1";
inline constexpr const char* kGameUninstallRoot =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
inline constexpr const char* kVCRuntimeKey =
    "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\X64";
inline constexpr const char* kGamePublisher = "Brisko Platform corporation";

// Reads the numbers "VersionMajor", "VersionMinor", "VersionPatch" and
// "VersionBuild" of the launcher entry into the four outputs. False (outputs
// untouched) when the entry does not exist; otherwise true, with 0 in every
// output whose value is missing or not a number.
bool getAppRegVersion(int& major, int& minor, int& patch, int& build);

// Creates the launcher entry if needed and writes the four numbers. True
// only when all four were stored. An entry that cannot be opened or created
// (the store cannot be written, or holds a document that cannot be read)
// writes "Failed to open or create key. Error: N" (N: the errno of the
// failed step) and gives false; a write of the numbers that fails after
// that writes "Failed to write registry key: VersionMajor" (the four are
// written at once) and gives false.
bool setAppRegVersion(int major, int minor, int patch, int build);

// The text "InstallLocation" of the launcher entry; "" when the entry or
// value is missing or the value is not text.
std::string getInstalledLauncherPath();

// 1 when the installed VC runtime's version (Major.Minor; 0.0 when missing)
// is lower than or equal to `major`.`minor`, compared as one version;
// otherwise 0. A missing runtime gives 1.
int isInstalledVCRedistVersionLower(int major, int minor);

// Creates or opens the game entry `entry` (followed by "." + `version` when
// the version is not empty) and writes "Publisher" ("Brisko Platform
// corporation"), "UninstallString", "DisplayName", "DisplayIcon" and
// "InstallLocation" as text, all in one write. True only when every value
// was stored.
bool regUninstaller(std::string entry, std::string version, std::string displayName,
                    std::string uninstallCommand, std::string installLocation,
                    std::string displayIcon);

// --- Parts of the answers above, for callers and tests -----------------

// The VC check on given numbers.
int vcRuntimeVersionLower(unsigned installedMajor, unsigned installedMinor, int major, int minor);

}  // namespace KOVA::Platform::Misc
