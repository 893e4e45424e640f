/*
 * Keeps a sliding window of restarts made for failed checks and derives from it a failing flag,
 * raised at a threshold and dropped after a quiet window. Noting and reporting are separate steps:
 * the note functions change the shared state and write the event log, while the report functions
 * only send a status text. NoteRestart has to come before ReportRestart, which reads the flag and
 * the count it leaves.
 */
#include "UtilRestartHistory.h"

#include <syslog.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include <QByteArray>

#include "UtilLog.h"
#include "UtilNotify.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

// Times are in seconds of the boot clock, which no step of the wall clock moves. In one place:
// ForgetRestartHistory starts it anew.
struct HistoryState {
    std::vector<long long> vecFailedRestarts; // those within the last window, oldest first
    bool bFailing = false;
    // Meaningful only while bFailing is set; it spaces the repeated events, not the recovery,
    // which is measured from the newest restart.
    long long llFlaggedAt = 0;
};
static HistoryState s_history;

// Whole seconds; this clock also runs on while the machine is suspended, so time asleep counts
// toward the window.
static long long BootSeconds()
{
    timespec now {};
    g_pfnClockGetTime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
}

void NoteRestart(const char *reason, bool forFailedCheck, int restarts)
{
    if (!forFailedCheck)
        return;
    const long long now = BootSeconds();
    const long long window = kRestartLoopMinutes * 60LL;
    s_history.vecFailedRestarts.push_back(now);
    // The list is in time order, so everything before the first match has expired. With a window
    // of 3600 s and now at 10000, a restart at 6400 is dropped and one at 6401 stays.
    const auto firstInWindow = std::find_if(s_history.vecFailedRestarts.begin(), s_history.vecFailedRestarts.end(),
        [&](long long restart) { return restart > now - window; });
    s_history.vecFailedRestarts.erase(s_history.vecFailedRestarts.begin(), firstInWindow);
    const int count = static_cast<int>(s_history.vecFailedRestarts.size());
    // A flag raised at 5000 with a 3600 s window silences further events until 8600; from then on
    // a restart that still meets the count logs again.
    if (count < kRestartLoopCount || (s_history.bFailing && now - s_history.llFlaggedAt < window))
        return;
    s_history.bFailing = true;
    s_history.llFlaggedAt = now;
    WriteEventLog(LOG_ERR,
        {{"MESSAGE_ID", kEventRestartLoop}, {"WATCHDOG_REASON", reason}, {"WATCHDOG_RESTARTS", QByteArray::number(restarts)},
            {"WATCHDOG_RESTARTS_IN_WINDOW", QByteArray::number(count)},
            {"WATCHDOG_WINDOW_MIN", QByteArray::number(kRestartLoopMinutes)}},
        __FILE__, __LINE__, __func__, "service keeps failing: %d restarts in the last %d min, last reason %s", count,
        kRestartLoopMinutes, reason);
}

bool NoteRecovery()
{
    // The flag is tested first because back() needs a non-empty list: bFailing is set only after a
    // restart was added, and both are cleared together.
    if (!s_history.bFailing || BootSeconds() - s_history.vecFailedRestarts.back() < kRestartLoopMinutes * 60LL)
        return false;
    s_history.bFailing = false;
    s_history.vecFailedRestarts.clear();
    WriteEventLog(LOG_NOTICE, {{"MESSAGE_ID", kEventRecovered}, {"WATCHDOG_WINDOW_MIN", QByteArray::number(kRestartLoopMinutes)}},
        __FILE__, __LINE__, __func__, "service recovered: no restart for a failed check in %d min", kRestartLoopMinutes);
    return true;
}

bool IsFailing() { return s_history.bFailing; }

// NoteRestart does the trimming, so this is the count as of the last restart for a failed check.
int FailedRestartsInWindow() { return static_cast<int>(s_history.vecFailedRestarts.size()); }

void ForgetRestartHistory() { s_history = HistoryState(); }

void ReportRestart(const QString &reason, int restarts, const QString &since)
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

void ReportRecovery(int restarts, const QString &since)
{
    NotifyStatus(QString("Recovered at %1, no restart for a failed check in %2 min; %3 restart(s) since %4")
                     .arg(FormatLocalTime(kStatusTimePattern))
                     .arg(kRestartLoopMinutes)
                     .arg(restarts)
                     .arg(since)
                     .toLocal8Bit());
}
