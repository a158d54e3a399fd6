/* Holds a program inside one C library call until a test lets it go.
 *
 * Preloaded (LD_PRELOAD) into a program that an end-to-end test starts, so
 * that the moment the test waits for (a run between two of its steps, a file
 * half made) comes at one known call instead of by timing. It reaches the
 * program's children too (an archiver). Built for the tests only; the
 * shipped programs know nothing of it. The test's side: support/call_hold.h.
 *
 *   KOVA_HOLD_CALL     the call held:
 *                        "renameat"  on its new name
 *                        "rename"    on its new name (how zip and libzip
 *                                    name a finished archive)
 *                        "mkdirat"   on the folder it makes
 *                        "fchmod"    on the file behind its descriptor
 *                        "fsync"     on the file behind its descriptor
 *                        "fopen"     right after the file was opened for
 *                                    writing (so it exists then)
 *   KOVA_HOLD_NAME     the last component of that name: the name itself, or
 *                      a temporary name a writer made for it, ".<name>.<...>"
 *   KOVA_HOLD_READY    a FIFO: "held\n" is written to it once the program
 *                      is held (the test keeps it open for reading)
 *   KOVA_HOLD_RELEASE  a FIFO: read to its end before the call goes on
 *
 * Each process holds at most once; without KOVA_HOLD_CALL every call passes
 * straight through. Thread: any; the hold blocks only the calling thread.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static atomic_int held;

static int wanted(const char* call)
{
    const char* chosen = getenv("KOVA_HOLD_CALL");
    return chosen != NULL && strcmp(chosen, call) == 0 && atomic_load(&held) == 0;
}

static int nameMatches(const char* path)
{
    const char* name = getenv("KOVA_HOLD_NAME");
    if (path == NULL || name == NULL)
        return 0;
    const char* slash = strrchr(path, '/');
    const char* last = slash != NULL ? slash + 1 : path;
    const size_t length = strlen(name);
    if (strcmp(last, name) == 0)
        return 1;
    return last[0] == '.' && strncmp(last + 1, name, length) == 0 && last[1 + length] == '.';
}

static int openRetrying(const char* path, int flags)
{
    int fd;
    do
        fd = open(path, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

static void hold(void)
{
    int expected = 0;
    if (!atomic_compare_exchange_strong(&held, &expected, 1))
        return;
    const int saved = errno;
    const char* ready = getenv("KOVA_HOLD_READY");
    const char* release = getenv("KOVA_HOLD_RELEASE");
    if (ready != NULL) {
        const int fd = openRetrying(ready, O_WRONLY);
        if (fd >= 0) {
            (void)!write(fd, "held\n", 5);
            close(fd);
        }
    }
    if (release != NULL) {
        const int fd = openRetrying(release, O_RDONLY);
        if (fd >= 0) {
            char buffer[64];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) != 0) {
                if (n < 0 && errno != EINTR)
                    break;
            }
            close(fd);
        }
    }
    errno = saved;
}

static void holdAtName(const char* call, const char* path)
{
    if (wanted(call) && nameMatches(path))
        hold();
}

static void holdAtDescriptor(const char* call, int fd)
{
    if (!wanted(call))
        return;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    holdAtName(call, path);
}

/* `real`: the library's own function of that name. */
#define REAL(name, result, parameters) \
    static result(*real) parameters; \
    if (real == NULL) \
        real = (result(*) parameters)dlsym(RTLD_NEXT, name)

int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    REAL("renameat", int, (int, const char*, int, const char*));
    holdAtName("renameat", to);
    return real(fromFolder, from, toFolder, to);
}

int rename(const char* from, const char* to)
{
    REAL("rename", int, (const char*, const char*));
    holdAtName("rename", to);
    return real(from, to);
}

int mkdirat(int folder, const char* path, mode_t mode)
{
    REAL("mkdirat", int, (int, const char*, mode_t));
    holdAtName("mkdirat", path);
    return real(folder, path, mode);
}

int fchmod(int fd, mode_t mode)
{
    REAL("fchmod", int, (int, mode_t));
    holdAtDescriptor("fchmod", fd);
    return real(fd, mode);
}

int fsync(int fd)
{
    REAL("fsync", int, (int));
    holdAtDescriptor("fsync", fd);
    return real(fd);
}

static FILE* afterOpen(FILE* file, const char* path, const char* mode)
{
    if (file != NULL && mode != NULL && (strchr(mode, 'w') != NULL || strchr(mode, 'a') != NULL))
        holdAtName("fopen", path);
    return file;
}

FILE* fopen(const char* path, const char* mode)
{
    REAL("fopen", FILE*, (const char*, const char*));
    return afterOpen(real(path, mode), path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    REAL("fopen64", FILE*, (const char*, const char*));
    return afterOpen(real(path, mode), path, mode);
}
