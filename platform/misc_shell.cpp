#include "platform/misc_shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "core/constants.h"
#include "platform/child_process.h"
#include "platform/desktop_entry.h"
#include "platform/machine_info.h"
#include "platform/misc_files.h"

namespace KOVA::Platform::Misc {

namespace {

namespace fs = std::filesystem;

constexpr const char* kApplicationSuffix = ".lnk.desktop";
constexpr const char* kLinkSuffix = ".url.desktop";
// Desktop launchers must be executable for the desktop to start them.
constexpr mode_t kDesktopMode = 0755;
constexpr mode_t kMenuMode = 0644;

// pkexec's own exit codes: the user dismissed the dialog / was not allowed.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

bool hasDisplay()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// The program `name` as ChildProcess::start would find it (for a name
// without "/", the first of its PATH candidates that is an executable
// regular file); errno value when none.
int findProgram(const std::string& name, std::string& found)
{
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) != 0)
            return errno;
        found = name;
        return 0;
    }
    for (const std::string& candidate : programCandidates(name)) {
        struct stat status{};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            found = candidate;
            return 0;
        }
    }
    return ENOENT;
}

// The characters of a complete web address (see isCompleteWebAddress).
bool isWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isHostCharacter(char c) { return isWordCharacter(c) || c == '-'; }
bool isTailCharacter(char c)
{
    return isHostCharacter(c) || std::string_view(".,@?^=%&:/~+#").find(c) != std::string_view::npos;
}
bool isTailEnd(char c) { return isTailCharacter(c) && c != '.' && c != ',' && c != ':'; }

// True when the whole text is "http://" or "https://", a host of at least
// two dot-separated labels of letters, digits, "_" and "-", and optionally a
// tail of those and ".,@?^=%&:/~+#" that does not end in ".", "," or ":".
// One pass over the text: a target of any length is only long.
//
// Why one pass suffices: the host and the tail share every host character,
// so the host may end anywhere inside the first run of host characters and
// dots. Such a split exists exactly when that run starts with a label, holds
// a dot followed by another label, everything after the run is tail, and the
// text ends with a character a tail or a host may end with.
bool isCompleteWebAddress(std::string_view text)
{
    std::string_view rest;
    if (text.starts_with("http://"))
        rest = text.substr(7);
    else if (text.starts_with("https://"))
        rest = text.substr(8);
    else
        return false;
    std::size_t run = 0;
    while (run < rest.size() && (isHostCharacter(rest[run]) || rest[run] == '.'))
        ++run;
    const std::size_t dot = rest.substr(0, run).find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 >= run || rest[dot + 1] == '.')
        return false;
    for (std::size_t i = run; i < rest.size(); ++i) {
        if (!isTailCharacter(rest[i]))
            return false;
    }
    return isTailEnd(rest.back());
}

bool createShortcut(const fs::path& folder, mode_t mode, const std::string& name, const std::string& icon,
                    const std::string& target)
{
    if (!isValidShortcutName(name))
        return false;
    std::optional<std::string> text;
    fs::path file;
    if (isWebShortcutTarget(target)) {
        text = DesktopEntry::linkEntryText(name, icon, target);
        file = folder / linkShortcutFile(name);
    } else {
        std::error_code ec;
        const fs::path current = fs::current_path(ec);
        if (ec)
            return false;
        DesktopEntry::ApplicationEntry entry;
        entry.name = name;
        entry.icon = icon;
        entry.command = {(current / Core::LauncherFamily::helperExe).string(), target};
        entry.workingDirectory = current.string();
        text = DesktopEntry::applicationEntryText(entry);
        file = folder / applicationShortcutFile(name);
    }
    return text && DesktopEntry::writeEntryFile(file, *text, mode);
}

void deleteShortcuts(const fs::path& folder, const std::string& name)
{
    if (!isValidShortcutName(name))
        return;
    for (const fs::path& file : {folder / applicationShortcutFile(name), folder / linkShortcutFile(name)}) {
        if (fs::exists(file))
            fs::remove(file);
    }
}

}  // namespace

bool isValidShortcutName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool isWebShortcutTarget(const std::string& target)
{
    return target.find(Core::LauncherFamily::launchUrlScheme) != std::string::npos ||
           isCompleteWebAddress(target);
}

std::string applicationShortcutFile(std::string_view name) { return std::string(name) + kApplicationSuffix; }
std::string linkShortcutFile(std::string_view name) { return std::string(name) + kLinkSuffix; }

fs::path desktopFolder() { return userDirectory("DESKTOP", "Desktop"); }
fs::path startMenuFolder() { return FileSystem::applicationSupportDirectory() / "applications"; }

bool createLauncherShortCut(std::string name, std::string iconPath, std::string target)
{
    return createShortcut(desktopFolder(), kDesktopMode, name, iconPath, target);
}

bool createStartMenuIcon(std::string name, std::string iconPath, std::string target)
{
    return createShortcut(startMenuFolder(), kMenuMode, name, iconPath, target);
}

void deleteLauncherShortCut(std::string name) { deleteShortcuts(desktopFolder(), name); }
void deleteStartMenuIcon(std::string name) { deleteShortcuts(startMenuFolder(), name); }

bool isLauncherShortCutLnk(std::string name)
{
    if (!isValidShortcutName(name))
        return false;
    return fs::exists(desktopFolder() / applicationShortcutFile(name)) ||
           fs::exists(startMenuFolder() / applicationShortcutFile(name));
}

bool isOpenableAddress(std::string_view address)
{
    const auto startsWith = [&](std::string_view prefix) {
        if (address.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(address[i])) != prefix[i])
                return false;
        }
        return true;
    };
    if (address.find('\0') != std::string_view::npos)
        return false;
    return startsWith("http://") || startsWith("https://") || startsWith("kovalauncher:");
}

void openUrl(std::string address)
{
    if (!isOpenableAddress(address))
        return;
    auto opener = std::make_unique<ChildProcess>();
    if (!opener->start({"xdg-open", address})) {
        std::cerr << "Failed to open the address: " << opener->errorText() << std::endl;
        return;
    }
    // The opener may stay as long as the program it hands the address to;
    // a thread of its own reaps it so the caller never waits.
    std::thread([opener = std::move(opener)] { opener->wait(); }).detach();
}

void deleteCache(std::string) {}

bool registerUrlSchemeHandler(const std::string& exePath)
{
    DesktopEntry::ApplicationEntry entry;
    entry.name = "Skyharbor Launcher";
    entry.command = {exePath};
    entry.fieldCodes = "%u";
    entry.mimeTypes = {"x-scheme-handler/kovalauncher"};
    entry.noDisplay = true;
    const std::optional<std::string> text = DesktopEntry::applicationEntryText(entry);
    return text && DesktopEntry::writeEntryFile(startMenuFolder() / kSchemeHandlerFile, *text, kMenuMode) &&
           DesktopEntry::setDefaultSchemeHandler(configHome() / "mimeapps.list", "kovalauncher",
                                                 kSchemeHandlerFile);
}

std::string getSelectedDirectory(std::string initialFolder)
{
    if (!hasDisplay())
        return {};
    std::string start = initialFolder;
    if (!start.empty() && start.back() != '/')
        start.push_back('/');  // so the chooser opens inside the folder

    std::string chosen;
    ChildOptions options;
    options.onStdoutLine = [&](const std::string& line) { chosen += line; };
    std::vector<std::string> argv{"zenity", "--file-selection", "--directory"};
    if (!start.empty())
        argv.push_back("--filename=" + start);
    ChildProcess zenity;
    if (!zenity.start(argv, options)) {
        std::cerr << "Failed to show the folder chooser: " << zenity.errorText() << std::endl;
        return {};
    }
    const std::optional<ChildExit> exit = zenity.wait();
    if (!exit || !exit->succeeded())
        return {};  // cancelled or failed
    // zenity ends its answer with one "\n"; any other line end belongs to
    // the folder's name.
    if (!chosen.empty() && chosen.back() == '\n')
        chosen.pop_back();
    // The path comes with "/" separators already; a backslash is an ordinary
    // character of a folder name here and stays as it is.
    return chosen;
}

std::vector<std::string> splitWindowsCommandLine(std::string_view commandLine)
{
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < commandLine.size()) {
        const char c = commandLine[i];
        if (c == '\\') {
            std::size_t slashes = 0;
            while (i < commandLine.size() && commandLine[i] == '\\') {
                ++slashes;
                ++i;
            }
            inArgument = true;
            if (i < commandLine.size() && commandLine[i] == '"') {
                current.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    current.push_back('"');
                    ++i;
                }
            } else {
                current.append(slashes, '\\');
            }
            continue;
        }
        if (c == '"') {
            inArgument = true;
            if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
                current.push_back('"');  // "" inside quotes is one quote
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument)
                arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
            ++i;
            continue;
        }
        current.push_back(c);
        inArgument = true;
        ++i;
    }
    if (inArgument)
        arguments.push_back(std::move(current));
    return arguments;
}

int executeExternalApp(const fs::path& program, const std::string& parameters)
{
    std::string elevator;
    if (const int error = findProgram("pkexec", elevator); error != 0) {
        std::cerr << "Failed to launch the app as administrator (pkexec not installed). Error: " << error
                  << std::endl;
        return error;
    }
    std::string target;
    if (const int error = findProgram(program.string(), target); error != 0) {
        std::cerr << "Failed to launch the app as administrator. Error: " << error << std::endl;
        return error;
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(target, ec);  // pkexec wants a full path
    std::vector<std::string> argv{elevator, ec ? target : absolute.string()};
    for (std::string& argument : splitWindowsCommandLine(parameters))
        argv.push_back(std::move(argument));

    ChildProcess child;
    if (!child.start(argv)) {
        std::cerr << "Failed to launch the app as administrator: " << child.errorText() << std::endl;
        return ENOEXEC;
    }
    std::cout << "The app launched as administrator, waiting for it to close..." << std::endl;
    const std::optional<ChildExit> exit = child.wait();
    if (!exit || exit->signal != 0) {
        const int code = exit ? 128 + exit->signal : ECHILD;
        std::cerr << "Failed to get exit code. Error: " << code << std::endl;
        return code;
    }
    if (exit->code == kPkexecDismissed || exit->code == kPkexecNotAuthorized) {
        const int error = exit->code == kPkexecDismissed ? ECANCELED : EACCES;
        std::cerr << "Failed to launch the app as administrator (not authorized). Error: " << error << std::endl;
        return error;
    }
    std::cout << "The app closed with exit code: " << exit->code << std::endl;
    return exit->code;
}

}  // namespace KOVA::Platform::Misc
