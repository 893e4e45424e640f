#include "main.h"

#include <sys/stat.h>
#include <unistd.h>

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

#include "UtilLog.h"
#include "UtilNotify.h"
#include "UtilProcess.h"
#include "UtilSystem.h"

int (*g_pfnSystem)(const char *command) = system;
unsigned int (*g_pfnSleep)(unsigned int seconds) = sleep;
const char *g_pszProcDir = "/proc";
int (*g_pfnClockGetTime)(clockid_t clock, timespec *time) = clock_gettime;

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

// The exit status is never looked at: the next cycle's checks show what the command achieved.
static void RunCommand(char (&command)[kCommandBufferSize], const char *format, const char *argument)
{
    // format is always one of the constant command texts, each taking one string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const bool fits = FormatCommand(command, format, argument);
#pragma GCC diagnostic pop
    if (fits)
        g_pfnSystem(command);
    else
        WriteStringLogAt(LOG_ERR, __FILE__, __LINE__, __func__, "command too long, not run: %s", format);
}

// What systemctl status shows: the last decision, why and when, and how many since the start.
static void ReportRestart(const QString &reason, int restarts, const QString &since)
{
    NotifyStatus((QString("Restarted %1 at %2 (%3); %4 restart(s) since %5")
                      .arg(kServiceName, FormatLocalTime(kStatusTimePattern), reason)
                      .arg(restarts)
                      .arg(since))
                     .toLocal8Bit());
}

// Asks every instance of the service to end and waits until none is left, up to
// kStopTimeoutSeconds from the request; kills those still there then. Answers the seconds it
// waited before killing, 0 when all ended in time. An instance that ends in the first pause sees
// exactly the one command and pause it always did.
static int StopService(char (&command)[kCommandBufferSize])
{
    const QByteArray processName = QByteArray(kServiceName).left(kProcessNameLength);
    QByteArray left;
    RunCommand(command, kKillCommand, kServiceName);
    g_pfnSleep(kPauseSeconds);
    int waited = static_cast<int>(kPauseSeconds);
    while (ListLiveInstances(g_pszProcDir, processName, &left) > 0 && waited < kStopTimeoutSeconds) {
        NotifyKeepAlive(); // waiting is not being stuck: the watchdog's own supervisor must not step in
        g_pfnSleep(kPauseSeconds);
        waited += static_cast<int>(kPauseSeconds);
    }
    if (left.isEmpty())
        return 0;

    WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service did not end on SIGTERM, killed after %d s: %s",
        waited, left.constData());
    RunCommand(command, kForceKillCommand, kServiceName);
    NotifyKeepAlive();
    g_pfnSleep(kPauseSeconds);
    // Nothing ends a process stuck in the kernel; its successor is started all the same.
    if (ListLiveInstances(g_pszProcDir, processName, &left) > 0)
        WriteStringLogAt(LOG_ERR, __FILE__, __LINE__, __func__, "service survived SIGKILL: %s", left.constData());
    return waited;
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
        const char *const reason = index >= kCycleLimit ? "hourly restart"
            : !CheckIsRunning()                         ? "service not found"
            : !CheckServiceHeartbeat()                  ? "heartbeat timeout"
                                                        : nullptr;
        if (reason == nullptr) {
            g_pfnSleep(kPauseSeconds);
            continue;
        }

        WriteStringLogAt(index >= kCycleLimit ? LOG_NOTICE : LOG_WARNING, __FILE__, __LINE__, __func__,
            "run service, index = %d", index);
        ReportRestart(reason, ++restarts, since);
        index = 0;
        const int killedAfter = StopService(command);
        if (killedAfter > 0)
            ReportRestart(QString("%1; did not end on SIGTERM, killed after %2 s").arg(reason).arg(killedAfter),
                restarts, since);
        RunCommand(command, kStartCommand, kServicePath);
        g_pfnSleep(kPauseSeconds);
    }
}

int CountListedLines(QIODevice &snapshot, const QString &processName)
{
    int matches = 0;
    while (!snapshot.atEnd()) {
        // Latin-1 up to the first zero byte; fields are separated by blanks only, never by tabs.
        const QString line = QString::fromLatin1(snapshot.readLine().constData());
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 4)
            continue;
        if (fields.at(3).trimmed().compare(processName, Qt::CaseInsensitive) == 0)
            ++matches;
    }
    return matches;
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
    g_pfnSystem(command);

    // Not QIODevice::Text: Qt's text mode drops every carriage return, also inside a line, and the
    // snapshot's lines are taken byte for byte.
    QFile snapshot(snapshotPath);
    if (!snapshot.open(QIODevice::ReadOnly)) {
        QFile::remove(snapshotPath);
        WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service not found!");
        return false;
    }

    const int matches = CountListedLines(snapshot, processName);
    snapshot.close();
    QFile::remove(snapshotPath); // a file left behind does no harm to the next check

    if (matches > 0)
        return true;
    WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service not found!");
    return false;
}

// Steps of the wall clock. A board without a battery-backed clock boots at a saved time and is set
// forward by NTP later; a bad clock is set back. The heartbeat file's time was stamped by the wall
// clock as it read then, so after a step it would look older or younger than it is: a healthy
// service restarted, or a hung one taken for fresh. CLOCK_BOOTTIME never steps and counts suspend
// as the wall clock does, so between two checks the wall clock's advance beyond it is a step.
static bool s_bClockRead = false;
static long long s_llLastWallMs = 0;
static long long s_llLastBootMs = 0;
static timespec s_tsLastModified = {0, -1};
static long long s_llSteppedSinceTouchMs = 0; // the steps since the file got the time it still has

static long long ReadClockMs(clockid_t clock)
{
    timespec now {};
    g_pfnClockGetTime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

static long long FloorSeconds(long long ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

void ForgetClockReadings()
{
    s_bClockRead = false;
    s_tsLastModified = {0, -1};
    s_llSteppedSinceTouchMs = 0;
}

bool CheckServiceHeartbeat()
{
    const long long wallMs = ReadClockMs(CLOCK_REALTIME);
    const long long bootMs = ReadClockMs(CLOCK_BOOTTIME);
    const long long stepMs = s_bClockRead ? (wallMs - s_llLastWallMs) - (bootMs - s_llLastBootMs) : 0;
    const bool stepped = stepMs >= kClockStepMs || stepMs <= -kClockStepMs;
    if (stepped) {
        const long long size = stepMs < 0 ? -stepMs : stepMs;
        WriteStringLogAt(LOG_NOTICE, __FILE__, __LINE__, __func__, "wall clock stepped %s by %lld.%03lld s",
            stepMs < 0 ? "back" : "forward", size / 1000, size % 1000);
    }
    s_bClockRead = true;
    s_llLastWallMs = wallMs;
    s_llLastBootMs = bootMs;

    // One status query gives existence and modification time; both times count in whole seconds,
    // their fractions dropped, so 12:00:00.900 to 12:00:10.100 is an age of 10.
    struct stat heartbeat;
    if (stat(kHeartbeatPath, &heartbeat) != 0) {
        s_tsLastModified = {0, -1};
        s_llSteppedSinceTouchMs = 0;
    } else {
        const timespec &modified = heartbeat.st_mtim;
        if (modified.tv_sec != s_tsLastModified.tv_sec || modified.tv_nsec != s_tsLastModified.tv_nsec) {
            // Touched since the last check, so after every earlier step. Of a step since then, it
            // came after if its time is nearer to the clock as it reads now than as it read before.
            const long long modifiedMs = static_cast<long long>(modified.tv_sec) * 1000 + modified.tv_nsec / 1000000;
            const long long sinceNow = modifiedMs - wallMs;
            const long long sinceBefore = modifiedMs - (wallMs - stepMs);
            s_llSteppedSinceTouchMs = stepped && llabs(sinceBefore) < llabs(sinceNow) ? stepMs : 0;
            s_tsLastModified = modified;
        } else if (stepped) {
            s_llSteppedSinceTouchMs += stepMs;
        }
        // Without a step, exactly the wall clock's whole seconds; after one, those of the clock the
        // file was stamped by.
        const long long age = FloorSeconds(wallMs - s_llSteppedSinceTouchMs) - modified.tv_sec;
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
    WriteStringLogAt(LOG_NOTICE, __FILE__, __LINE__, __func__, "Start watchdog, enable log");
    StartTask();
}
#endif
