#include "Threads.h"

#include <dirent.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "UtilProcess.h"

// A SYS_ macro's expansion as text, "0" on amd64, "(0+ 3)" on armhf (__NR_SYSCALL_BASE plus the
// call's number), is its number; an architecture without the call leaves the macro's own name,
// which is none. This keeps the table below one line a call instead of an #ifdef block each.
static constexpr long SyscallNumber(const char *text)
{
    long sum = 0, term = -1;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9')
            term = (term < 0 ? 0 : term * 10) + (*p - '0');
        else if (*p == '+' && term >= 0)
            sum += term, term = -1;
        else if (*p != '(' && *p != ')' && *p != ' ')
            return -1;
    }
    return term < 0 ? -1 : sum + term;
}
#define WATCHDOG_TEXT(x) #x
#define WATCHDOG_EXPANDED(x) WATCHDOG_TEXT(x)
#define WATCHDOG_SYSCALL(name) {SyscallNumber(WATCHDOG_EXPANDED(SYS_##name)), #name}
static_assert(SyscallNumber(WATCHDOG_EXPANDED(SYS_read)) >= 0, "system call numbers not understood");
static_assert(SyscallNumber(WATCHDOG_EXPANDED(SYS_no_such_call)) == -1, "a missing system call taken for one");

static const char *SyscallName(long number)
{
    // The calls a hung program is usually found in; every other shows as its number.
    struct Entry {
        long number;
        // cppcheck does not expand the table's macro, and so sees no entry read.
        const char *name; // cppcheck-suppress unusedStructMember
    };
    static constexpr Entry kNames[] = {
        WATCHDOG_SYSCALL(read), WATCHDOG_SYSCALL(write), WATCHDOG_SYSCALL(readv), WATCHDOG_SYSCALL(writev),
        WATCHDOG_SYSCALL(pread64), WATCHDOG_SYSCALL(pwrite64), WATCHDOG_SYSCALL(open), WATCHDOG_SYSCALL(openat),
        WATCHDOG_SYSCALL(close), WATCHDOG_SYSCALL(ioctl), WATCHDOG_SYSCALL(fcntl), WATCHDOG_SYSCALL(fcntl64),
        WATCHDOG_SYSCALL(flock), WATCHDOG_SYSCALL(fsync), WATCHDOG_SYSCALL(fdatasync),
        WATCHDOG_SYSCALL(poll), WATCHDOG_SYSCALL(ppoll), WATCHDOG_SYSCALL(ppoll_time64),
        WATCHDOG_SYSCALL(select), WATCHDOG_SYSCALL(_newselect), WATCHDOG_SYSCALL(pselect6),
        WATCHDOG_SYSCALL(pselect6_time64), WATCHDOG_SYSCALL(epoll_wait), WATCHDOG_SYSCALL(epoll_pwait),
        WATCHDOG_SYSCALL(futex), WATCHDOG_SYSCALL(futex_time64),
        WATCHDOG_SYSCALL(nanosleep), WATCHDOG_SYSCALL(clock_nanosleep), WATCHDOG_SYSCALL(clock_nanosleep_time64),
        WATCHDOG_SYSCALL(pause), WATCHDOG_SYSCALL(rt_sigsuspend), WATCHDOG_SYSCALL(rt_sigtimedwait),
        WATCHDOG_SYSCALL(wait4), WATCHDOG_SYSCALL(waitid),
        WATCHDOG_SYSCALL(accept), WATCHDOG_SYSCALL(accept4), WATCHDOG_SYSCALL(connect),
        WATCHDOG_SYSCALL(recvfrom), WATCHDOG_SYSCALL(recvmsg), WATCHDOG_SYSCALL(sendto), WATCHDOG_SYSCALL(sendmsg),
        WATCHDOG_SYSCALL(msgrcv), WATCHDOG_SYSCALL(semop), WATCHDOG_SYSCALL(semtimedop),
    };
    const auto *const entry = std::find_if(std::begin(kNames), std::end(kNames),
        [number](const Entry &e) { return number >= 0 && e.number == number; });
    return entry != std::end(kNames) ? entry->name : nullptr;
}
#undef WATCHDOG_SYSCALL
#undef WATCHDOG_EXPANDED
#undef WATCHDOG_TEXT

// The first word of /proc/<pid>/task/<tid>/syscall; the rest of the line (arguments, stack
// pointer, program counter) holds addresses and is never read.
static QByteArray SyscallOf(const QByteArray &text, bool nativeNumbers)
{
    QByteArray first = text.trimmed().split(' ').value(0);
    if (first == "running")
        return first;
    bool isNumber = false;
    const long number = first.toLong(&isNumber);
    if (!isNumber || number < 0)
        return {};
    const char *const name = nativeNumbers ? SyscallName(number) : nullptr;
    return name != nullptr ? QByteArray(name) : "syscall " + first;
}

static ThreadView ReadThread(const QByteArray &taskDir, const QByteArray &tid, bool nativeNumbers)
{
    ThreadView thread;
    thread.tid = tid;
    const QByteArray dir = taskDir + "/" + tid;
    thread.name = Printable(ReadProcessFile(dir + "/comm").trimmed());
    QByteArray statName;
    if (!ParseProcessStat(ReadProcessFile(dir + "/stat"), &statName, &thread.state))
        thread.state = '?';
    thread.waitChannel = WaitChannel(dir);
    thread.syscall = SyscallOf(ReadProcessFile(dir + "/syscall"), nativeNumbers);
    // "[<0>] do_nanosleep+0x6a/0x170": the bracket holds an address where the kernel shows one.
    for (const QByteArray &line : ReadProcessFile(dir + "/stack", 16384).split('\n')) {
        const int end = line.indexOf("] ");
        const QByteArray frame = Printable(end >= 0 ? line.mid(end + 2) : line).trimmed();
        if (!frame.isEmpty())
            thread.kernelStack.append(frame);
    }
    return thread;
}

static QList<QByteArray> SortedNumbers(const QByteArray &dirPath)
{
    QList<QByteArray> numbers;
    DIR *const dir = opendir(dirPath.constData());
    if (dir == nullptr)
        return numbers;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only this thread reads this directory stream
    while (const dirent *entry = readdir(dir))
        if (*entry->d_name != '\0' && strspn(entry->d_name, "0123456789") == strlen(entry->d_name))
            numbers.append(entry->d_name);
    closedir(dir);
    std::sort(numbers.begin(), numbers.end(),
        [](const QByteArray &a, const QByteArray &b) { return a.toLongLong() < b.toLongLong(); });
    return numbers;
}

QList<ThreadView> ReadThreads(const QByteArray &processDir, bool nativeNumbers)
{
    QList<ThreadView> threads;
    for (const QByteArray &tid : SortedNumbers(processDir + "/task"))
        threads.append(ReadThread(processDir + "/task", tid, nativeNumbers));
    return threads;
}

QByteArray ElfMachine(const QByteArray &path)
{
    const QByteArray header = ReadProcessFile(path, 20);
    return header.size() == 20 && header.startsWith("\x7f" "ELF") ? header.mid(4, 2) + header.mid(18, 2)
                                                                    : QByteArray();
}
