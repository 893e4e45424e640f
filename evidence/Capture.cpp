/*
 * Turns a service that hangs into a signature, a summary of its threads and a report on disk.
 * CaptureHang lists the live processes of the given name, takes a first sight of each, and lets
 * LookInto read threads and stack frames only where the process belongs to the watchdog's own
 * user. The signature is judged from those instances alone; other users' processes appear in the
 * report or a log line but cannot influence it. A report already written for the same signature is
 * reused, so a recurring hang does not write another.
 */
#include "Capture.h"

#include <unistd.h>

#include <QList>

#include <syslog.h>

#include "HangReport.h"
#include "HangSignature.h"
#include "StackTool.h"
#include "Threads.h"
#include "UtilLog.h"
#include "UtilProcess.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

// Another user's program under the service's name would choose what a fleet sees as this hang.
static bool StartedByWatchdogUser(const QByteArray &processDir, QByteArray *user)
{
    ProcessUsers users;
    // Users that cannot be read count as not the watchdog's, so the process is listed among the
    // others and never looked into.
    if (!ReadProcessUsers(processDir, &users)) {
        *user = "unknown";
        return false;
    }
    *user = users.real == users.effective ? UserName(users.real)
                                          : UserName(users.real) + " (effective " + UserName(users.effective) + ")";
    return IsWatchdogUsers(users);
}

// What a process is at first sight: its PID, executable and user; nothing inside it is read yet.
static InstanceView FirstSight(const char *procDir, const QByteArray &pid)
{
    InstanceView instance;
    instance.pid = pid;
    const QByteArray processDir = QByteArray(procDir) + "/" + pid;
    char link[4096];
    // readlink adds no terminating zero, so the length it returns bounds the copy; on failure the
    // executable stays empty.
    const ssize_t length = readlink((processDir + "/exe").constData(), link, sizeof link - 1);
    instance.executable = length > 0 ? Printable(QByteArray(link, static_cast<int>(length))) : QByteArray();
    instance.own = StartedByWatchdogUser(processDir, &instance.user);
    return instance;
}

// Looks into an instance of the watchdog's own user: its threads, and their frames.
static void LookInto(const char *procDir, InstanceView &instance, const timespec &began)
{
    const QByteArray processDir = QByteArray(procDir) + "/" + instance.pid;
    // Under an emulator (qemu-user) the instance's process is the emulator's: its frames would be
    // the emulator's, not the service's, and its system calls are numbered as the emulator's.
    const QByteArray machine = ElfMachine(processDir + "/exe");
    const bool native = !machine.isEmpty() && machine == ElfMachine("/proc/self/exe");
    // Only an executable known to be for another machine passes false here; one that cannot be
    // read still has its threads read as a native one's would be.
    instance.threads = ReadThreads(processDir, native || machine.isEmpty());
    if (machine.isEmpty()) {
        instance.framesNote = "not read: its executable cannot be read";
        return;
    }
    if (!native) {
        instance.framesNote = "not read: its executable is for another machine than the watchdog's (an emulator)";
        return;
    }
    QByteArray failure;
    const QByteArray output = RunStackTool(instance.pid, began, &failure);
    QByteArray notes;
    const QList<ThreadFrames> frames = ParseStackToolOutput(output, &notes);
    // Frames are matched by thread ID to the threads read before the tool ran: a thread started in
    // between is dropped, one that ended keeps its view without frames.
    for (const ThreadFrames &thread : frames)
        for (ThreadView &view : instance.threads)
            if (view.tid == thread.tid)
                view.frames = thread.frames;
    instance.framesNote = failure;
    // A failure "F" and tool output "N" give "F; ", the tool's name, then " said: N"; without a
    // failure the note starts at the tool's name.
    if (!notes.isEmpty())
        instance.framesNote.append(failure.isEmpty() ? "" : "; ").append(kStackTool).append(" said: ").append(notes);
    if (instance.framesNote.isEmpty() && frames.isEmpty())
        instance.framesNote = "not read: no frames";
}

// With no instance of the watchdog's user the result comes back empty. When only the report cannot
// be written, signature, place and threads are still filled in and the report path stays empty.
HangCapture CaptureHang(const char *procDir, const QByteArray &processName, long long heartbeatAge)
{
    // One start time serves all instances: each run of the stack tool is measured from here, not
    // from its own beginning.
    timespec began {};
    (void)clock_gettime(CLOCK_MONOTONIC, &began); // a clock Linux always has, into memory of ours: cannot fail
    HangCapture hang;
    QByteArray description, pids;
    ListLiveInstances(procDir, processName, &description, &pids);
    // The watchdog's own instances first, up to the limit; other users' listed up to it as well.
    QList<InstanceView> instances, others;
    int unlisted = 0;
    for (const QByteArray &pid : pids.split(' ')) {
        // Splitting an empty list still yields one empty item.
        if (pid.isEmpty())
            continue;
        InstanceView instance = FirstSight(procDir, pid);
        QList<InstanceView> &list = instance.own ? instances : others;
        // The limit holds for each list separately. With a limit of 2 and five processes of other
        // users, two are listed, unlisted becomes 3, and the warning below adds them up to 5.
        if (list.size() >= kCapturedInstances) {
            unlisted += instance.own ? 0 : 1;
            continue;
        }
        // Must come before the append, which stores a copy.
        if (instance.own)
            LookInto(procDir, instance, began);
        list.append(instance);
    }
    // Taken before judging and writing, so the logged time covers only listing and reading.
    const double seconds = SecondsSince(began);
    if (instances.isEmpty()) {
        if (others.isEmpty())
            WriteStringLogAt(LOG_NOTICE, __FILE__, __LINE__, __func__, "hang not captured: no live instance");
        else
            WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__,
                "hang not captured: no live instance of the watchdog's user, %d of other users not looked into (pid %s, user %s)",
                others.size() + unlisted, others.first().pid.constData(), others.first().user.constData());
        return hang;
    }
    const HangJudgement judgement = JudgeHang(instances);
    hang.signature = judgement.signature;
    hang.where = judgement.where;
    hang.threads = HangThreadsText(instances);

    hang.report = EarlierHangReport(hang.signature);
    if (!hang.report.isEmpty()) {
        WriteStringLogAt(LOG_NOTICE, __FILE__, __LINE__, __func__,
            "hang captured in %.2f s: signature %s (%s), report %s, written earlier for this signature", seconds,
            hang.signature.constData(), hang.where.constData(), hang.report.constData());
        return hang;
    }
    // The list of own instances is not empty past the return above, so first() is valid.
    const QByteArray path = HangReportPath(instances.first().pid);
    QByteArray failure;
    if (!WriteHangReport(path, hang.signature,
            HangReportText(heartbeatAge, instances + others, unlisted, hang.signature, hang.where, seconds), &failure)) {
        WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__,
            "hang captured in %.2f s: signature %s (%s), report not written: %s", seconds,
            hang.signature.constData(), hang.where.constData(), failure.constData());
        return hang;
    }
    hang.report = path;
    WriteStringLogAt(LOG_NOTICE, __FILE__, __LINE__, __func__,
        "hang captured in %.2f s: signature %s (%s), report %s", seconds, hang.signature.constData(),
        hang.where.constData(), hang.report.constData());
    return hang;
}
