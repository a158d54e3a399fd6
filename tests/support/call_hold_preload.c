/* Holds a program inside one C library call until a test lets it go.
 *
 * Preloaded (LD_PRELOAD) into a program that an end-to-end test starts, so
 * that the moment the test waits for (a run between two of its steps)
 * comes at one known call instead of by timing. Built for the tests only;
 * the shipped programs know nothing of it.
 *
 *   KOVA_HOLD_CALL  the call: "renameat" (held on its new name), "mkdirat"
 *                   (the folder it makes) or "fchmod" (the file behind its
 *                   descriptor)
 *   KOVA_HOLD_NAME  the last component of that name: the name itself, or a
 *                   temporary name made for it (".<name>.<...>")
 *   KOVA_HOLD_FIFO  a named pipe. The first matching call opens it for
 *                   reading, which returns once the test opens it for
 *                   writing (a non-blocking open for writing succeeds only
 *                   while the program waits here: that is how the test
 *                   learns that it is held), then reads one byte, or the
 *                   end when the test closes it, and goes on with the call.
 *
 * Only the first matching call of the process is held; without all three
 * settings nothing is. Thread: any; the hold blocks only the calling thread.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static atomic_int heldOnce;

static int matches(const char* call, const char* path)
{
    const char* wanted = getenv("KOVA_HOLD_CALL");
    const char* name = getenv("KOVA_HOLD_NAME");
    if (wanted == NULL || name == NULL || getenv("KOVA_HOLD_FIFO") == NULL || path == NULL ||
        strcmp(wanted, call) != 0)
        return 0;
    const char* slash = strrchr(path, '/');
    const char* last = slash != NULL ? slash + 1 : path;
    const size_t length = strlen(name);
    if (strcmp(last, name) == 0)
        return 1;
    return last[0] == '.' && strncmp(last + 1, name, length) == 0 && last[1 + length] == '.';
}

static void holdAt(const char* call, const char* path)
{
    if (!matches(call, path))
        return;
    int expected = 0;
    if (!atomic_compare_exchange_strong(&heldOnce, &expected, 1))
        return;
    const int saved = errno;
    const int fifo = open(getenv("KOVA_HOLD_FIFO"), O_RDONLY | O_CLOEXEC);
    if (fifo >= 0) {
        char byte;
        while (read(fifo, &byte, 1) < 0 && errno == EINTR) {
        }
        close(fifo);
    }
    errno = saved;
}

static void* next(const char* symbol)
{
    return dlsym(RTLD_NEXT, symbol);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    static int (*real)(int, const char*, int, const char*);
    if (real == NULL)
        real = (int (*)(int, const char*, int, const char*))next("renameat");
    holdAt("renameat", to);
    return real(fromFolder, from, toFolder, to);
}

int mkdirat(int folder, const char* path, mode_t mode)
{
    static int (*real)(int, const char*, mode_t);
    if (real == NULL)
        real = (int (*)(int, const char*, mode_t))next("mkdirat");
    holdAt("mkdirat", path);
    return real(folder, path, mode);
}

int fchmod(int fd, mode_t mode)
{
    static int (*real)(int, mode_t);
    if (real == NULL)
        real = (int (*)(int, mode_t))next("fchmod");
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
        holdAt("fchmod", path);
    }
    return real(fd, mode);
}
