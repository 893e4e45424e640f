/*
 * Turns a hung service into a report file and a log line. CaptureHang reads the threads of each
 * live instance from /proc, then runs the stack tool on that instance and joins the tool's frames
 * to the threads by their IDs. The threads' keys are hashed into a signature and their words make
 * up the place; a signature reported a short while ago, its file still there, gets no second file.
 * One start time is handed down, so all instances share a single time limit. Two static lists, of
 * reports and of unreaped tools, last from one capture to the next and have no lock.
 */
#include "UtilCapture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstring>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>

#include <syslog.h>

#include "UtilLog.h"
#include "UtilNotify.h"
#include "UtilProcess.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

extern char **environ; // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

// Signatures reported, with when (boot clock, seconds) and where; the oldest first, at most
// kHangReportsKept, as many as there can be report files.
struct ReportedHang {
    QByteArray signature;
    long long at;
    // Tested for existence before the signature counts as reported: once the file is gone, the
    // same hang is written up again.
    QByteArray path;
};
static QList<ReportedHang> s_listReported;
// eu-stack processes that even SIGKILL did not end at once: reaped at a later capture.
static QList<pid_t> s_listLeftBehind;

// Clears the memory alone: the files stay on disk, and the next hang gets a new report even if its
// signature was just written.
void ForgetHangReports() { s_listReported.clear(); }

// What one thread was doing: the kernel's view first, read before anything attaches to it, then
// its own frames where they could be read.
struct ThreadView {
    QByteArray tid;
    QByteArray name;
    char state = '?';
    QByteArray waitChannel;
    QByteArray syscall; // a name, "running", or empty when not in a system call or unknown
    QList<QByteArray> kernelStack;
    // Stays empty where the stack could not be read; OwnFrame then answers nullptr, and key and
    // words fall back to what the kernel showed.
    QList<StackFrame> frames;
};

struct InstanceView {
    QByteArray pid;
    QByteArray executable; // the path /proc/<pid>/exe names
    QByteArray framesNote; // why there are no user frames, or eu-stack's complaints
    QList<ThreadView> threads;
};

// Null for a call not in the table, which SyscallOf then gives by number. Each entry has its own
// #ifdef because not every architecture defines every call: amd64, for one, has neither _newselect
// nor futex_time64.
static const char *SyscallName(long number)
{
    // The calls a hung program is usually found in; every other shows as its number. The numbers
    // are those of the architecture built for.
    // cppcheck checks a few of the #ifdef combinations below and, in those, sees no member read.
    static const struct {
        long number;       // cppcheck-suppress unusedStructMember
        const char *name;  // cppcheck-suppress unusedStructMember
    } kNames[] = {
#define WATCHDOG_SYSCALL(name) {SYS_##name, #name},
#ifdef SYS_read
        WATCHDOG_SYSCALL(read)
#endif
#ifdef SYS_write
        WATCHDOG_SYSCALL(write)
#endif
#ifdef SYS_readv
        WATCHDOG_SYSCALL(readv)
#endif
#ifdef SYS_writev
        WATCHDOG_SYSCALL(writev)
#endif
#ifdef SYS_pread64
        WATCHDOG_SYSCALL(pread64)
#endif
#ifdef SYS_pwrite64
        WATCHDOG_SYSCALL(pwrite64)
#endif
#ifdef SYS_open
        WATCHDOG_SYSCALL(open)
#endif
#ifdef SYS_openat
        WATCHDOG_SYSCALL(openat)
#endif
#ifdef SYS_close
        WATCHDOG_SYSCALL(close)
#endif
#ifdef SYS_ioctl
        WATCHDOG_SYSCALL(ioctl)
#endif
#ifdef SYS_fcntl
        WATCHDOG_SYSCALL(fcntl)
#endif
#ifdef SYS_fcntl64
        WATCHDOG_SYSCALL(fcntl64)
#endif
#ifdef SYS_flock
        WATCHDOG_SYSCALL(flock)
#endif
#ifdef SYS_fsync
        WATCHDOG_SYSCALL(fsync)
#endif
#ifdef SYS_fdatasync
        WATCHDOG_SYSCALL(fdatasync)
#endif
#ifdef SYS_poll
        WATCHDOG_SYSCALL(poll)
#endif
#ifdef SYS_ppoll
        WATCHDOG_SYSCALL(ppoll)
#endif
#ifdef SYS_ppoll_time64
        WATCHDOG_SYSCALL(ppoll_time64)
#endif
#ifdef SYS_select
        WATCHDOG_SYSCALL(select)
#endif
#ifdef SYS__newselect
        WATCHDOG_SYSCALL(_newselect)
#endif
#ifdef SYS_pselect6
        WATCHDOG_SYSCALL(pselect6)
#endif
#ifdef SYS_pselect6_time64
        WATCHDOG_SYSCALL(pselect6_time64)
#endif
#ifdef SYS_epoll_wait
        WATCHDOG_SYSCALL(epoll_wait)
#endif
#ifdef SYS_epoll_pwait
        WATCHDOG_SYSCALL(epoll_pwait)
#endif
#ifdef SYS_futex
        WATCHDOG_SYSCALL(futex)
#endif
#ifdef SYS_futex_time64
        WATCHDOG_SYSCALL(futex_time64)
#endif
#ifdef SYS_nanosleep
        WATCHDOG_SYSCALL(nanosleep)
#endif
#ifdef SYS_clock_nanosleep
        WATCHDOG_SYSCALL(clock_nanosleep)
#endif
#ifdef SYS_clock_nanosleep_time64
        WATCHDOG_SYSCALL(clock_nanosleep_time64)
#endif
#ifdef SYS_pause
        WATCHDOG_SYSCALL(pause)
#endif
#ifdef SYS_rt_sigsuspend
        WATCHDOG_SYSCALL(rt_sigsuspend)
#endif
#ifdef SYS_rt_sigtimedwait
        WATCHDOG_SYSCALL(rt_sigtimedwait)
#endif
#ifdef SYS_wait4
        WATCHDOG_SYSCALL(wait4)
#endif
#ifdef SYS_waitid
        WATCHDOG_SYSCALL(waitid)
#endif
#ifdef SYS_accept
        WATCHDOG_SYSCALL(accept)
#endif
#ifdef SYS_accept4
        WATCHDOG_SYSCALL(accept4)
#endif
#ifdef SYS_connect
        WATCHDOG_SYSCALL(connect)
#endif
#ifdef SYS_recvfrom
        WATCHDOG_SYSCALL(recvfrom)
#endif
#ifdef SYS_recvmsg
        WATCHDOG_SYSCALL(recvmsg)
#endif
#ifdef SYS_sendto
        WATCHDOG_SYSCALL(sendto)
#endif
#ifdef SYS_sendmsg
        WATCHDOG_SYSCALL(sendmsg)
#endif
#ifdef SYS_msgrcv
        WATCHDOG_SYSCALL(msgrcv)
#endif
#ifdef SYS_semop
        WATCHDOG_SYSCALL(semop)
#endif
#ifdef SYS_semtimedop
        WATCHDOG_SYSCALL(semtimedop)
#endif
#undef WATCHDOG_SYSCALL
    };
    const auto *const entry
        = std::find_if(std::begin(kNames), std::end(kNames), [number](const auto &e) { return e.number == number; });
    return entry != std::end(kNames) ? entry->name : nullptr;
}

// The first word of /proc/<pid>/task/<tid>/syscall, by name where the numbers are those of the
// architecture built for; the rest of the line (arguments, stack pointer, program counter) holds
// addresses and is never read.
static QByteArray SyscallOf(const QByteArray &text, bool nativeNumbers)
{
    // Empty text gives one empty word, which fails as a number below and so ends as no system
    // call.
    QByteArray first = text.trimmed().split(' ').value(0);
    if (first == "running")
        return first;
    bool isNumber = false;
    const long number = first.toLong(&isNumber);
    // The kernel shows -1 for a thread that is blocked outside a system call.
    if (!isNumber || number < 0)
        return {};
    const char *const name = nativeNumbers ? SyscallName(number) : nullptr;
    // On amd64 the word "202" becomes "futex"; where the numbers are another architecture's it
    // stays "syscall 202", as a name from this table would be a wrong one.
    return name != nullptr ? QByteArray(name) : "syscall " + first;
}

// Only printable characters: a thread's name is the program's to choose.
static QByteArray Printable(QByteArray text)
{
    // Newlines are replaced as well, so a name cannot break the report's line structure. Bytes
    // from 0x7f up go too: a two-byte UTF-8 letter comes out as two question marks.
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f; }, '?');
    return text;
}

// "at 0x7f12ab" becomes "at 0x?", which keeps such addresses out of the notes. Latin-1 maps each
// byte to one character and back, so the detour through QString changes nothing else.
static QByteArray MaskHex(const QByteArray &text)
{
    return Printable(QString::fromLatin1(text).replace(QRegularExpression("0x[0-9a-fA-F]+"), "0x?").toLatin1());
}

// The files are read one after another, not at one instant: a thread that still moves can show a
// state and a system call that do not belong together.
static ThreadView ReadThread(const QByteArray &taskDir, const QByteArray &tid, bool nativeNumbers)
{
    ThreadView thread;
    thread.tid = tid;
    const QByteArray dir = taskDir + "/" + tid;
    thread.name = Printable(ReadProcessFile(dir + "/comm").trimmed());
    // Filled only because the parser wants it; the name shown is the one from comm.
    QByteArray statName;
    if (!ParseProcessStat(ReadProcessFile(dir + "/stat"), &statName, &thread.state))
        thread.state = '?';
    thread.waitChannel = WaitChannel(dir);
    thread.syscall = SyscallOf(ReadProcessFile(dir + "/syscall"), nativeNumbers);
    // "[<0>] do_nanosleep+0x6a/0x170": the bracket holds an address where the kernel shows one.
    for (const QByteArray &line : ReadProcessFile(dir + "/stack", 16384).split('\n')) {
        // In the example above "] " is found at 4, so the frame starts at 6 with "do_nanosleep". A
        // line without the bracket is kept whole.
        const int end = line.indexOf("] ");
        const QByteArray frame = Printable(end >= 0 ? line.mid(end + 2) : line).trimmed();
        // The newline that ends the file leaves an empty last piece, which is no frame.
        if (!frame.isEmpty())
            thread.kernelStack.append(frame);
    }
    return thread;
}

// Entries that are not all digits, such as "." and "..", are passed over. A directory that cannot
// be opened gives an empty list, and the instance then has no threads.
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
    // Compared as numbers: as text, "1000" would come before "999".
    std::sort(numbers.begin(), numbers.end(),
        [](const QByteArray &a, const QByteArray &b) { return a.toLongLong() < b.toLongLong(); });
    return numbers;
}

// Each line belongs to what came before it: a TID line opens a thread, a "#" line adds a frame to
// the last thread, and the indented line after it fills in that frame's build ID and offset. A
// frame before any thread, or a module line before any frame, has nothing to join and ends up in
// the notes.
QList<ThreadFrames> ParseStackToolOutput(const QByteArray &output, QByteArray *notes)
{
    // The address is matched but not captured, and so is dropped here.
    static const QRegularExpression frameLine(R"(^#\d+\s+0x[0-9a-fA-F]+\s?(.*)$)");
    // "  [ab12]@0x7f0000001000+0x12bc" gives build ID "ab12" and offset "0x12bc"; the load address
    // between them is left behind. The brackets may be empty.
    static const QRegularExpression moduleLine(R"(^\s+\[([0-9a-fA-F]*)\]@0x[0-9a-fA-F]+\+(0x[0-9a-fA-F]+)\s*$)");
    static const QRegularExpression threadLine(R"(^TID (\d+):$)");
    QList<ThreadFrames> threads;
    notes->clear();
    for (const QByteArray &bytes : output.split('\n')) {
        const QString line = QString::fromLatin1(bytes);
        if (line.isEmpty() || line.startsWith("PID "))
            continue;
        QRegularExpressionMatch match = threadLine.match(line);
        if (match.hasMatch()) {
            threads.append({match.captured(1).toLatin1(), {}});
            continue;
        }
        match = frameLine.match(line);
        if (match.hasMatch() && !threads.isEmpty()) {
            // "function - /path/of/module", "- /path", or the function alone without -m.
            const QString rest = match.captured(1);
            // For "main - /usr/lib/x.so" the dash is at 4: the function is what stands left of it,
            // and the module starts 3 further on, at 7. For "- /path" there is no function and the
            // module starts at 2. The last separator counts, so one within the function's own text
            // does not cut it short.
            const int dash = rest.startsWith("- ") ? 0 : rest.lastIndexOf(" - ");
            StackFrame frame;
            frame.function = Printable((dash >= 0 ? rest.left(dash) : rest).trimmed().toLatin1());
            if (dash >= 0)
                frame.module = Printable(rest.mid(dash + (dash == 0 ? 2 : 3)).trimmed().toLatin1());
            threads.last().frames.append(frame);
            continue;
        }
        match = moduleLine.match(line);
        if (match.hasMatch() && !threads.isEmpty() && !threads.last().frames.isEmpty()) {
            threads.last().frames.last().buildId = match.captured(1).toLatin1();
            threads.last().frames.last().offset = match.captured(2).toLatin1();
            continue;
        }
        // Joined into one line, because the notes become part of the instance's one-line
        // framesNote.
        notes->append(notes->isEmpty() ? "" : "; ").append(MaskHex(bytes.trimmed()));
    }
    return threads;
}

// strerror_r's GNU form: the text of an error, in a buffer of this call's own.
static QByteArray ErrorText(int error)
{
    // The GNU form may answer a string of its own and leave this buffer unused, so the returned
    // pointer is what gets converted, not the buffer.
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

static double Seconds(const timespec &from)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still come out right: from 10.9 s to 12.1 s it is 2
    // - 0.8 = 1.2.
    return static_cast<double>(now.tv_sec - from.tv_sec) + static_cast<double>(now.tv_nsec - from.tv_nsec) / 1e9;
}

// Waits for a child to end until limit seconds after from, sending a keep-alive every second;
// true once it is reaped.
static bool ReapWithin(pid_t child, const timespec &from, double limit)
{
    for (int polls = 1;; ++polls) {
        // Asked before the limit is looked at, so a child that has already ended is reaped even
        // when no time is left.
        if (waitpid(child, nullptr, WNOHANG) == child)
            return true;
        if (Seconds(from) >= limit)
            return false;
        // 200 polls of 5 ms make the second; counting from 1 keeps the first round from sending
        // one at once.
        if (polls % 200 == 0)
            NotifyKeepAlive();
        usleep(5000);
    }
}

// Runs eu-stack on one process until it ends or the capture's time is up, whichever is first,
// sending a keep-alive at least every second meanwhile. Answers what it printed (both streams), or
// why nothing.
static QByteArray RunStackTool(const QByteArray &pid, const timespec &began, QByteArray *failure)
{
    // Tools left by earlier captures that have ended since are reaped without waiting, so they do
    // not stay zombies; those still running remain listed.
    s_listLeftBehind.erase(std::remove_if(s_listLeftBehind.begin(), s_listLeftBehind.end(),
                               [](pid_t child) { return waitpid(child, nullptr, WNOHANG) == child; }),
        s_listLeftBehind.end());
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the tool. The copies that dup2 makes as its
    // descriptors 1 and 2 do not carry the flag and stay open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *failure = "not read: " + ErrorText(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    const QByteArray frames = QByteArray::number(kStackFrames);
    // -b and -m make the tool print the build IDs and modules that ParseStackToolOutput looks for.
    // argv only points into frames and pid, so both have to live until the spawn is done.
    const char *const argv[] = {kStackTool, "-b", "-m", "-n", frames.constData(), "-p", pid.constData(), nullptr};
    pid_t tool = -1;
    // posix_spawnp takes argv as char *const[]; it does not change the strings.
    const int spawned
        = posix_spawnp(&tool, kStackTool, &actions, nullptr, const_cast<char *const *>(argv), environ); // NOLINT
    posix_spawn_file_actions_destroy(&actions);
    // While the watchdog held a write end of its own, read would never see the end of the output,
    // and each capture would run to its time limit.
    close(pipeFds[1]);
    // posix_spawnp answers the error number itself, so errno is not consulted here.
    if (spawned != 0) {
        close(pipeFds[0]);
        *failure = spawned == ENOENT ? QByteArray("not read: ") + kStackTool + " is not installed (package elfutils)"
                                     : QByteArray("not read: ") + kStackTool + ": " + ErrorText(spawned);
        return {};
    }

    QByteArray output;
    bool timedOut = false;
    for (;;) {
        // Counted from the start of the whole capture: were the limit 10 s and the first instance
        // had used 7, the second would have 3.
        const double left = kCaptureLimitSeconds - Seconds(began);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable = {pipeFds[0], POLLIN, 0};
        // Waits a second at most, so that the keep-alive below comes in time. The added
        // millisecond keeps a rest such as 0.0004 s from becoming a timeout of 0, which would
        // spin.
        const int ready = poll(&readable, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
        NotifyKeepAlive(); // capturing is not being stuck
        if (ready < 0 && errno != EINTR)
            break;
        // A timeout or an interrupted poll: round again, where the time left is worked out afresh.
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        // Output past the bound is still read and thrown away: left in the pipe, it would fill it
        // and block the tool. The size is tested before appending, so the last piece may go over
        // by less than one buffer.
        if (output.size() < kStackToolOutputBytes)
            output.append(buffer, static_cast<int>(n));
    }
    // Closed before the wait below: a tool still writing then gets an error or SIGPIPE instead of
    // blocking on a full pipe.
    close(pipeFds[0]);
    // The end of the output is not yet the end of the process, so the tool has the rest of the
    // limit to exit. Once the time is up it is killed without that wait.
    if (timedOut || !ReapWithin(tool, began, kCaptureLimitSeconds)) {
        kill(tool, SIGKILL);
        *failure = QByteArray("cut short: ") + kStackTool + " had not ended after "
            + QByteArray::number(kCaptureLimitSeconds) + " s";
        // One held in uninterruptible sleep ends only when the kernel lets it: never waited for.
        timespec killed;
        clock_gettime(CLOCK_MONOTONIC, &killed);
        // This second counts from the kill, as the capture's own time may be used up by now.
        if (!ReapWithin(tool, killed, 1.0))
            s_listLeftBehind.append(tool);
    }
    return output;
}

// The ELF class, byte order and machine of an executable, or empty when it cannot be read.
static QByteArray ElfMachine(const QByteArray &path)
{
    // 20 bytes reach just far enough: class and byte order are bytes 4 and 5, the machine bytes 18
    // and 19. They are only compared for equality, so the machine's byte order need not be
    // decoded.
    const QByteArray header = ReadProcessFile(path, 20);
    // The literal is in two parts because E is a hex digit: in one, it would be taken into the \x
    // escape.
    return header.size() == 20 && header.startsWith("\x7f" "ELF") ? header.mid(4, 2) + header.mid(18, 2)
                                                                    : QByteArray();
}

static InstanceView ReadInstance(const char *procDir, const QByteArray &pid, const timespec &began)
{
    InstanceView instance;
    instance.pid = pid;
    const QByteArray processDir = QByteArray(procDir) + "/" + pid;
    char link[4096];
    // readlink does not terminate what it writes, so only the length it answers says where the
    // path ends.
    const ssize_t length = readlink((processDir + "/exe").constData(), link, sizeof link - 1);
    instance.executable = length > 0 ? Printable(QByteArray(link, static_cast<int>(length))) : QByteArray();
    // Under an emulator (qemu-user) the instance's process is the emulator's: its frames would be
    // the emulator's, not the service's, and its system calls are numbered as the emulator's.
    const QByteArray machine = ElfMachine(processDir + "/exe");
    // /proc/self/exe is the watchdog itself, so native means built for the same kind of machine as
    // this program.
    const bool native = !machine.isEmpty() && machine == ElfMachine("/proc/self/exe");
    // Has to come before the stack tool runs: attaching stops the threads and would change the
    // state and system call shown here. Where the machine is unknown the numbers are taken for
    // native ones.
    for (const QByteArray &tid : SortedNumbers(processDir + "/task"))
        instance.threads.append(ReadThread(processDir + "/task", tid, native || machine.isEmpty()));

    // The threads read above go back with the instance in this case and the next, so it still has
    // a say in the signature through the kernel's view.
    if (machine.isEmpty()) {
        instance.framesNote = "not read: its executable cannot be read";
        return instance;
    }
    if (!native) {
        instance.framesNote = "not read: its executable is for another machine than the watchdog's (an emulator)";
        return instance;
    }
    QByteArray failure;
    const QByteArray output = RunStackTool(pid, began, &failure);
    QByteArray notes;
    // Parsed even after a failure: a tool that was cut short may have printed whole threads
    // before.
    const QList<ThreadFrames> frames = ParseStackToolOutput(output, &notes);
    // Matched by thread ID, as the two views were taken at different times: a thread that only the
    // tool saw is dropped, and one that only /proc showed keeps no frames.
    for (const ThreadFrames &thread : frames)
        for (ThreadView &view : instance.threads)
            if (view.tid == thread.tid)
                view.frames = thread.frames;
    instance.framesNote = failure;
    if (!notes.isEmpty())
        instance.framesNote.append(failure.isEmpty() ? "" : "; ").append(kStackTool).append(" said: ").append(notes);
    // Reached when the tool ended quietly and printed no thread, so that the report still gives a
    // reason.
    if (instance.framesNote.isEmpty() && frames.isEmpty())
        instance.framesNote = "not read: no frames";
    return instance;
}

static QByteArray BaseName(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

// The thread's first frame in the service's own executable; else its top frame; nullptr when none.
static const StackFrame *OwnFrame(const InstanceView &instance, const ThreadView &thread)
{
    // The kernel adds " (deleted)" to the link once the running file is removed or replaced, as an
    // upgrade does; with it, the path would not equal a frame's plain one.
    const QByteArray executable = QByteArray(instance.executable).replace(" (deleted)", "");
    const auto own = std::find_if(thread.frames.begin(), thread.frames.end(), [&](const StackFrame &frame) {
        // A frame without an offset is passed over, because ThreadKey is built from the offset.
        return !executable.isEmpty() && frame.module == executable && !frame.offset.isEmpty();
    });
    if (own != thread.frames.end())
        return &*own;
    // The pointer leads into thread.frames, so it is good only as long as the thread is there and
    // unchanged.
    return thread.frames.isEmpty() || thread.frames.first().offset.isEmpty() ? nullptr : &thread.frames.first();
}

// Never empty: "read in pipe_read", "read", "in pipe_read" or, with neither known, "state S". A
// thread without frames therefore still has a key.
static QByteArray KernelWords(const ThreadView &thread)
{
    if (!thread.syscall.isEmpty() && !thread.waitChannel.isEmpty())
        return thread.syscall + " in " + thread.waitChannel;
    if (!thread.syscall.isEmpty())
        return thread.syscall;
    if (!thread.waitChannel.isEmpty())
        return "in " + thread.waitChannel;
    return QByteArray("state ") + thread.state;
}

// An offset within a module does not depend on where the module was loaded, so "ab12+0x12bc" is
// the same after every restart of the same build. Without a build ID the file name takes its
// place.
static QByteArray ThreadKey(const InstanceView &instance, const ThreadView &thread)
{
    const StackFrame *const frame = OwnFrame(instance, thread);
    if (frame == nullptr)
        return KernelWords(thread);
    return (frame->buildId.isEmpty() ? BaseName(frame->module) : frame->buildId) + "+" + frame->offset;
}

// Meant for reading, so unlike the key it prefers a function's name, and the kernel's words to a
// bare offset.
static QByteArray ThreadWords(const InstanceView &instance, const ThreadView &thread)
{
    const StackFrame *const frame = OwnFrame(instance, thread);
    if (frame != nullptr && !frame->function.isEmpty())
        return BaseName(frame->module) + " " + frame->function;
    // The test for nullptr comes last but is needed: it keeps the line after this from using a
    // frame that is not there.
    if (!thread.syscall.isEmpty() || !thread.waitChannel.isEmpty() || frame == nullptr)
        return KernelWords(thread);
    return BaseName(frame->module) + "+" + frame->offset;
}

QByteArray HangSignature(QList<QByteArray> keys)
{
    // keys is the function's own copy, so the caller's order stays. unique drops only neighbours
    // and so needs the sort: b, a, b becomes a, b, b and then a, b.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // The newline keeps the keys "a", "bc" apart from "ab", "c", which would otherwise hash alike.
    return QCryptographicHash::hash(keys.join('\n'), QCryptographicHash::Sha256).toHex().left(16);
}

// Prints hang's signature and place as they stand, so CaptureHang has to fill in both before it
// calls this.
static QByteArray ReportText(long long heartbeatAge, const QList<InstanceView> &instances, const HangCapture &hang,
    double seconds)
{
    QByteArray text = QByteArray(kWatchdogName) + ": " + kServiceName + " hung, captured "
        + FormatLocalTime(kStatusTimePattern).toLatin1() + " in " + QByteArray::number(seconds, 'f', 2) + " s\n";
    // A negative age stands for a heartbeat that could not be read.
    text += "heartbeat: " + (heartbeatAge >= 0 ? QByteArray::number(heartbeatAge) + " s old" : "not read")
        + " (limit " + QByteArray::number(kHeartbeatLimitSeconds) + " s)\n";
    text += "signature: " + hang.signature + "\nwhere: " + hang.where + "\n";
    text += "Frames: module [build-id] +offset within the module, function where the module has a symbol.\n"
            "To symbolise: install the module's -dbgsym package, then eu-addr2line -f -e <module> <offset>.\n";
    for (const InstanceView &instance : instances) {
        text += "\nprocess " + instance.pid + " " + instance.executable + "\n";
        if (!instance.framesNote.isEmpty())
            text += "  user frames " + instance.framesNote + "\n";
        for (const ThreadView &thread : instance.threads) {
            text += "  thread " + thread.tid + " " + thread.name + ": " + thread.state + ", "
                + (thread.syscall.isEmpty() ? QByteArray("no system call") : "system call " + thread.syscall)
                + (thread.waitChannel.isEmpty() ? QByteArray() : ", wait channel " + thread.waitChannel) + "\n";
            // Shown for each thread, so that a reader can see which one makes two signatures
            // differ.
            text += "    key: " + ThreadKey(instance, thread) + "\n";
            text += thread.kernelStack.isEmpty() ? QByteArray("    kernel stack: not readable\n")
                                                 : QByteArray("    kernel stack:\n");
            for (const QByteArray &frame : thread.kernelStack)
                text += "      " + frame + "\n";
            if (!thread.frames.isEmpty())
                text += "    user frames:\n";
            for (int i = 0; i < thread.frames.size(); ++i) {
                const StackFrame &frame = thread.frames.at(i);
                text += "      #" + QByteArray::number(i) + " " + BaseName(frame.module) + " ["
                    + frame.buildId + "] +" + frame.offset
                    + (frame.function.isEmpty() ? QByteArray() : " " + frame.function) + "\n";
            }
        }
    }
    if (text.size() > kHangReportBytes) {
        const QByteArray cut = "... cut at " + QByteArray::number(kHangReportBytes) + " bytes\n";
        // Room for the closing line is taken off first, so the whole is exactly the bound: with
        // 1000 bytes, 978 of text and 22 of that line. The cut falls at the end, so signature and
        // place, written first, are the last to go.
        text.truncate(kHangReportBytes - cut.size());
        text += cut;
    }
    return text;
}

static long long BootSeconds()
{
    timespec now;
    // The boot clock goes on during suspend and does not jump when the wall clock is set, so the
    // age of a report is true time passed.
    g_pfnClockGetTime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
}

// Removes the oldest reports (their names sort by time) until one more fits under the bound.
static void MakeRoomForReport()
{
    QList<QByteArray> names;
    DIR *const dir = opendir(kLogDir);
    if (dir == nullptr)
        return;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only this thread reads this directory stream
    while (const dirent *entry = readdir(dir))
        if (strncmp(entry->d_name, kHangReportPrefix, strlen(kHangReportPrefix)) == 0
            && QByteArray(entry->d_name).endsWith(".txt"))
            names.append(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    // Were 10 kept and 12 there, the first three would go and nine stay, which leaves room for the
    // one about to be written.
    for (int i = 0; i + kHangReportsKept <= names.size(); ++i)
        unlink((QByteArray(kLogDir) + "/" + names.at(i)).constData());
}

// Written as the log is: the log's directory, 0666 less the file-creation mask; never through a
// link someone left in its place.
static bool WriteReport(const QByteArray &path, const QByteArray &text, QByteArray *failure)
{
    // The directory comes first, then the room, then the file, so the number of reports stays
    // within the bound once the new one is there.
    MakePath(kLogDir);
    MakeRoomForReport();
    // O_EXCL makes a name that already exists an error, so an earlier report is never overwritten.
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *failure = ErrorText(errno);
        return false;
    }
    const ssize_t written = write(fd, text.constData(), static_cast<size_t>(text.size()));
    // errno is read before close, which could change it.
    if (written != text.size())
        *failure = written < 0 ? ErrorText(errno) : QByteArray("written in part");
    close(fd);
    return written == text.size();
}

// The answer tells how far the capture got: no signature means no live instance was found, and a
// signature without a report means the file could not be written.
HangCapture CaptureHang(const char *procDir, const QByteArray &processName, long long heartbeatAge)
{
    timespec began;
    clock_gettime(CLOCK_MONOTONIC, &began);
    HangCapture hang;
    QByteArray description, pids;
    ListLiveInstances(procDir, processName, &description, &pids);
    QList<InstanceView> instances;
    // Instances past kCapturedInstances are left out of the signature as well as the report.
    for (const QByteArray &pid : pids.split(' '))
        if (!pid.isEmpty() && instances.size() < kCapturedInstances)
            instances.append(ReadInstance(procDir, pid, began));
    // Taken before the report is written, so the report and the log line give the same figure.
    const double seconds = Seconds(began);
    if (instances.isEmpty()) {
        WriteStringLogAt(LOG_NOTICE, __FILE__, __LINE__, __func__, "hang not captured: no live instance");
        return hang;
    }

    QList<QByteArray> keys, where;
    for (const InstanceView &instance : instances)
        for (const ThreadView &thread : instance.threads) {
            keys.append(ThreadKey(instance, thread));
            const QByteArray words = ThreadWords(instance, thread);
            const QByteArray named = instance.threads.size() > 1 ? thread.name + ": " + words : words;
            // Repeats are left out but the order of the threads is kept, as this is read by
            // people; the keys go to HangSignature with their repeats.
            if (!where.contains(named))
                where.append(named);
        }
    hang.signature = HangSignature(keys);
    hang.where = where.join("; ").left(kHangWhereBytes);

    const long long now = BootSeconds();
    // Signature, age and the file's existence must all hold. The search goes on past an entry that
    // is too old, so a later one with the same signature is still found.
    const auto reported = std::find_if(s_listReported.begin(), s_listReported.end(), [&](const ReportedHang &r) {
        return r.signature == hang.signature && now - r.at < kHangReportRepeatSeconds
            && access(r.path.constData(), F_OK) == 0;
    });
    if (reported != s_listReported.end()) {
        // The entry's time is not renewed: a hang that keeps coming back gets a fresh report once
        // kHangReportRepeatSeconds have passed since the last was written.
        hang.report = reported->path;
        WriteStringLogAt(LOG_NOTICE, __FILE__, __LINE__, __func__,
            "hang captured in %.2f s: signature %s (%s), report %s, written earlier for this signature", seconds,
            hang.signature.constData(), hang.where.constData(), hang.report.constData());
        return hang;
    }

    // Prefix and ".txt" are what MakeRoomForReport looks for; a name of another form would never
    // be cleared away.
    const QByteArray path = QByteArray(kLogDir) + "/" + kHangReportPrefix
        + FormatLocalTime(kHangReportTimePattern).toLatin1() + "_" + instances.first().pid + ".txt";
    QByteArray failure;
    // A report that failed is not remembered, so the next capture of the same hang tries again.
    if (!WriteReport(path, ReportText(heartbeatAge, instances, hang, seconds), &failure)) {
        WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__,
            "hang captured in %.2f s: signature %s (%s), report not written: %s", seconds,
            hang.signature.constData(), hang.where.constData(), failure.constData());
        return hang;
    }
    hang.report = path;
    s_listReported.append({hang.signature, now, path});
    while (s_listReported.size() > kHangReportsKept)
        s_listReported.removeFirst();
    WriteStringLogAt(LOG_NOTICE, __FILE__, __LINE__, __func__,
        "hang captured in %.2f s: signature %s (%s), report %s", seconds, hang.signature.constData(),
        hang.where.constData(), hang.report.constData());
    return hang;
}
