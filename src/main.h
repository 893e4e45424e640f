// Supervision: the endless loop that keeps the service alive and its two health checks.
#pragma once

#include <ctime>

#include <QByteArray>
#include <QString>

#include "WatchdogRoot.h"

// Runs supervision cycles forever.
[[noreturn]] void StartTask();

// What a presence check saw: the PIDs it listed as running (blank-separated), and whether they come
// from /proc, where the snapshot of the process table could not be taken.
struct Presence {
    QByteArray pids;
    bool fromProc = false;
};

// true when the process table lists the service at least once; seen, where given, gets what it saw.
bool CheckIsRunning(Presence *seen = nullptr);

// The lines of a process snapshot (its bytes) whose fourth blank-separated field is processName, in
// any letter case. pids, where given, gets the first field of each such line that is a number,
// blank-separated.
int CountListedLines(const QByteArray &snapshot, const QString &processName, QByteArray *pids = nullptr);

// true when the heartbeat file exists and was touched less than kHeartbeatLimitSeconds whole
// seconds ago. A step of the wall clock since it was touched is taken out of its age, and logged.
// age, where given, gets the age in whole seconds, -1 where none was read.
bool CheckServiceHeartbeat(long long *age = nullptr);


// Composes a command into the buffer, cleared first. A command that does not fit whole leaves the
// buffer empty and answers false: a cut command could do something else entirely.
bool FormatCommand(char (&buffer)[kCommandBufferSize], const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The loop's only ways of waiting and of reaching and seeing other processes. The watchdog never
// changes them; tests point them elsewhere to run thousands of real cycles in milliseconds without
// a real service, and to show it instances that will not end.
extern int (*g_pfnSystem)(const char *command);
extern unsigned int (*g_pfnSleep)(unsigned int seconds);
extern const char *g_pszProcDir; // "/proc"
