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
#include "UtilSystem.h"

int (*g_pfnSystem)(const char *command) = system;
unsigned int (*g_pfnSleep)(unsigned int seconds) = sleep;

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
static void ReportRestart(const char *reason, int restarts, const QString &since)
{
    NotifyStatus((QString("Restarted %1 at %2 (%3); %4 restart(s) since %5")
                      .arg(kServiceName, FormatLocalTime(kStatusTimePattern), reason)
                      .arg(restarts)
                      .arg(since))
                     .toLocal8Bit());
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
        RunCommand(command, kKillCommand, kServiceName);
        g_pfnSleep(kPauseSeconds); // the only wait for the old instance to end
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

bool CheckServiceHeartbeat()
{
    // One status query gives existence and modification time; both times count in whole seconds,
    // their fractions dropped, so 12:00:00.900 to 12:00:10.100 is an age of 10.
    struct stat heartbeat;
    if (stat(kHeartbeatPath, &heartbeat) == 0) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const long long age = static_cast<long long>(now.tv_sec) - heartbeat.st_mtim.tv_sec;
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
