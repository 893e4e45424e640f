#include "main.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <QCoreApplication>
#include <QStringList>

#include <syslog.h>

#include "Build.h"
#include "Capture.h"
#include "Deaths.h"
#include "UtilClockStep.h"
#include "UtilCommand.h"
#include "UtilEvidence.h"
#include "UtilLog.h"
#include "UtilNotify.h"
#include "UtilProcess.h"
#include "UtilRestartHistory.h"
#include "UtilSystem.h"

int (*g_pfnSystem)(const char *command) = system;
unsigned int (*g_pfnSleep)(unsigned int seconds) = sleep;
const char *g_pszProcDir = "/proc";

// C-style variadic on purpose: the format attribute lets the compiler check every command text
// against its arguments.
bool FormatCommand(char (&buffer)[kCommandBufferSize], const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    memset(buffer, 0, sizeof buffer);
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above sets it; the analyzer misses that
    const int length = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length >= 0 && length < kCommandBufferSize)
        return true;
    memset(buffer, 0, sizeof buffer);
    return false;
}

// Answers why the shell could not run the command, empty where it ran (or did not fit, which no
// retry mends). Its exit status is otherwise never looked at: the next cycle's checks show what
// the command achieved.
static QByteArray RunCommand(char (&command)[kCommandBufferSize], const char *format, const char *argument,
    ShellStatuses statuses)
{
    // format is always one of the constant command texts, each taking one string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const bool fits = FormatCommand(command, format, argument);
#pragma GCC diagnostic pop
    if (!fits) {
        WriteStringLogAt(LOG_ERR, __FILE__, __LINE__, __func__, "command too long, not run: %s", format);
        return {};
    }
    errno = 0;
    const int status = g_pfnSystem(command);
    return CommandNotRun(status, errno, statuses);
}

// Sends the signal to every instance of the service: through the kill command, or, where the shell
// cannot run it, by PID to the instances the command would have reached. Answers whether the
// command did it.
static bool SignalService(char (&command)[kCommandBufferSize], const char *format, int signal)
{
    const QByteArray notRun = RunCommand(command, format, kServiceName, ShellStatuses::OwnFailures);
    if (notRun.isEmpty())
        return true;
    SignalInstancesItself(g_pszProcDir, format, notRun, signal);
    return false;
}

// Asks every instance of the service to end and waits until none is left, up to
// kStopTimeoutSeconds from the request; kills those still there then. Answers the seconds it
// waited before killing, 0 when all ended in time. An instance that ends in the first pause sees
// exactly the one command and pause it always did. Only what the kill command reaches is waited
// for (the whole name), and where it could not run, the instances the watchdog signalled itself.
static int StopService(char (&command)[kCommandBufferSize])
{
    const QByteArray processName = QByteArray(kServiceName).left(kProcessNameLength);
    QByteArray left, pids;
    ListLiveInstances(g_pszProcDir, processName, &left, &pids, Reach::Named);
    NoteStopping(pids); // what the procedure ends is no death of the service, unless it crashes
    Reach reach = SignalService(command, kKillCommand, SIGTERM) ? Reach::Named : Reach::OwnNamed;
    g_pfnSleep(kPauseSeconds);
    int waited = static_cast<int>(kPauseSeconds);
    while (ListLiveInstances(g_pszProcDir, processName, &left, &pids, reach) > 0 && waited < kStopTimeoutSeconds) {
        NotifyKeepAlive(); // waiting is not being stuck: the watchdog's own supervisor must not step in
        g_pfnSleep(kPauseSeconds);
        waited += static_cast<int>(kPauseSeconds);
    }
    if (left.isEmpty())
        return 0;

    WriteEventLog(LOG_WARNING, {{"MESSAGE_ID", kEventKilled}, {"WATCHDOG_SERVICE_PIDS", pids},
                      {"WATCHDOG_STOP_WAITED_SEC", QByteArray::number(waited)}},
        __FILE__, __LINE__, __func__, "service did not end on SIGTERM, killed after %d s: %s", waited, left.constData());
    reach = SignalService(command, kForceKillCommand, SIGKILL) ? Reach::Named : Reach::OwnNamed;
    NotifyKeepAlive();
    g_pfnSleep(kPauseSeconds);
    // Nothing ends a process stuck in the kernel; its successor is started all the same.
    if (ListLiveInstances(g_pszProcDir, processName, &left, &pids, reach) > 0)
        WriteStringLogAt(LOG_ERR, __FILE__, __LINE__, __func__, "service survived SIGKILL: %s", left.constData());
    return waited;
}

// Starts the new instance; where the shell could not run the start command, tries again after a
// pause, up to kStartAttempts times, and leaves the rest to the next cycle's checks. A shell that
// failed after it had sent the service to the background leaves an instance running: never a
// second one beside it.
static void StartService(char (&command)[kCommandBufferSize])
{
    for (int attempt = 1;; ++attempt) {
        const QByteArray notRun = RunCommand(command, kStartCommand, kServicePath, ShellStatuses::AnyFailure);
        if (notRun.isEmpty())
            return;
        const bool last = attempt >= kStartAttempts;
        if (!last) {
            NotifyKeepAlive();
            g_pfnSleep(kPauseSeconds); // an instance sent to the background runs by then
        }
        QByteArray description, pids;
        const bool started = ListLiveInstances(g_pszProcDir, QByteArray(kServiceName).left(kProcessNameLength),
                                 &description, &pids, Reach::OwnNamed)
            > 0;
        ReportCommandNotRun(__FILE__, __LINE__, __func__, kStartCommand, notRun,
            started ? "not tried again: an instance runs, " + description
                : last
                ? QByteArray("tried ") + QByteArray::number(attempt) + " times, the next cycle's checks take over"
                : QByteArray("tried again after a pause"));
        if (started || last)
            return;
    }
}

// A restart as a fleet tool counts it: one MESSAGE_ID for each reason, and what it was decided on.
static constexpr char kReasonHourly[] = "hourly restart";
static constexpr char kReasonNotFound[] = "service not found";
static constexpr char kReasonHeartbeat[] = "heartbeat timeout";

// seen and heartbeatAge: what the cycle's checks saw (-1 where no age was read).
static JournalFields RestartEvent(const char *reason, int index, int restarts, const Presence &seen,
    long long heartbeatAge, const HangCapture &hang, const TakenDeath &death)
{
    const bool hourly = reason == kReasonHourly;
    const bool hung = reason == kReasonHeartbeat;
    JournalFields event = {
        {"MESSAGE_ID", hourly ? kEventHourlyRestart : hung ? kEventHeartbeatTimeout : kEventServiceNotFound},
        {"WATCHDOG_REASON", reason}, {"WATCHDOG_CYCLE", QByteArray::number(index)},
        {"WATCHDOG_RESTARTS", QByteArray::number(restarts)}};
    if (hung && heartbeatAge >= 0)
        event.emplace_back("WATCHDOG_HEARTBEAT_AGE_SEC", QByteArray::number(heartbeatAge));
    if (!hourly && !seen.pids.isEmpty())
        event.emplace_back("WATCHDOG_SERVICE_PIDS", seen.pids);
    if (reason == kReasonNotFound)
        event.insert(event.end(), death.fields.begin(), death.fields.end());
    // The build of the instance the restart is about: the one that died, or the one running. An
    // hourly restart checked nothing: the instance it stops is the one the last check listed.
    const JournalFields build = BuildFields(reason == kReasonNotFound ? death.pid : hourly ? ListedInstance() : seen.pids);
    event.insert(event.end(), build.begin(), build.end());
    if (!hang.signature.isEmpty()) {
        event.emplace_back("WATCHDOG_HANG_SIGNATURE", hang.signature);
        event.emplace_back("WATCHDOG_HANG_WHERE", hang.where);
        event.emplace_back("WATCHDOG_HANG_THREADS", hang.threads);
    }
    if (!hang.report.isEmpty())
        event.emplace_back("WATCHDOG_HANG_REPORT", hang.report);
    return event;
}

void StartTask()
{
    static int index = 0;
    int restarts = 0; // since this start; StartTask never returns
    // Whether a presence check found the service since the last restart: a service not found that
    // was never running has no death to tell of.
    bool seenRunning = false;
    const QString since = FormatLocalTime(kStatusTimePattern);
    char command[kCommandBufferSize];

    NotifyReady();
    NotifyStatus(QString("Supervising %1 since %2").arg(kServiceName, since).toLocal8Bit());
    for (;;) {
        ++index;
        // Once per cycle, whatever it decides: a watchdog stuck anywhere in a cycle stops sending
        // it, and its own supervisor replaces it.
        NotifyKeepAlive();
        Presence seen;
        long long heartbeatAge = -1;
        const char *const reason = index >= kCycleLimit ? kReasonHourly
            : !CheckIsRunning(&seen)                    ? kReasonNotFound
            : !CheckServiceHeartbeat(&heartbeatAge)     ? kReasonHeartbeat
                                                        : nullptr;
        seenRunning = seenRunning || (reason != kReasonHourly && reason != kReasonNotFound);
        EvidenceAfterTheChecks(seen.pids);
        if ((reason == nullptr || reason == kReasonHourly) && NoteRecovery())
            ReportRecovery(restarts, since);
        if (reason == nullptr) {
            EvidenceInAHealthyCycle();
            g_pfnSleep(kPauseSeconds);
            continue;
        }

        // What the hung instance was doing is lost once it is stopped: looked at first.
        const HangCapture hang = reason == kReasonHeartbeat
            ? CaptureHang(g_pszProcDir, QByteArray(kServiceName).left(kProcessNameLength), heartbeatAge)
            : HangCapture();
        ++restarts;
        WriteEventLog(index >= kCycleLimit ? LOG_NOTICE : LOG_WARNING,
            RestartEvent(reason, index, restarts, seen, heartbeatAge, hang, TakeDeath(seenRunning)),
            __FILE__, __LINE__, __func__, "run service, index = %d", index);
        NoteRestart(reason, reason != kReasonHourly, restarts);
        ReportRestart(reason, restarts, since);
        index = 0;
        seenRunning = false;
        const int killedAfter = StopService(command);
        EvidenceAfterTheStop();
        if (killedAfter > 0)
            ReportRestart(QString("%1; did not end on SIGTERM, killed after %2 s").arg(reason).arg(killedAfter),
                restarts, since);
        EvidenceBeforeTheStart();
        StartService(command);
        EvidenceAfterTheStart();
        g_pfnSleep(kPauseSeconds);
    }
}

int CountListedLines(const QByteArray &snapshot, const QString &processName, QByteArray *pids)
{
    int matches = 0;
    for (int start = 0; start < snapshot.size();) {
        const int feed = snapshot.indexOf('\n', start);
        const int end = feed < 0 ? snapshot.size() : feed + 1;
        // Latin-1 up to the first zero byte; fields are separated by blanks only, never by tabs.
        const QString line = QString::fromLatin1(snapshot.mid(start, end - start).constData());
        start = end;
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 4)
            continue;
        if (fields.at(3).trimmed().compare(processName, Qt::CaseInsensitive) != 0)
            continue;
        ++matches;
        bool isNumber = false;
        fields.at(0).toUInt(&isNumber);
        if (pids != nullptr && isNumber)
            pids->append(pids->isEmpty() ? fields.at(0).toLatin1() : " " + fields.at(0).toLatin1());
    }
    return matches;
}

bool CheckIsRunning(Presence *seen)
{
    Presence ignored;
    seen = seen != nullptr ? seen : &ignored;
    *seen = Presence();
    if (!IsDirectory(kScratchDir))
        MakePath(kScratchDir); // a failure shows as a snapshot that cannot be written

    const QByteArray snapshotPath
        = (QString(kScratchDir) + kSnapshotPrefix + FormatLocalTime(kSnapshotTimePattern)).toLocal8Bit();
    const QString processName = QString(kServiceName).left(kProcessNameLength);

    char command[kCommandBufferSize];
    if (!FormatCommand(command, kPresenceCommand, processName.toLocal8Bit().constData(),
            snapshotPath.constData())) {
        WriteStringLogAt(LOG_ERR, __FILE__, __LINE__, __func__, "command too long, not run: %s", kPresenceCommand);
        return false;
    }
    // A file there after the command is the command's own.
    (void)unlink(snapshotPath.constData());
    BeginSnapshot();
    errno = 0;
    const int status = g_pfnSystem(command);
    EvidenceAfterTheSnapshot();
    QByteArray notRun = CommandNotRun(status, errno, ShellStatuses::None);
    // A pipeline answers its last command's status: grep's 1 where it found no line, 2 where it
    // failed (a full file system: the redirection still made the empty file), as dash's own 2
    // where it could not fork or make the redirection. Only 1 says the service is not listed;
    // 126 and 127 are a grep that cannot run, as good as a ps that lists nothing.
    if (notRun.isEmpty() && WIFEXITED(status) && WEXITSTATUS(status) >= 2 && WEXITSTATUS(status) < 126)
        notRun = "the snapshot was not written whole (status " + QByteArray::number(WEXITSTATUS(status))
            + WhyNotWritable(kScratchDir) + ")";
    // Whatever status a shell chooses (bash answers 1 where it could not make the redirection, as
    // grep does where it found no line), a snapshot that is not there as a file was not written.
    struct stat made {};
    const bool there = lstat(snapshotPath.constData(), &made) == 0;
    if (notRun.isEmpty() && (!there || !S_ISREG(made.st_mode)))
        notRun = "the snapshot was not written (" + QByteArray(there ? "no regular file" : "none") + " after status "
            + QByteArray::number(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + WhyNotWritable(kScratchDir) + ")";
    if (!notRun.isEmpty()) {
        (void)unlink(snapshotPath.constData());
        seen->fromProc = true;
        if (JudgeFromProc(g_pszProcDir, processName.toLatin1(), notRun, &seen->pids) > 0)
            return true;
        WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service not found!");
        return false;
    }

    // Read byte for byte: the snapshot's lines are taken whole, carriage returns and all.
    QByteArray listed;
    const int error = ReadFileBytes(snapshotPath.constData(), &listed);
    (void)unlink(snapshotPath.constData()); // a file left behind does no harm to the next check
    if (error != 0) {
        // One that is there and cannot be read (no descriptor or memory left) is the watchdog's
        // trouble, not the service's.
        seen->fromProc = error != ENOENT;
        if (seen->fromProc && JudgeFromProc(g_pszProcDir, processName.toLatin1(),
                                  "the snapshot could not be read (" + ErrorText(error) + ")", &seen->pids)
                > 0)
            return true;
        WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service not found!");
        return false;
    }

    int matches = CountListedLines(listed, processName, &seen->pids);
    matches -= DropEnded(g_pszProcDir, &seen->pids);

    if (matches > 0)
        return true;
    WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service not found!");
    return false;
}

bool CheckServiceHeartbeat(long long *age)
{
    const long long seconds = HeartbeatAgeSeconds(kHeartbeatPath);
    if (age != nullptr)
        *age = seconds;
    if (seconds >= 0 && seconds < kHeartbeatLimitSeconds)
        return true;
    WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "heartbeat timeout!");
    return false;
}

// The test library links everything above; only the watchdog itself has an entry point.
#ifndef WATCHDOG_NO_ENTRY
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    NotifyTakeEnvironment();
    SetLogEnable(true);
    JournalFields start = {{"MESSAGE_ID", kEventStart}};
    const JournalFields build = FileBuildFields();
    start.insert(start.end(), build.begin(), build.end());
    WriteEventLog(LOG_NOTICE, start, __FILE__, __LINE__, __func__, "Start watchdog, enable log");
    BecomeSubreaper();
    StartTask();
}
#endif
