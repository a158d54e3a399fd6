// LauncherPlatform: the one class through which a launcher front end reaches
// the platform layer. Static members only, never instantiated.
//
// Almost every member forwards unchanged (same arguments, same order, the
// callee's result) to a free function of KOVA::Platform::Misc:
//   getString, getCurrentPath              platform/machine_info.h
//   bsdiff, bspatch                        platform/bsdiff.h
//   process lookup, single instance        platform/misc_process.h
//   copy, read-only flag, disk, folders    platform/misc_files.h
//   folder picker, shortcuts, addresses,
//   elevated start                         platform/misc_shell.h
//   launcher version, uninstall entries,
//   VC runtime check                       platform/misc_registry.h
//   crash dumps                            platform/crash_dump.h
// The window members forward to the process-wide window manager
// (getWindowManager, platform/window_manager.h); their definitions live with
// the X11 window code. Each member's failure contract is its callee's.
//
// Three members have a body of their own: extractIconPathFromMetaJson,
// updateLauncherRegstryInfo and changeFilePermission.
//
// Threads: the facade adds no lock; every member runs on the caller's thread
// under its callee's rules (window members on the thread that owns the
// windows).
#pragma once

#include <any>
#include <filesystem>
#include <string>

#include "platform/launcher_window_type.h"

namespace KOVA::Core {

class LauncherPlatform {
public:
    LauncherPlatform() = delete;

    // --- Machine facts (defined with them in machine_info.cpp) ----------
    static std::string getString(std::string id);
    static std::string getCurrentPath();

    // --- Binary diff engine ---------------------------------------------
    static int bsdiff(const std::string& oldPath, const std::string& newPath,
                      const std::string& patchPath);
    static int bspatch(const std::string& oldPath, const std::string& newPath,
                       const std::string& patchPath, bool& stop);

    // --- Processes and single instance ----------------------------------
    static bool FindProcessByNamePath(std::wstring name, std::wstring path);
    static unsigned long GetProcessIdByNameExceptSelf(std::wstring name, unsigned long skip);
    static void activeWindow(const std::string& name);
    static bool isDuplicateRun();
    static bool isDuplicateRunEx();
    static void releaseDuplicateChecker();

    // --- Files and folders ----------------------------------------------
    static bool copyFile(std::string from, std::string to, bool failIfExists);
    static void removeFileReadonlyAttribute(const std::string& path);
    static double getDiskRemainSize(const std::string& path);
    static std::string getDefaultInstallPath();
    static std::string getSelectedDirectory(std::string initialFolder);

    // --- Shortcuts, addresses, elevated start ---------------------------
    static bool createLauncherShortCut(std::string name, std::string iconPath, std::string target);
    static bool createStartMenuIcon(std::string name, std::string iconPath, std::string target);
    static void deleteLauncherShortCut(std::string name);
    static void deleteStartMenuIcon(std::string name);
    static bool isLauncherShortCutLnk(std::string name);
    static void openUrl(std::string address);
    static void deleteCache(std::string address);
    static int executeExternalApp(const std::filesystem::path& program, const std::string& parameters);

    // --- Key store ------------------------------------------------------
    static bool getAppRegVersion(int& major, int& minor, int& patch, int& build);
    static bool setAppRegVersion(int major, int minor, int patch, int build);
    static std::string getInstalledLauncherPath();
    // True for any non-zero answer of Misc::isInstalledVCRedistVersionLower.
    static bool isVCRedistVersionLower(int major, int minor);
    static bool regUninstaller(std::string entry, std::string version, std::string displayName,
                               std::string uninstallCommand, std::string installLocation,
                               std::string displayIcon);

    // --- Crash dumps ----------------------------------------------------
    static void setDump();

    // --- Windows (forwarded to the window manager) ----------------------
    static void showWindow(LauncherWindowType type);
    static void hideWindow(LauncherWindowType type);
    static void minimizeWindow(LauncherWindowType type);
    static void closeWindow(LauncherWindowType type);
    static void resizeWindow(LauncherWindowType type, unsigned int width, unsigned int height);
    // The manager receives its own copy of `handle`.
    static void setHandle(LauncherWindowType type, std::any handle);
    static int showConfirmationDialog(const LauncherWindowType& type, const std::string& title,
                                      const std::string& mainInstruction, const std::string& content,
                                      const std::string& footer, const std::string& firstButton,
                                      const std::string& secondButton);

    // --- Own members ----------------------------------------------------

    // The text of the "icon" member of the JSON metadata file `file`.
    // Never returns a partial result; every failure raises std::exception
    // (its what() holding the message) with an error-table text:
    //   - missing file: "fail to read to file - " + text(1, 29) + "-" + errno
    //     value (2);
    //   - text that is not JSON: text(1, 29) + "- " + the parser's message;
    //   - no "icon" member, or one that is not text: text(1, 31) + "- " +
    //     the bad-any-cast message;
    //   - any other non-standard failure: text(1, 31) + "- " + errno.
    // A file that exists but cannot be read raises the reader's own
    // std::ios_base::failure unchanged.
    static std::string extractIconPathFromMetaJson(const std::filesystem::path& file);

    // Rewrites the launcher's entries in the key store; each step opens
    // (never creates) its key and passes over one that does not exist:
    //   1. uninstall entry "…\Uninstall\Skyharbor Launcher_is1":
    //      DisplayName, DisplayVersion;
    //   2. uninstall entry "…\Uninstall\SkyharborLauncher_is1": the same and
    //      InstallLocation;
    //   3. the URL-scheme command "kovalauncher\shell\open\command": "\"exe\"
    //      \"%1\"", and the desktop's handler for kovalauncher: addresses;
    //   4. the shell's cached application names: every name that holds both
    //      "Kova_Updater.exe" and "SkyharborLauncherHelper.exe" is set to
    //      "Skyharbor Launcher".
    // The result is step 4's: true when the cache key does not exist or
    // every matching name was written, false when a write failed.
    static bool updateLauncherRegstryInfo(const std::string& displayName,
                                          const std::string& displayVersion,
                                          const std::string& installLocation,
                                          const std::string& exePath);

    // Does nothing; file permissions need no change for the launcher here.
    static void changeFilePermission(const std::string& path);
};

}  // namespace KOVA::Core
