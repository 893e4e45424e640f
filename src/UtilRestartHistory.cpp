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

// Times are in seconds of the boot clock, which no step of the wall clock moves.
static std::vector<long long> s_vecFailedRestarts; // those within the last window, oldest first
static bool s_bFailing = false;
static long long s_llFlaggedAt = 0;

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
    s_vecFailedRestarts.push_back(now);
    const auto firstInWindow = std::find_if(s_vecFailedRestarts.begin(), s_vecFailedRestarts.end(),
        [&](long long restart) { return restart > now - window; });
    s_vecFailedRestarts.erase(s_vecFailedRestarts.begin(), firstInWindow);
    const int count = static_cast<int>(s_vecFailedRestarts.size());
    if (count < kRestartLoopCount || (s_bFailing && now - s_llFlaggedAt < window))
        return;
    s_bFailing = true;
    s_llFlaggedAt = now;
    WriteEventLog(LOG_ERR,
        {{"MESSAGE_ID", kEventRestartLoop}, {"WATCHDOG_REASON", reason}, {"WATCHDOG_RESTARTS", QByteArray::number(restarts)},
            {"WATCHDOG_RESTARTS_IN_WINDOW", QByteArray::number(count)},
            {"WATCHDOG_WINDOW_MIN", QByteArray::number(kRestartLoopMinutes)}},
        __FILE__, __LINE__, __func__, "service keeps failing: %d restarts in the last %d min, last reason %s", count,
        kRestartLoopMinutes, reason);
}

bool NoteRecovery()
{
    if (!s_bFailing || BootSeconds() - s_vecFailedRestarts.back() < kRestartLoopMinutes * 60LL)
        return false;
    s_bFailing = false;
    s_vecFailedRestarts.clear();
    WriteEventLog(LOG_NOTICE, {{"MESSAGE_ID", kEventRecovered}, {"WATCHDOG_WINDOW_MIN", QByteArray::number(kRestartLoopMinutes)}},
        __FILE__, __LINE__, __func__, "service recovered: no restart for a failed check in %d min", kRestartLoopMinutes);
    return true;
}

bool IsFailing() { return s_bFailing; }

int FailedRestartsInWindow() { return static_cast<int>(s_vecFailedRestarts.size()); }

void ForgetRestartHistory()
{
    s_vecFailedRestarts.clear();
    s_bFailing = false;
}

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
