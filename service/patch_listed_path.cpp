#include "service/patch_listed_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace KOVA::Service {

namespace {

namespace fs = std::filesystem;

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Why the listed path is refused by its text alone, or "".
std::string refusedListedText(const std::string& relative)
{
    for (const char c : relative) {
        if (isControl(static_cast<unsigned char>(c)))
            return "holds a control character";
    }
    const fs::path path(relative);
    if (path.is_absolute() || (!relative.empty() && relative.front() == '/'))
        return "is absolute";
    for (const fs::path& part : path) {
        if (part == "..")
            return "leads out of its folder through \"..\"";
    }
    return std::string();
}

}  // namespace

std::string refusedListedPath(const fs::path& folder, const std::string& relative)
{
    if (std::string refused = refusedListedText(relative); !refused.empty())
        return refused;
    const fs::path path(relative);
    // A symbolic link on the way may still lead elsewhere.
    const fs::path base = fs::weakly_canonical(folder);
    const fs::path target = fs::weakly_canonical(folder / path);
    const fs::path inside = target.lexically_relative(base);
    if (inside.empty() || *inside.begin() == "..")
        return "leads outside the previous version folder";
    return std::string();
}

Core::Descriptor openListedFile(int folder, const std::string& relative)
{
    if (relative.empty() || !refusedListedText(relative).empty())
        return Core::Descriptor();
    // Every step of the resolution stays below `folder`: a link that leads
    // out, even one that comes back in, is refused (EXDEV), and so is a
    // /proc link.
    struct open_how how {};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    Core::Descriptor file(static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof(how))));
    struct stat status {};
    if (file.fd() < 0 || ::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode))
        return Core::Descriptor();
    return file;
}

std::string printablePath(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!isControl(byte)) {
            out += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
        out += escaped;
    }
    return out;
}

}  // namespace KOVA::Service
