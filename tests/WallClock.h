// The wall clock as the watchdog reads it, for tests that compare its stamps with a window of
// their own.
#pragma once

#include <ctime>

// The second clock_gettime(CLOCK_REALTIME) shows, as the watchdog's stamps do. Never time(): it
// reads the kernel's coarse clock, which can still show the last second for up to a tick after
// this one shows the next, and so a window read with it can end before the watchdog's stamp.
inline time_t RealtimeSeconds()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}
