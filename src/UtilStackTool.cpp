#include "UtilStackTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
            // Split at the last " - ", since a function's text may hold one itself: "main -
            // /usr/bin/app" has it at 4, so the module starts at 4 + 3 = 7. A frame without a
            // function starts with "- ", and its module at 2.
            const int dash = rest.startsWith("- ") ? 0 : rest.lastIndexOf(" - ");
            StackFrame frame;
            frame.function = Printable((dash >= 0 ? rest.left(dash) : rest).trimmed().toLatin1());
            if (dash >= 0)
                frame.module = Printable(rest.mid(dash + (dash == 0 ? 2 : 3)).trimmed().toLatin1());
            threads.last().frames.append(frame);
            continue;
        }
        match = moduleLine.match(line);
        // The module line completes the frame added last; without such a frame it falls through to
        // the notes.
        if (match.hasMatch() && !threads.isEmpty() && !threads.last().frames.isEmpty()) {
            threads.last().frames.last().buildId = match.captured(1).toLatin1();
            threads.last().frames.last().offset = match.captured(2).toLatin1();
            continue;
        }
        notes->append(notes->isEmpty() ? "" : "; ").append(MaskHex(bytes.trimmed()));
    }
    return threads;
}

// Waits for a child to end until limit seconds after from, sending a keep-alive every second;
// true once it is reaped.
static bool ReapWithin(pid_t child, const timespec &from, double limit)
{
    for (int polls = 1;; ++polls) {
        // Asked before the limit is checked, so a child that has already ended is reaped even with
        // no time left.
        if (waitpid(child, nullptr, WNOHANG) == child)
            return true;
        if (SecondsSince(from) >= limit)
            return false;
        // 200 polls of 5 ms make about one second.
        if (polls % 200 == 0)
            NotifyKeepAlive();
        usleep(5000);
    }
}

// Runs the stack tool with these arguments; fd, where not -1, is its descriptor 3.
static QByteArray RunTool(const char *const argv[], int fd, const timespec &began, QByteArray *failure)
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
        = posix_spawnp(&tool, kStackTool, &actions, nullptr, const_cast<char *const *>(argv), environ); // NOLINT
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        *failure = spawned == ENOENT ? QByteArray("not read: ") + kStackTool + " is not installed (package elfutils)"
                                     : QByteArray("not read: ") + kStackTool + ": " + ErrorText(spawned);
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
        *failure = QByteArray("cut short: ") + kStackTool + " had not ended after "
            + QByteArray::number(kCaptureLimitSeconds) + " s";
        // One held in uninterruptible sleep ends only when the kernel lets it: never waited for.
        timespec killed;
        clock_gettime(CLOCK_MONOTONIC, &killed);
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
    return RunTool(argv, -1, began, failure);
}

QByteArray RunStackToolOnCore(int core, const timespec &began, QByteArray *failure)
{
    // By descriptor: the file checked is the file read, whatever its name is meanwhile.
    const QByteArray frames = QByteArray::number(kStackFrames);
    const char *const argv[] = {kStackTool, "-b", "-m", "-i", "-n", frames.constData(), "--core=/proc/self/fd/3", nullptr};
    return RunTool(argv, core, began, failure);
}
