// Listed paths of the previous-file check: any bytes as the path of a file
// the server lists, against a folder holding files, links that stay inside,
// links that lead out (one of them back in again), a named pipe and a
// dangling link. A file opened below the folder is one of the folder's own
// regular files, is the file the path names, and is a path the path check
// accepts; nothing outside is ever opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/new_file.h"
#include "fuzz_support.h"
#include "service/patch_listed_path.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
    fs::path previous;
    int folder = -1;
    std::set<std::pair<dev_t, ino_t>> inside;  // the regular files below `previous`
};

Tree& tree()
{
    static Tree made = [] {
        Tree t;
        const fs::path root = kova_fuzz::scratchDir();
        t.previous = root / "prev";
        fs::create_directories(t.previous / "data/deeper");
        fs::create_directories(root / "elsewhere");
        for (const fs::path& file : {t.previous / "data/a.pak", t.previous / "data/deeper/b.pak",
                                     t.previous / "top.bin", root / "elsewhere/x.pak", root / "outside.bin"}) {
            const KOVA::Core::Descriptor made(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            if (made.fd() < 0 || ::write(made.fd(), "x", 1) != 1)
                kova_fuzz::broken("the fixture can be written");
        }
        fs::create_directory_symlink("data", t.previous / "inner");
        fs::create_symlink("data/a.pak", t.previous / "alink");
        fs::create_directory_symlink(root / "elsewhere", t.previous / "escape");
        fs::create_symlink("../outside.bin", t.previous / "outlink");
        fs::create_directory_symlink("../prev/data", t.previous / "roundabout");
        fs::create_symlink("data/missing", t.previous / "dangling");
        fs::create_symlink("loop", t.previous / "loop");
        if (::mkfifo((t.previous / "pipe").c_str(), 0600) != 0)
            kova_fuzz::broken("the fixture's pipe can be made");
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(t.previous)) {
            struct stat status {};
            if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
                t.inside.emplace(status.st_dev, status.st_ino);
        }
        t.folder = ::open(t.previous.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (t.folder < 0)
            kova_fuzz::broken("the fixture's folder opens");
        return t;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kova_fuzz::privateDataHome();
    (void)tree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Tree& t = tree();
    const std::string path(reinterpret_cast<const char*>(data), size);
    const KOVA::Core::Descriptor file = KOVA::Service::openListedFile(t.folder, path);
    if (file.fd() < 0)
        return 0;
    struct stat opened {};
    kova_fuzz::require(::fstat(file.fd(), &opened) == 0 && S_ISREG(opened.st_mode), "a regular file is opened");
    kova_fuzz::require(t.inside.count({opened.st_dev, opened.st_ino}) == 1,
                       "only the folder's own files are opened");
    try {
        kova_fuzz::require(KOVA::Service::refusedListedPath(t.previous, path).empty(),
                           "the path check accepts what is opened");
    } catch (const std::filesystem::filesystem_error&) {
        kova_fuzz::broken("the path check examines what is opened");
    }
    struct stat named {};
    kova_fuzz::require(::stat((t.previous.string() + "/" + path).c_str(), &named) == 0 &&
                           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino,
                       "the file opened is the file the path names");
    return 0;
}
