#include "platform/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace KOVA::Platform::Misc {

namespace {

constexpr int kDumpSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
// Names tried for one dump: the time's own name, then ".1" to ".15" before
// ".dmp".
constexpr int kDumpNameAttempts = 16;
// Large enough for the handler's own frames and backtrace's unwinding.
constexpr std::size_t kAlternateStackSize = 64 * 1024;
// How long a thread that crashes while another writes its dump waits for
// that dump to end the process: far longer than a dump takes, short enough
// that a dump that cannot end (its backtrace waits for the dynamic loader's
// lock, held by the waiting thread) does not keep the process for good.
constexpr time_t kLaterCrashWaitSeconds = 10;

std::atomic<bool> dumping{false};

// --- async-signal-safe formatting: fixed buffers, no allocation ---------

// Appends to a fixed line buffer and writes it out when full or asked.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    ~Writer() { flush(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& text(const char* s)
    {
        while (*s != '\0')
            put(*s++);
        return *this;
    }
    Writer& decimal(long long value)
    {
        if (value < 0) {
            put('-');
            // Negating the lowest value would overflow; go through unsigned.
            return unsignedDecimal(0ull - static_cast<unsigned long long>(value));
        }
        return unsignedDecimal(static_cast<unsigned long long>(value));
    }
    Writer& unsignedDecimal(unsigned long long value)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            put(digits[--n]);
        return *this;
    }
    Writer& hex(std::uint64_t value)
    {
        text("0x");
        for (int shift = 60; shift >= 0; shift -= 4)
            put("0123456789abcdef"[(value >> shift) & 0xF]);
        return *this;
    }
    void flush()
    {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t put = ::write(fd_, buffer_ + done, used_ - done);
            if (put <= 0)
                break;  // nothing more can be done from a signal handler
            done += static_cast<std::size_t>(put);
        }
        used_ = 0;
    }

private:
    void put(char c)
    {
        if (used_ == sizeof buffer_)
            flush();
        buffer_[used_++] = c;
    }

    int fd_;
    char buffer_[512];
    std::size_t used_ = 0;
};

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

// Year, month and day of a day count since 1970-01-01 (proleptic Gregorian).
void civilFromDays(long long days, long long& year, int& month, int& day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

std::size_t appendNumber(char* out, std::size_t at, std::size_t limit, long long value)
{
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[n++] = '-';
    while (n > 0 && at < limit)
        out[at++] = digits[--n];
    return at;
}

void writeRegisters(Writer& out, const void* context)
{
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    struct Named {
        const char* name;
        int index;
    };
    static constexpr Named registers[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
        {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
        {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
        {"r14", REG_R14}, {"r15", REG_R15}, {"efl", REG_EFL},
    };
    for (const Named& r : registers)
        out.text("  ").text(r.name).text(" ").hex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[r.index])).text("\n");
#elif defined(__aarch64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    for (int i = 0; i < 31; ++i)
        out.text("  x").decimal(i).text(" ").hex(uc->uc_mcontext.regs[i]).text("\n");
    out.text("  sp ").hex(uc->uc_mcontext.sp).text("\n");
    out.text("  pc ").hex(uc->uc_mcontext.pc).text("\n");
#else
    (void)context;
    out.text("  (not recorded on this processor)\n");
#endif
}

void copyMemoryMap(Writer& out, int fd)
{
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        out.text("  (cannot be read)\n");
        return;
    }
    out.flush();
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(maps, buffer, sizeof buffer);
        if (got <= 0)
            break;
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(fd, buffer + done, static_cast<std::size_t>(got - done));
            if (put <= 0)
                break;
            done += put;
        }
    }
    ::close(maps);
}

void writeDump(int signal, const siginfo_t* info, const void* context)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[kDumpNameSize];
    const int fd = createDumpFile(now.tv_sec, now.tv_nsec / 1000000, name);
    if (fd < 0)
        return;
    {
        Writer out(fd);
        out.text("crash dump of process ").decimal(::getpid()).text("\n");
        out.text("signal ").decimal(signal).text(" (").text(signalName(signal)).text(")\n");
        out.text("code ").decimal(info ? info->si_code : 0).text("\n");
        out.text("fault address ").hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr)).text("\n");
        out.text("\nregisters:\n");
        writeRegisters(out, context);
        out.text("\nbacktrace:\n");
        out.flush();
        void* frames[kMaxFrames];
        const int count = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, count, fd);
        out.text("\nmemory map:\n");
        copyMemoryMap(out, fd);
    }
    ::close(fd);
}

// Lets `signal` do what it would have done without the handler: it is
// blocked while the handler runs, so it arrives with its default action
// once the handler returns.
void endByDefaultAction(int signal)
{
    struct sigaction defaults{};
    defaults.sa_handler = SIG_DFL;
    ::sigemptyset(&defaults.sa_mask);
    ::sigaction(signal, &defaults, nullptr);
    ::raise(signal);
}

void onCrash(int signal, siginfo_t* info, void* context)
{
    if (dumping.exchange(true)) {
        // Another thread crashed first and is writing its dump: ending the
        // process now would cut that dump short. Wait for that thread's
        // signal to end the process, but not for good: this thread may hold
        // a lock the dump waits for (the loader's, in a library's
        // constructor); then the dump is cut short rather than the process
        // kept hanging.
        timespec left{kLaterCrashWaitSeconds, 0};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        endByDefaultAction(signal);
        return;
    }
    writeDump(signal, info, context);
    endByDefaultAction(signal);
}

}  // namespace

std::size_t dumpFileName(std::time_t seconds, long milliseconds, char* out)
{
    const long long days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const long long secondOfDay = seconds - days * 86400;
    long long year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);

    const long long parts[] = {year, month, day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60,
                               milliseconds};
    const char separators[] = {'-', '-', '_', '-', '-', '-'};
    const std::size_t limit = kDumpNameSize - 5;  // room for ".dmp" and the zero
    std::size_t at = 0;
    for (std::size_t i = 0; i < 7; ++i) {
        at = appendNumber(out, at, limit, parts[i]);
        if (i < 6 && at < limit)
            out[at++] = separators[i];
    }
    for (const char c : {'.', 'd', 'm', 'p'})
        out[at++] = c;
    out[at] = '\0';
    return at;
}

int createDumpFile(std::time_t seconds, long milliseconds, char* name)
{
    const std::size_t length = dumpFileName(seconds, milliseconds, name);
    const std::size_t stem = length - 4;  // without ".dmp"
    for (int attempt = 0; attempt < kDumpNameAttempts; ++attempt) {
        if (attempt > 0) {
            std::size_t at = stem;
            name[at++] = '.';
            at = appendNumber(name, at, kDumpNameSize - 5, attempt);
            for (const char c : {'.', 'd', 'm', 'p'})
                name[at++] = c;
            name[at] = '\0';
        }
        // Whatever stands at the name (a file, or a link that may lead
        // anywhere) is never opened: the dump goes to a file of its own.
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void setDump()
{
    // Loads the unwinder now: the first backtrace() may allocate, which a
    // signal handler must not.
    void* warmUp[1];
    (void)::backtrace(warmUp, 1);

    // The stack the handlers run on, for this thread; kept for the life of
    // the process (a second call leaves the first one in place).
    static thread_local void* alternateStack = nullptr;
    if (!alternateStack) {
        alternateStack = std::malloc(kAlternateStackSize);
        if (alternateStack) {
            stack_t stack{};
            stack.ss_sp = alternateStack;
            stack.ss_size = kAlternateStackSize;
            if (::sigaltstack(&stack, nullptr) != 0) {
                std::free(alternateStack);
                alternateStack = nullptr;
            }
        }
    }

    struct sigaction action{};
    action.sa_sigaction = onCrash;
    // The handlers stay in place for every thread (no SA_RESETHAND): a
    // second thread that crashes while the first writes must reach onCrash
    // and wait there, not end the process by the default action.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int signal : kDumpSignals)
        ::sigaddset(&action.sa_mask, signal);
    for (int signal : kDumpSignals)
        ::sigaction(signal, &action, nullptr);
}

}  // namespace KOVA::Platform::Misc
