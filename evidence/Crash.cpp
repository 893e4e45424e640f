/*
 * Turns reaped crashes into journal events, log lines and reports. CaptureCrashes queues each with
 * its working directory and a deadline, then tries the whole queue; an attempt reads the threads
 * from the core or the journal, and a crash whose record may still come stays queued for the next
 * call. Frames lead to a signature, which decides whether the crash is said now or only counted,
 * and whether an earlier report serves. Counts left over are said at the end of the call. The
 * state in s_crashes has no lock, so calls must come from one thread.
 */
#include "Crash.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <QList>

#include <syslog.h>

#include "Build.h"
#include "CoredumpRecord.h"
#include "Cores.h"
#include "Deaths.h"
#include "HangReport.h"
#include "HangSignature.h"
#include "Repeats.h"
#include "StackTool.h"
#include "UtilLog.h"
#include "UtilProcess.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"
#include "WorkDirs.h"

// Crashes whose record systemd-coredump has not written yet, each until a time by the boot clock.
struct PendingCrash {
    Crash crash;
    WorkDir dir;
    long long until;
};
// In one place: ForgetCrashLines starts it anew.
struct CrashesState {
    // By signature, or by signal and why there was no core: a service crashing at every start
    // would otherwise say it every few seconds.
    QList<RepeatedLine> listCrashLines;
    QList<PendingCrash> listPending;
    // Lets SayLeftOut, which gets only a key and a count, give the where-line again.
    QList<QPair<QByteArray, QByteArray>> listCrashWhere; // a signature said, and its where-line
};
static CrashesState s_crashes;

void ForgetCrashLines() { s_crashes = CrashesState(); }

static QByteArray SignalName(int signal)
{
    // Null for a signal without an abbreviation: 11 gives "SIGSEGV", a real-time signal such as 40
    // gives "signal 40".
    const char *const name = sigabbrev_np(signal);
    return name != nullptr ? QByteArray("SIG") + name : "signal " + QByteArray::number(signal);
}

static InstanceView Instance(const Crash &crash, const QList<ThreadFrames> &threads, const QByteArray &executable)
{
    InstanceView instance;
    instance.pid = crash.pid;
    instance.own = true;
    instance.executable = executable;
    for (const ThreadFrames &frames : threads) {
        ThreadView thread;
        thread.tid = frames.tid;
        thread.state = 0;
        // The list is empty for the first thread only, so the frames must come with the crashed
        // thread first.
        thread.name = instance.threads.isEmpty() ? "crashed (" + SignalName(crash.signal) + ")" : QByteArray("thread");
        thread.frames = frames.frames;
        instance.threads.append(thread);
    }
    return instance;
}

// The crash's threads, from its core or systemd-coredump's record of it; why there are none in
// why. false where the record may still come.
static bool ReadCrash(const Crash &crash, const WorkDir &workDir, const timespec &began, InstanceView *instance,
    QByteArray *why)
{
    char resolved[PATH_MAX];
    const QByteArray executable
        = realpath(g_pszServiceExecutable, resolved) != nullptr ? QByteArray(resolved) : QByteArray(g_pszServiceExecutable);
    *instance = Instance(crash, {}, executable);
    if (!crash.coreDumped) {
        *why = "no core: the kernel wrote none (the service's core size limit, LimitCORE=, is 0, or the file could not "
               "be written)";
        return true;
    }
    const QByteArray path = CorePath(crash, workDir, why);
    // CorePath tells of systemd-coredump by setting why to the bare collector name; another
    // program behind the pipe gets a whole sentence and ends at the empty path below.
    if (*why == kCoredumpCollector) {
        CoredumpTrace record;
        QByteArray failure;
        if (!CoredumpRecord(crash, began, &record, &failure)) {
            *why = "no core read: " + QByteArray(kCoredumpCollector) + " kept no record of it within "
                + QByteArray::number(kCoredumpWaitSeconds) + " s" + (failure.isEmpty() ? QByteArray() : " (" + failure + ")");
            // A failure to ask is final; an answer without an entry is not, since the record may
            // yet be written. In that case the why set above is used only once the deadline has
            // passed.
            return !failure.isEmpty();
        }
        *instance = Instance(crash, ParseCoredumpMessage(record.message), record.executable);
        if (instance->threads.isEmpty())
            *why = "no core read: " + QByteArray(kCoredumpCollector) + "'s record has no stack trace (install elfutils)";
        return true;
    }
    if (path.isEmpty())
        return true;
    const int dir = OpenCoreDirectory(path, workDir, why);
    if (dir < 0)
        return true;
    const int fd = OpenCore(dir, path, crash, why);
    if (fd < 0) {
        close(dir);
        return true;
    }
    QByteArray failure, notes;
    const QList<ThreadFrames> threads = ParseStackToolOutput(RunStackToolOnCore(fd, began, &failure), &notes);
    // Needs fd still open, to tell that the name still leads to the file that was read. The core
    // goes even when it gave no frames, so a second attempt would find nothing: from here on the
    // result is final.
    RemoveCore(dir, path, fd);
    close(fd);
    close(dir);
    *instance = Instance(crash, threads, executable);
    instance->framesNote = failure;
    if (!notes.isEmpty())
        instance->framesNote.append(failure.isEmpty() ? "" : "; ").append(kStackTool).append(" said: ").append(notes);
    if (instance->threads.isEmpty())
        *why = "no core read: " + Printable(path) + ": "
            + (instance->framesNote.isEmpty() ? QByteArray("no frames") : instance->framesNote);
    return true;
}

// false where its evidence may still come.
static bool CaptureCrash(const Crash &crash, const WorkDir &workDir, bool last)
{
    timespec began {};
    (void)clock_gettime(CLOCK_MONOTONIC, &began); // a clock Linux always has, into memory of ours: cannot fail
    const QByteArray signal = SignalName(crash.signal);
    QByteArray why;
    InstanceView instance;
    // Nothing has been said or recorded yet, so leaving here lets the next attempt begin afresh;
    // on the last one the crash is reported with why instead.
    if (!ReadCrash(crash, workDir, began, &instance, &why) && !last)
        return false;
    JournalFields event = {{"MESSAGE_ID", kEventCrash}, {"WATCHDOG_EXIT_PID", crash.pid}, {"WATCHDOG_EXIT_SIGNAL", signal}};
    const JournalFields build = BuildFields(crash.pid);
    event.insert(event.end(), build.begin(), build.end());
    if (instance.threads.isEmpty()) {
        // The key stops at the colon, because what follows can hold a path with the PID and would
        // make each crash a kind of its own: "no core: core_pattern is empty" on SIGSEGV counts
        // under "SIGSEGV no core". A negative result means this kind was said too recently.
        const int leftOut = SayAgainNow(&s_crashes.listCrashLines, signal + " " + why.left(why.indexOf(':')), kHangReportsKept);
        if (leftOut < 0)
            return true;
        event.emplace_back("WATCHDOG_CRASH_NO_CORE", why);
        if (leftOut > 0)
            event.emplace_back("WATCHDOG_CRASH_NOT_REPORTED", QByteArray::number(leftOut));
        WriteEventLog(LOG_WARNING, event, __FILE__, __LINE__, __func__, "crash of pid %s (%s) not captured: %s",
            crash.pid.constData(), signal.constData(), why.constData());
        return true;
    }
    const HangJudgement judgement = JudgeCrash(instance, signal);
    const int leftOut = SayAgainNow(&s_crashes.listCrashLines, judgement.signature, kHangReportsKept);
    // Returning before the report step keeps a crash loop from writing to the log directory at
    // each crash.
    if (leftOut < 0)
        return true;
    // Taken out and appended again, a signature moves to the end, so the trim below drops the one
    // said longest ago.
    s_crashes.listCrashWhere.erase(std::remove_if(s_crashes.listCrashWhere.begin(), s_crashes.listCrashWhere.end(),
                               [&](const QPair<QByteArray, QByteArray> &said) { return said.first == judgement.signature; }),
        s_crashes.listCrashWhere.end());
    s_crashes.listCrashWhere.append({judgement.signature, judgement.where});
    while (s_crashes.listCrashWhere.size() > kHangReportsKept)
        s_crashes.listCrashWhere.removeFirst();
    const double seconds = SecondsSince(began);
    // An earlier report of the same signature is named instead of writing a second. Where the
    // write fails, report stays empty: the event then has no report field and the log line ends
    // with the reason.
    QByteArray report = EarlierHangReport(judgement.signature), written;
    if (report.isEmpty()) {
        const QByteArray path = HangReportPath(crash.pid, kCrashReportPrefix);
        QByteArray failure;
        const QByteArray words = signal + (crash.coreDumped ? ", core dumped" : "");
        if (WriteHangReport(path, judgement.signature,
                CrashReportText(words, instance, judgement.signature, judgement.where, seconds), &failure))
            report = path;
        else
            written = ", report not written: " + failure;
    } else {
        written = ", written earlier for this signature";
    }
    event.emplace_back("WATCHDOG_CRASH_SIGNATURE", judgement.signature);
    event.emplace_back("WATCHDOG_CRASH_WHERE", judgement.where);
    event.emplace_back("WATCHDOG_CRASH_THREADS", HangThreadsText({instance}));
    if (!report.isEmpty())
        event.emplace_back("WATCHDOG_CRASH_REPORT", report);
    if (leftOut > 0)
        event.emplace_back("WATCHDOG_CRASH_NOT_REPORTED", QByteArray::number(leftOut));
    WriteEventLog(LOG_WARNING, event, __FILE__, __LINE__, __func__, "crash captured in %.2f s: signature %s (%s)%s%s%s",
        seconds, judgement.signature.constData(), judgement.where.constData(), report.isEmpty() ? "" : ", report ",
        report.constData(), written.constData());
    return true;
}

// The crashes of one kind left out since it was last said, once as long has passed as between two
// such lines: a crash loop's last minute reaches the fleet when the loop ends, not with the next
// crash of its kind, which may never come.
static void SayLeftOut()
{
    for (const RepeatedLine &line : TakeLeftOut(&s_crashes.listCrashLines)) {
        const auto said = std::find_if(s_crashes.listCrashWhere.begin(), s_crashes.listCrashWhere.end(),
            [&](const QPair<QByteArray, QByteArray> &known) { return known.first == line.key; });
        JournalFields event = {{"MESSAGE_ID", kEventCrashesNotReported},
            {"WATCHDOG_CRASH_NOT_REPORTED", QByteArray::number(line.leftOut)}};
        // A key is either a signature or a signal with the start of why; being found among the
        // signatures said is what tells them apart.
        if (said != s_crashes.listCrashWhere.end()) {
            event.emplace_back("WATCHDOG_CRASH_SIGNATURE", said->first);
            event.emplace_back("WATCHDOG_CRASH_WHERE", said->second);
        } else {
            event.emplace_back("WATCHDOG_CRASH_NO_CORE", line.key);
        }
        const JournalFields build = BuildFields({}); // the latest start's: the loop's last build
        event.insert(event.end(), build.begin(), build.end());
        WriteEventLog(LOG_WARNING, event, __FILE__, __LINE__, __func__, "%d more crashes since the last such line: %s%s%s",
            line.leftOut, line.key.constData(), said != s_crashes.listCrashWhere.end() ? " " : "",
            said != s_crashes.listCrashWhere.end() ? ("(" + said->second + ")").constData() : "");
    }
}

void CaptureCrashes()
{
    timespec now {};
    g_pfnClockGetTime(CLOCK_BOOTTIME, &now);
    for (const Crash &crash : TakeCrashes()) {
        // The deadline is set once, when the crash is queued: taken at second 1000, it gets its
        // last attempt in the first call at 1000 + kCoredumpWaitSeconds or later.
        s_crashes.listPending.append({crash, TakeWorkDir(crash.pid), now.tv_sec + kCoredumpWaitSeconds});
        while (s_crashes.listPending.size() > kCapturedInstances)
            s_crashes.listPending.removeFirst();
    }
    // With the last flag set CaptureCrash returns true on every path, so no entry stays past the
    // first call after its deadline. The loop header has no step because erase() already gives the
    // next element.
    for (auto pending = s_crashes.listPending.begin(); pending != s_crashes.listPending.end();)
        pending = CaptureCrash(pending->crash, pending->dir, now.tv_sec >= pending->until) ? s_crashes.listPending.erase(pending)
                                                                                          : pending + 1;
    // Comes after the captures, so that a crash said in this pass can carry the count of its kind
    // itself.
    SayLeftOut();
}
