#include "UtilClockStep.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <ctime>

#include <QByteArray>

#include "UtilLog.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

// CLOCK_BOOTTIME never steps and counts suspend as the wall clock does, so between two checks the
// wall clock's advance beyond it is a step. The clocks as last read, in one place:
// ForgetClockSteps starts them anew.
struct ClockState {
    bool bClockRead = false;
    long long llLastWallMs = 0;
    long long llLastBootMs = 0;
    timespec tsLastModified = {0, -1};
    long long llSteppedSinceTouchMs = 0; // the steps since the file got the time it still has
};
static ClockState s_clock;

static long long ReadClockMs(clockid_t clock)
{
    timespec now {};
    g_pfnClockGetTime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

static long long FloorSeconds(long long ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

void ForgetClockSteps() { s_clock = ClockState(); }

long long HeartbeatAgeSeconds(const char *path)
{
    const long long wallMs = ReadClockMs(CLOCK_REALTIME);
    const long long bootMs = ReadClockMs(CLOCK_BOOTTIME);
    const long long stepMs = s_clock.bClockRead ? (wallMs - s_clock.llLastWallMs) - (bootMs - s_clock.llLastBootMs) : 0;
    const bool stepped = stepMs >= kClockStepMs || stepMs <= -kClockStepMs;
    if (stepped) {
        const long long size = stepMs < 0 ? -stepMs : stepMs;
        WriteEventLog(LOG_NOTICE, {{"MESSAGE_ID", kEventClockStep}, {"WATCHDOG_CLOCK_STEP_MSEC", QByteArray::number(stepMs)}},
            __FILE__, __LINE__, __func__, "wall clock stepped %s by %lld.%03lld s", stepMs < 0 ? "back" : "forward",
            size / 1000, size % 1000);
    }
    s_clock.bClockRead = true;
    s_clock.llLastWallMs = wallMs;
    s_clock.llLastBootMs = bootMs;

    // One status query gives existence and modification time.
    struct stat heartbeat;
    if (stat(path, &heartbeat) != 0) {
        s_clock.tsLastModified = {0, -1};
        s_clock.llSteppedSinceTouchMs = 0;
        return -1;
    }
    const timespec &modified = heartbeat.st_mtim;
    if (modified.tv_sec != s_clock.tsLastModified.tv_sec || modified.tv_nsec != s_clock.tsLastModified.tv_nsec) {
        // Touched since the last check, so after every earlier step. Of a step since then, it
        // came after if its time is nearer to the clock as it reads now than as it read before.
        const long long modifiedMs = static_cast<long long>(modified.tv_sec) * 1000 + modified.tv_nsec / 1000000;
        const long long sinceNow = modifiedMs - wallMs;
        const long long sinceBefore = modifiedMs - (wallMs - stepMs);
        s_clock.llSteppedSinceTouchMs = stepped && llabs(sinceBefore) < llabs(sinceNow) ? stepMs : 0;
        s_clock.tsLastModified = modified;
    } else if (stepped) {
        s_clock.llSteppedSinceTouchMs += stepMs;
    }
    // Without a step, exactly the wall clock's whole seconds; after one, those of the clock the
    // file was stamped by.
    const long long age = FloorSeconds(wallMs - s_clock.llSteppedSinceTouchMs) - modified.tv_sec;
    return age < 0 ? 0 : age;
}
