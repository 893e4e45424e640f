#include "StackTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>

#include <QHash>
#include <QRegularExpression>
#include <QString>

#include "UtilNotify.h"
#include "UtilProcess.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

extern char **environ; // NOLINT(readability-redundant-declaration): unistd.h declares it only with _GNU_SOURCE

// Stack tools that even SIGKILL did not end at once: reaped at a later capture.
static QList<pid_t> s_listLeftBehind;

static QByteArray MaskHex(const QByteArray &text)
{
    return Printable(QString::fromLatin1(text).replace(QRegularExpression("0x[0-9a-fA-F]+"), "0x?").toLatin1());
}

QList<ThreadFrames> ParseStackToolOutput(const QByteArray &output, QByteArray *notes)
{
    static const QRegularExpression frameLine(R"(^#\d+\s+0x[0-9a-fA-F]+\s?(.*)$)");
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
        notes->append(notes->isEmpty() ? MaskHex(bytes.trimmed()) : "; " + MaskHex(bytes.trimmed()));
    }
    return threads;
}

// Waits for a child to end until limit seconds after from, sending a keep-alive every second;
// true once it is reaped.
static bool ReapWithin(pid_t child, const timespec &from, double limit)
{
    for (int polls = 1;; ++polls) {
        if (waitpid(child, nullptr, WNOHANG) == child)
            return true;
        if (SecondsSince(from) >= limit)
            return false;
        if (polls % 200 == 0)
            NotifyKeepAlive();
        usleep(5000);
    }
}

QByteArray RunHelper(const char *const argv[], int fd, const timespec &began, QByteArray *failure, const char *package)
{
    s_listLeftBehind.erase(std::remove_if(s_listLeftBehind.begin(), s_listLeftBehind.end(),
                               // -1: reaped already, with the service's other leftovers
                               [](pid_t child) { return waitpid(child, nullptr, WNOHANG) != 0; }),
        s_listLeftBehind.end());
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *failure = "not read: " + ErrorText(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    if (fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd, 3);
    pid_t tool = -1;
    // posix_spawnp takes argv as char *const[]; it does not change the strings.
    const int spawned
        = posix_spawnp(&tool, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ); // NOLINT
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        *failure = spawned == ENOENT
            ? QByteArray("not read: ") + argv[0] + " is not installed (package " + package + ")"
            : QByteArray("not read: ") + argv[0] + ": " + ErrorText(spawned);
        return {};
    }

    QByteArray output;
    bool timedOut = false;
    for (;;) {
        const double left = kCaptureLimitSeconds - SecondsSince(began);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable = {pipeFds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
        NotifyKeepAlive(); // capturing is not being stuck
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        if (output.size() < kStackToolOutputBytes)
            output.append(buffer, static_cast<int>(n));
    }
    close(pipeFds[0]);
    if (timedOut || !ReapWithin(tool, began, kCaptureLimitSeconds)) {
        kill(tool, SIGKILL);
        *failure = QByteArray("cut short: ") + argv[0] + " had not ended after "
            + QByteArray::number(kCaptureLimitSeconds) + " s";
        // One held in uninterruptible sleep ends only when the kernel lets it: never waited for.
        timespec killed {};
        (void)clock_gettime(CLOCK_MONOTONIC, &killed); // a clock Linux always has, into memory of ours: cannot fail
        if (!ReapWithin(tool, killed, 1.0))
            s_listLeftBehind.append(tool);
    }
    return output;
}

// -i: functions inlined into the hung one show as frames of their own where debug data says so,
// as they are frames of their own in a build that did not inline them.
QByteArray RunStackTool(const QByteArray &pid, const timespec &began, QByteArray *failure)
{
    const QByteArray frames = QByteArray::number(kStackFrames);
    const char *const argv[] = {kStackTool, "-b", "-m", "-i", "-n", frames.constData(), "-p", pid.constData(), nullptr};
    return RunHelper(argv, -1, began, failure, "elfutils");
}

QByteArray RunStackToolOnCore(int core, const timespec &began, QByteArray *failure)
{
    // By descriptor: the file checked is the file read, whatever its name is meanwhile.
    const QByteArray frames = QByteArray::number(kStackFrames);
    const char *const argv[] = {kStackTool, "-b", "-m", "-i", "-n", frames.constData(), "--core=/proc/self/fd/3", nullptr};
    return RunHelper(argv, core, began, failure, "elfutils");
}

QList<ThreadFrames> ParseCoredumpMessage(const QByteArray &message)
{
    static const QRegularExpression threadLine(R"(^\s*Stack trace of thread (\d+):$)");
    static const QRegularExpression frameLine(R"(^\s*#(\d+)\s+0x[0-9a-fA-F]+\s+(.*) \((.+) \+ 0x([0-9a-fA-F]+)\)$)");
    // "Module name with build-id 7faf..." (systemd 252), "Module name, build-id=7faf..." (later).
    static const QRegularExpression moduleLine(R"(^\s*Module (\S+?),?\s.*\bbuild-id[ =]([0-9a-fA-F]+))");
    QList<ThreadFrames> threads;
    QHash<QByteArray, QByteArray> buildIds;
    for (const QByteArray &bytes : message.split('\n')) {
        const QString line = QString::fromLatin1(bytes);
        QRegularExpressionMatch match = moduleLine.match(line);
        if (match.hasMatch()) {
            buildIds.insert(match.captured(1).toLatin1(), match.captured(2).toLatin1().toLower());
            continue;
        }
        match = threadLine.match(line);
        if (match.hasMatch()) {
            threads.append({match.captured(1).toLatin1(), {}});
            continue;
        }
        match = frameLine.match(line);
        if (!match.hasMatch() || threads.isEmpty())
            continue;
        StackFrame frame;
        frame.module = Printable(match.captured(3).toLatin1());
        bool ok = false;
        unsigned long long offset = match.captured(4).toULongLong(&ok, 16);
        if (match.captured(1) != "0" && offset > 0)
            --offset;
        frame.offset = "0x" + QByteArray::number(offset, 16);
        QByteArray function = match.captured(2).toLatin1();
        if (function == "n/a")
            function.clear();
        int status = -1;
        char *const demangled = function.startsWith("_Z") ? abi::__cxa_demangle(function.constData(), nullptr, nullptr, &status)
                                                          : nullptr;
        if (demangled != nullptr && status == 0)
            function = demangled;
        free(demangled); // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle's buffer is malloc's
        frame.function = Printable(function);
        threads.last().frames.append(frame);
    }
    for (ThreadFrames &thread : threads)
        for (StackFrame &frame : thread.frames)
            frame.buildId = buildIds.value(frame.module);
    return threads;
}
