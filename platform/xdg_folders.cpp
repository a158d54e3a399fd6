#include "platform/xdg_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "platform/whole_file.h"

namespace KOVA::Platform::Xdg {

namespace {

namespace fs = std::filesystem;

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool isAbsolute(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

// --- user-dirs.dirs, read as the shell that sources it ------------------
//
// The file is meant to be sourced by a shell (xdg-user-dir does exactly
// that), and xdg-user-dirs-update writes it in shell quoting:
//   XDG_DOCUMENTS_DIR="$HOME/Dok\$1"
// so the values are read here by the shell's rules for the statements that
// such a file holds: assignments NAME=WORD, one or more to a statement;
// statements end at an unquoted line break or ";"; "#" at the start of a
// word comments out the rest of the line. A WORD joins double-quoted text
// (a backslash escapes "$", "`", "\"" and "\\" and joins lines; before any
// other character it is itself), single-quoted text (taken as it is) and
// unquoted text (a backslash escapes any character). $HOME and ${HOME}
// expand to the home folder, as does a "~" that begins the value or follows
// an unquoted ":". Anything else the shell would have to run or look up
// (other variables, $(...), `...`, ~user) makes that value unusable, since the
// answer would not be the shell's; a statement that is not a list of
// assignments (a command, a pipe, a redirection) sets nothing.

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameCharacter(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
// Characters that end an unquoted word.
bool endsWord(char c) { return std::string_view(" \t\n;&|<>()").find(c) != std::string_view::npos; }
// Characters that quote or expand what follows them.
bool isQuoting(char c) { return std::string_view("\"'\\$`").find(c) != std::string_view::npos; }
bool isSpecialParameter(char c) { return (c >= '0' && c <= '9') || std::string_view("@*#?-$!").find(c) != std::string_view::npos; }

// A walk over the file's text, statement by statement.
class SourcedText {
public:
    SourcedText(std::string_view text, std::string_view home) : text_(text), home_(home) {}

    // Calls `assign(name, value)` for every assignment of every statement
    // that holds nothing but assignments, in order; `value` is nullopt when
    // it is not usable (see above). Stops at the end of the text or at a
    // quote that is never closed (the shell's syntax error).
    template <typename Assign>
    void walk(Assign assign)
    {
        std::vector<std::pair<std::string_view, std::optional<std::string>>> assignments;
        bool onlyAssignments = true;
        while (!broken_) {
            skipBlanks();
            if (at_ >= text_.size() || text_[at_] == '\n' || text_[at_] == ';') {
                if (onlyAssignments) {
                    for (const auto& [name, value] : assignments)
                        assign(name, value);
                }
                assignments.clear();
                onlyAssignments = true;
                if (at_ >= text_.size())
                    return;
                ++at_;
                continue;
            }
            const char c = text_[at_];
            if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n')
                    ++at_;
                continue;
            }
            if (endsWord(c)) {  // an operator: a pipe, a list, a redirection
                onlyAssignments = false;
                ++at_;
                continue;
            }
            std::size_t nameEnd = at_;
            if (isNameStart(c)) {
                while (nameEnd < text_.size() && isNameCharacter(text_[nameEnd]))
                    ++nameEnd;
            }
            if (nameEnd > at_ && nameEnd < text_.size() && text_[nameEnd] == '=' && onlyAssignments) {
                const std::string_view name = text_.substr(at_, nameEnd - at_);
                at_ = nameEnd + 1;
                std::optional<std::string> value = word();
                assignments.emplace_back(name, std::move(value));
            } else {
                onlyAssignments = false;  // a command word
                (void)word();
            }
        }
    }

private:
    void skipBlanks()
    {
        for (;;) {
            while (at_ < text_.size() && isBlank(text_[at_]))
                ++at_;
            if (text_.substr(at_, 2) != "\\\n")
                return;
            at_ += 2;  // a line joined to the next
        }
    }

    // Reads one word from at_; its text, or nullopt when it is not usable.
    std::optional<std::string> word()
    {
        std::string out;
        bool usable = true;
        bool tildeMayStart = true;  // at the value's start or after ":"
        while (at_ < text_.size() && !broken_) {
            const char c = text_[at_];
            if (endsWord(c))
                break;
            if (c == '~' && tildeMayStart) {
                tildeMayStart = false;
                std::size_t end = at_ + 1;
                while (end < text_.size() && !endsWord(text_[end]) && text_[end] != '/' && text_[end] != ':' &&
                       !isQuoting(text_[end]))
                    ++end;
                // A prefix with quoting in it is no tilde prefix: "~" is
                // then an ordinary character.
                if (end == text_.size() || !isQuoting(text_[end])) {
                    if (end == at_ + 1)
                        out += home_;
                    else
                        usable = false;  // another user's home
                    out.append(text_.substr(at_ + 1, end - at_ - 1));
                    at_ = end;
                    continue;
                }
            }
            tildeMayStart = false;
            if (c == '\\') {
                if (at_ + 1 >= text_.size()) {
                    out += c;
                    ++at_;
                } else {
                    if (text_[at_ + 1] != '\n')
                        out += text_[at_ + 1];
                    at_ += 2;
                }
            } else if (c == '\'') {
                const std::size_t close = text_.find('\'', at_ + 1);
                if (close == std::string_view::npos)
                    return unclosed();
                out.append(text_.substr(at_ + 1, close - at_ - 1));
                at_ = close + 1;
            } else if (c == '"') {
                ++at_;
                if (!doubleQuoted(out, usable))
                    return unclosed();
            } else if (c == '$' || c == '`') {
                usable = expansion(out) && usable;
            } else {
                out += c;
                ++at_;
                tildeMayStart = c == ':';
            }
        }
        if (broken_ || !usable)
            return std::nullopt;
        return out;
    }

    // Double-quoted text after its opening quote, up to and past the
    // closing one; false when it never closes.
    bool doubleQuoted(std::string& out, bool& usable)
    {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\' && at_ + 1 < text_.size()) {
                const char next = text_[at_ + 1];
                if (next == '$' || next == '`' || next == '"' || next == '\\')
                    out += next;
                else if (next != '\n')
                    out.append(text_.substr(at_, 2));
                at_ += 2;
            } else if (c == '$' || c == '`') {
                usable = expansion(out) && usable;
                if (broken_)
                    return false;
            } else {
                out += c;
                ++at_;
            }
        }
        return false;
    }

    // A "$" or "`" at at_: $HOME and ${HOME} become the home folder (true);
    // a "$" that starts no expansion is itself (true); any other expansion
    // is passed over and gives false.
    bool expansion(std::string& out)
    {
        const char c = text_[at_];
        if (c == '`')
            return skipPast('`', at_ + 1);
        const char next = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
        if (isNameStart(next)) {
            std::size_t end = at_ + 1;
            while (end < text_.size() && isNameCharacter(text_[end]))
                ++end;
            const bool home = text_.substr(at_ + 1, end - at_ - 1) == "HOME";
            if (home)
                out += home_;
            at_ = end;
            return home;
        }
        if (next == '{') {
            const std::size_t close = text_.find('}', at_ + 2);
            if (close == std::string_view::npos) {
                at_ = text_.size();
                broken_ = true;
                return false;
            }
            const bool home = text_.substr(at_ + 2, close - at_ - 2) == "HOME";
            if (home)
                out += home_;
            at_ = close + 1;
            return home;
        }
        if (next == '(') {
            std::size_t depth = 0;
            for (std::size_t i = at_ + 1; i < text_.size(); ++i) {
                if (text_[i] == '(')
                    ++depth;
                else if (text_[i] == ')' && --depth == 0) {
                    at_ = i + 1;
                    return false;
                }
            }
            at_ = text_.size();
            broken_ = true;
            return false;
        }
        if (next != '\0' && isSpecialParameter(next)) {
            at_ += 2;
            return false;
        }
        out += '$';
        ++at_;
        return true;
    }

    // Moves past the next unescaped `close` from `from`; false always (what
    // it passes over is not usable), and the text is broken when none comes.
    bool skipPast(char close, std::size_t from)
    {
        for (std::size_t i = from; i < text_.size(); ++i) {
            if (text_[i] == '\\') {
                ++i;
            } else if (text_[i] == close) {
                at_ = i + 1;
                return false;
            }
        }
        at_ = text_.size();
        broken_ = true;
        return false;
    }

    std::optional<std::string> unclosed()
    {
        at_ = text_.size();
        broken_ = true;
        return std::nullopt;
    }

    std::string_view text_;
    std::string_view home_;
    std::size_t at_ = 0;
    bool broken_ = false;
};

// An absolute folder with single "/" separators and no "/" at its end.
std::optional<fs::path> usableFolder(const std::string& value)
{
    if (!isAbsolute(value) || value.find('\0') != std::string::npos)
        return std::nullopt;
    std::string folder;
    for (char c : value) {
        if (c != '/' || folder.empty() || folder.back() != '/')
            folder += c;
    }
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return fs::path(folder);
}

}  // namespace

fs::path homeFolder()
{
    const std::string home = environment("HOME");
    if (isAbsolute(home))
        return home;
    return userDatabaseHome();
}

fs::path configHome(const fs::path& home)
{
    const std::string config = environment("XDG_CONFIG_HOME");
    if (isAbsolute(config))
        return config;
    return home / ".config";
}

std::optional<fs::path> runtimeFolder()
{
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (isAbsolute(runtime))
        return runtime;
    return std::nullopt;
}

std::optional<fs::path> userDirFromText(std::string_view text, std::string_view key, const fs::path& home)
{
    std::optional<fs::path> folder;
    const std::string homeText = home.string();
    SourcedText(text, homeText).walk([&](std::string_view name, const std::optional<std::string>& value) {
        if (name != key || !value)
            return;
        if (std::optional<fs::path> usable = usableFolder(*value))
            folder = std::move(usable);
    });
    return folder;
}

std::optional<fs::path> userDirectory(std::string_view name, const fs::path& home)
{
    const std::optional<std::string> text =
        readFileToEnd(configHome(home) / "user-dirs.dirs", nullptr, FileKind::Regular);
    if (!text)
        return std::nullopt;
    return userDirFromText(*text, "XDG_" + std::string(name) + "_DIR", home);
}

}  // namespace KOVA::Platform::Xdg

// --- This user's runtime folder, with its fallback --------------------------

namespace KOVA::Platform::Xdg {

namespace {

constexpr const char* kPrivateRuntimePrefix = "kova-runtime-";

// Why the folder at `path` may not serve as this user's private folder;
// empty when it may. Looks through a descriptor opened without following
// links, so what is checked is what stands there, not what a link names.
std::string privateFolderFault(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP)
            return std::strerror(errno);
        // Only to say what stands there: nothing is opened through it.
        struct stat link {};
        return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? "it is a symbolic link"
                                                                           : "it is not a folder";
    }
    struct stat status {};
    const int statResult = ::fstat(fd, &status);
    const int statError = errno;
    ::close(fd);
    if (statResult != 0)
        return std::strerror(statError);
    std::string fault;
    if (status.st_uid != ::geteuid()) {
        fault = "it belongs to user ";
        fault += std::to_string(status.st_uid);
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
        fault = "others may write in it (mode ";
        fault += mode;
        fault += ')';
    }
    return fault;
}

}  // namespace

std::optional<fs::path> userRuntimeFolder(const fs::path& sharedTemp)
{
    if (std::optional<fs::path> runtime = runtimeFolder())
        return runtime;
    std::string name = kPrivateRuntimePrefix;
    name += std::to_string(::geteuid());
    const fs::path folder = sharedTemp / name;
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        std::cerr << "The private runtime folder " << folder.string()
                  << " cannot be made: " << std::strerror(errno) << std::endl;
        return std::nullopt;
    }
    if (const std::string fault = privateFolderFault(folder); !fault.empty()) {
        std::cerr << "The private runtime folder " << folder.string() << " is not used: " << fault << std::endl;
        return std::nullopt;
    }
    return folder;
}

}  // namespace KOVA::Platform::Xdg
