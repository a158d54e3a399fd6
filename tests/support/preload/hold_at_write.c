/* A test-only preload library (LD_PRELOAD) that holds a program at one
 * moment of writing a named file, so that an end-to-end test can send its
 * signal exactly then and not after a guess of a sleep.
 *
 * Set by the test (tests/support/write_hold.h):
 *   KOVA_HOLD_CALL     "fsync": before the flush of a file whose name starts
 *                      with KOVA_HOLD_PREFIX and ends with KOVA_HOLD_SUFFIX
 *                      (a temporary file the program is about to commit);
 *                      "fopen": right after a file of that name was opened
 *                      for writing (created, when it was not there).
 *   KOVA_HOLD_PREFIX, KOVA_HOLD_SUFFIX  the name's two ends (the suffix may
 *                      be empty); only the last component of the path counts.
 *   KOVA_HOLD_READY    a FIFO: "held\n" is written to it once the moment has
 *                      come.
 *   KOVA_HOLD_RELEASE  a FIFO: read to its end before the call goes on.
 * Each process holds at most once. Without KOVA_HOLD_CALL every call passes
 * straight through, so the library may reach child programs too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int held;

static int wanted(const char* call)
{
    const char* chosen = getenv("KOVA_HOLD_CALL");
    return chosen != NULL && strcmp(chosen, call) == 0 && atomic_load(&held) == 0;
}

static int nameMatches(const char* path)
{
    const char* prefix = getenv("KOVA_HOLD_PREFIX");
    const char* suffix = getenv("KOVA_HOLD_SUFFIX");
    if (path == NULL || prefix == NULL)
        return 0;
    if (suffix == NULL)
        suffix = "";
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const size_t length = strlen(name), front = strlen(prefix), back = strlen(suffix);
    return length >= front + back && strncmp(name, prefix, front) == 0 &&
           strcmp(name + length - back, suffix) == 0;
}

static void writeText(const char* path, const char* text)
{
    int fd;
    do
        fd = open(path, O_WRONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    (void)!write(fd, text, strlen(text));
    close(fd);
}

static void waitForEnd(const char* path)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    char buffer[64];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno != EINTR)
            break;
    }
    close(fd);
}

static void hold(void)
{
    int expected = 0;
    if (!atomic_compare_exchange_strong(&held, &expected, 1))
        return;
    const int saved = errno;
    const char* ready = getenv("KOVA_HOLD_READY");
    const char* release = getenv("KOVA_HOLD_RELEASE");
    if (ready != NULL)
        writeText(ready, "held\n");
    if (release != NULL)
        waitForEnd(release);
    errno = saved;
}

int fsync(int fd)
{
    static int (*real)(int);
    if (real == NULL)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (wanted("fsync")) {
        char link[64];
        char path[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            if (nameMatches(path))
                hold();
        }
    }
    return real(fd);
}

static FILE* afterOpen(FILE* file, const char* path, const char* mode)
{
    if (file != NULL && mode != NULL && (strchr(mode, 'w') || strchr(mode, 'a')) && wanted("fopen") &&
        nameMatches(path))
        hold();
    return file;
}

FILE* fopen(const char* path, const char* mode)
{
    static FILE* (*real)(const char*, const char*);
    if (real == NULL)
        real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
    return afterOpen(real(path, mode), path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    static FILE* (*real)(const char*, const char*);
    if (real == NULL)
        real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
    return afterOpen(real(path, mode), path, mode);
}
