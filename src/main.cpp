#include "main.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <syslog.h>

#include "UtilCapture.h"
#include "UtilClockStep.h"
#include "UtilCommand.h"
#include "UtilCrash.h"
#include "UtilDeaths.h"
#include "UtilHangReport.h"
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
// cannot run it, by PID to the instances of the watchdog's own user that /proc lists (those the
// command would have reached and the watchdog may judge). Answers whether the command did it.
static bool SignalService(char (&command)[kCommandBufferSize], const char *format, int signal)
{
    const QByteArray notRun = RunCommand(command, format, kServiceName, ShellStatuses::OwnFailures);
    if (notRun.isEmpty())
        return true;
    QByteArray signalled;
    const int others = SignalOwnInstances(g_pszProcDir, QByteArray(kServiceName).left(kProcessNameLength), signal,
        &signalled);
    QByteArray instead = signalled.isEmpty()
        ? QByteArray("no instance of the watchdog's user to send SIG") + sigabbrev_np(signal) + " to"
        : QByteArray("sent SIG") + sigabbrev_np(signal) + " itself to pid " + signalled;
    if (others > 0)
        instead += ", not to " + QByteArray::number(others) + " of other users";
    ReportCommandNotRun(__FILE__, __LINE__, __func__, format, notRun, instead,
        signalled.isEmpty() ? JournalFields() : JournalFields {{"WATCHDOG_SIGNALLED_PIDS", signalled}});
    return false;
}

// What systemctl status shows: the last decision, why and when, and how many since the start;
// first of all, that the service keeps failing.
static void ReportRestart(const QString &reason, int restarts, const QString &since)
{
    const QString now = FormatLocalTime(kStatusTimePattern);
    const QString status = IsFailing()
        ? QString("failing: %1 restarts in the last %2 min, last reason %3 at %4")
              .arg(FailedRestartsInWindow())
              .arg(kRestartLoopMinutes)
              .arg(reason, now)
        : QString("Restarted %1 at %2 (%3)").arg(kServiceName, now, reason);
    NotifyStatus(QString("%1; %2 restart(s) since %3").arg(status).arg(restarts).arg(since).toLocal8Bit());
}

// Asks every instance of the service to end and waits until none is left, up to
// kStopTimeoutSeconds from the request; kills those still there then. Answers the seconds it
// waited before killing, 0 when all ended in time. An instance that ends in the first pause sees
// exactly the one command and pause it always did. Where the kill command could not run, the
// instances the watchdog signalled itself are the ones waited for.
static int StopService(char (&command)[kCommandBufferSize])
{
    const QByteArray processName = QByteArray(kServiceName).left(kProcessNameLength);
    QByteArray left, pids;
    ListLiveInstances(g_pszProcDir, processName, &left, &pids);
    NoteStopping(pids); // what the procedure ends is no death of the service
    bool byCommand = SignalService(command, kKillCommand, SIGTERM);
    g_pfnSleep(kPauseSeconds);
    int waited = static_cast<int>(kPauseSeconds);
    while (ListLiveInstances(g_pszProcDir, processName, &left, &pids, !byCommand) > 0 && waited < kStopTimeoutSeconds) {
        NotifyKeepAlive(); // waiting is not being stuck: the watchdog's own supervisor must not step in
        g_pfnSleep(kPauseSeconds);
        waited += static_cast<int>(kPauseSeconds);
    }
    // Those that ended are zombies until reaped, listed by ps beside the new instance: reaped now.
    ReapEnded(processName);
    if (left.isEmpty())
        return 0;

    WriteEventLog(LOG_WARNING, {{"MESSAGE_ID", kEventKilled}, {"WATCHDOG_SERVICE_PIDS", pids},
                      {"WATCHDOG_STOP_WAITED_SEC", QByteArray::number(waited)}},
        __FILE__, __LINE__, __func__, "service did not end on SIGTERM, killed after %d s: %s", waited, left.constData());
    byCommand = SignalService(command, kForceKillCommand, SIGKILL);
    NotifyKeepAlive();
    g_pfnSleep(kPauseSeconds);
    ReapEnded(processName);
    // Nothing ends a process stuck in the kernel; its successor is started all the same.
    if (ListLiveInstances(g_pszProcDir, processName, &left, &pids, !byCommand) > 0)
        WriteStringLogAt(LOG_ERR, __FILE__, __LINE__, __func__, "service survived SIGKILL: %s", left.constData());
    return waited;
}

// Starts the new instance; where the shell could not run the start command, tries again after a
// pause, up to kStartAttempts times, and leaves the rest to the next cycle's checks.
static void StartService(char (&command)[kCommandBufferSize])
{
    for (int attempt = 1;; ++attempt) {
        const QByteArray notRun = RunCommand(command, kStartCommand, kServicePath, ShellStatuses::AnyFailure);
        if (notRun.isEmpty())
            return;
        const bool last = attempt >= kStartAttempts;
        ReportCommandNotRun(__FILE__, __LINE__, __func__, kStartCommand, notRun,
            last ? QByteArray("tried ") + QByteArray::number(attempt) + " times, the next cycle's checks take over"
                 : QByteArray("tried again after a pause"));
        if (last)
            return;
        NotifyKeepAlive();
        g_pfnSleep(kPauseSeconds);
    }
}

// What the last checks saw, for the restart's event: the PIDs the process table listed, and the
// heartbeat's age in whole seconds (-1 where none was read).
static QByteArray s_strListedPids;
// Whether a presence check found the service since the last restart: a service not found that was
// never running has no death to tell of.
static bool s_bSeenRunning = false;
static long long s_llHeartbeatAge = -1;

// A restart as a fleet tool counts it: one MESSAGE_ID for each reason, and what it was decided on.
static constexpr char kReasonHourly[] = "hourly restart";
static constexpr char kReasonNotFound[] = "service not found";
static constexpr char kReasonHeartbeat[] = "heartbeat timeout";

static JournalFields RestartEvent(const char *reason, int index, int restarts, const HangCapture &hang,
    const JournalFields &death)
{
    const bool hourly = reason == kReasonHourly;
    const bool hung = reason == kReasonHeartbeat;
    JournalFields event = {
        {"MESSAGE_ID", hourly ? kEventHourlyRestart : hung ? kEventHeartbeatTimeout : kEventServiceNotFound},
        {"WATCHDOG_REASON", reason}, {"WATCHDOG_CYCLE", QByteArray::number(index)},
        {"WATCHDOG_RESTARTS", QByteArray::number(restarts)}};
    if (hung && s_llHeartbeatAge >= 0)
        event.emplace_back("WATCHDOG_HEARTBEAT_AGE_SEC", QByteArray::number(s_llHeartbeatAge));
    if (!hourly && !s_strListedPids.isEmpty())
        event.emplace_back("WATCHDOG_SERVICE_PIDS", s_strListedPids);
    if (reason == kReasonNotFound)
        event.insert(event.end(), death.begin(), death.end());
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
    const QString since = FormatLocalTime(kStatusTimePattern);
    char command[kCommandBufferSize];

    NotifyReady();
    NotifyStatus(QString("Supervising %1 since %2").arg(kServiceName, since).toLocal8Bit());
    for (;;) {
        ++index;
        // Once per cycle, whatever it decides: a watchdog stuck anywhere in a cycle stops sending
        // it, and its own supervisor replaces it.
        NotifyKeepAlive();
        s_strListedPids.clear();
        s_llHeartbeatAge = -1;
        ReapEnded(QByteArray(kServiceName).left(kProcessNameLength));
        const char *const reason = index >= kCycleLimit ? kReasonHourly
            : !CheckIsRunning()                         ? kReasonNotFound
            : !CheckServiceHeartbeat()                  ? kReasonHeartbeat
                                                        : nullptr;
        if ((reason == nullptr || reason == kReasonHourly) && NoteRecovery())
            NotifyStatus(QString("Recovered at %1, no restart for a failed check in %2 min; %3 restart(s) since %4")
                             .arg(FormatLocalTime(kStatusTimePattern))
                             .arg(kRestartLoopMinutes)
                             .arg(restarts)
                             .arg(since)
                             .toLocal8Bit());
        if (reason == nullptr) {
            CaptureCrashes(); // of an instance beside the one still running
            g_pfnSleep(kPauseSeconds);
            continue;
        }

        // What the hung instance was doing is lost once it is stopped: looked at first.
        const HangCapture hang = reason == kReasonHeartbeat
            ? CaptureHang(g_pszProcDir, QByteArray(kServiceName).left(kProcessNameLength), s_llHeartbeatAge)
            : HangCapture();
        ++restarts;
        WriteEventLog(index >= kCycleLimit ? LOG_NOTICE : LOG_WARNING,
            RestartEvent(reason, index, restarts, hang, TakeDeath(s_bSeenRunning)),
            __FILE__, __LINE__, __func__, "run service, index = %d", index);
        NoteRestart(reason, reason != kReasonHourly, restarts);
        ReportRestart(reason, restarts, since);
        index = 0;
        s_bSeenRunning = false;
        const int killedAfter = StopService(command);
        if (killedAfter > 0)
            ReportRestart(QString("%1; did not end on SIGTERM, killed after %2 s").arg(reason).arg(killedAfter),
                restarts, since);
        StartService(command);
        CaptureCrashes(); // once the successor runs: it never waits for a crash's evidence
        g_pfnSleep(kPauseSeconds);
    }
}

int CountListedLines(QIODevice &snapshot, const QString &processName, QByteArray *pids)
{
    int matches = 0;
    while (!snapshot.atEnd()) {
        // Latin-1 up to the first zero byte; fields are separated by blanks only, never by tabs.
        const QString line = QString::fromLatin1(snapshot.readLine().constData());
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 4)
            continue;
        if (fields.at(3).trimmed().compare(processName, Qt::CaseInsensitive) != 0)
            continue;
        ++matches;
        bool isNumber = false;
        fields.at(0).toUInt(&isNumber);
        if (pids != nullptr && isNumber)
            pids->append(pids->isEmpty() ? "" : " ").append(fields.at(0).toLatin1());
    }
    return matches;
}

// What ps -A would have listed, judged from /proc where the shell could not run it: the live
// instances, of any user, as ps -A lists them (a zombie has ended and is not counted).
static bool JudgeFromProc(const QString &snapshotPath, const QByteArray &notRun)
{
    QFile::remove(snapshotPath);
    QByteArray description;
    const int instances = ListLiveInstances(g_pszProcDir, QByteArray(kServiceName).left(kProcessNameLength),
        &description, &s_strListedPids);
    ReportCommandNotRun(__FILE__, __LINE__, __func__, kPresenceCommand, notRun,
        "judged from /proc instead: " + (instances > 0 ? description : QByteArray("no instance")),
        instances > 0 ? JournalFields {{"WATCHDOG_SERVICE_PIDS", s_strListedPids}} : JournalFields());
    if (instances > 0) {
        s_bSeenRunning = true;
        return true;
    }
    WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service not found!");
    return false;
}

bool CheckIsRunning()
{
    if (!QFileInfo(kScratchDir).isDir())
        MakePath(kScratchDir); // a failure shows as a snapshot that cannot be opened

    const QString snapshotPath = QString(kScratchDir) + kSnapshotPrefix
        + FormatLocalTime(kSnapshotTimePattern);
    const QString processName = QString(kServiceName).left(kProcessNameLength);

    char command[kCommandBufferSize];
    if (!FormatCommand(command, kPresenceCommand, processName.toLocal8Bit().constData(),
            snapshotPath.toLocal8Bit().constData())) {
        WriteStringLogAt(LOG_ERR, __FILE__, __LINE__, __func__, "command too long, not run: %s", kPresenceCommand);
        return false;
    }
    errno = 0;
    const int status = g_pfnSystem(command);
    QByteArray notRun = CommandNotRun(status, errno, ShellStatuses::None);
    // A pipeline's status is its last command's; a shell that could not fork its commands leaves no
    // snapshot where one could have been written.
    if (notRun.isEmpty() && WIFEXITED(status) && WEXITSTATUS(status) != 0 && !QFileInfo::exists(snapshotPath)
        && access(kScratchDir, W_OK) == 0)
        notRun = "the shell could not run it (status " + QByteArray::number(WEXITSTATUS(status)) + ", no snapshot)";
    if (!notRun.isEmpty())
        return JudgeFromProc(snapshotPath, notRun);

    // Not QIODevice::Text: Qt's text mode drops every carriage return, also inside a line, and the
    // snapshot's lines are taken byte for byte.
    QFile snapshot(snapshotPath);
    if (!snapshot.open(QIODevice::ReadOnly)) {
        QFile::remove(snapshotPath);
        WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service not found!");
        return false;
    }

    int matches = CountListedLines(snapshot, processName, &s_strListedPids);
    snapshot.close();
    QFile::remove(snapshotPath); // a file left behind does no harm to the next check
    // ps -A lists a dead instance until it is reaped: one that ended meanwhile is not running.
    ReapEnded(processName.toLatin1());
    matches -= DropEnded(g_pszProcDir, &s_strListedPids);

    if (matches > 0) {
        s_bSeenRunning = true;
        return true;
    }
    WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service not found!");
    return false;
}

void ForgetClockReadings()
{
    ForgetRestartHistory();
    ForgetClockSteps();
    ForgetHangReports();
    ForgetCommandReports();
    ForgetDeaths();
    ForgetCrashLines();
    s_bSeenRunning = false;
}

bool CheckServiceHeartbeat()
{
    const long long age = HeartbeatAgeSeconds(kHeartbeatPath);
    if (age >= 0) {
        s_llHeartbeatAge = age;
        if (age < kHeartbeatLimitSeconds)
            return true;
    }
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
    WriteEventLog(LOG_NOTICE, {{"MESSAGE_ID", kEventStart}}, __FILE__, __LINE__, __func__, "Start watchdog, enable log");
    BecomeSubreaper();
    StartTask();
}
#endif
