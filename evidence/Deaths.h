// How each instance of the service ended. The start command's shell exits at once and leaves the
// instance behind; as the child subreaper the watchdog inherits it, so the instance's end comes to
// the watchdog as its child's: its exit status, or its signal and whether it dumped core, and,
// from the control group's counter, whether the kernel's OOM killer chose it. A dead instance not
// yet reaped is a zombie that ps -A still lists under the service's name: reaped before each
// presence check, and never counted as running.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QList>

#include "UtilJournal.h"

// Makes the watchdog the subreaper of everything it starts. Where the system refuses (Debian 12's
// qemu-user does), it logs why, once, and the restarts go on as before, each death unknown.
void BecomeSubreaper();

// Reaps every child that has ended. An instance of the service (processName, as the process table
// shows it) that ended by itself or by another's hand is logged in words (the same words at most
// once in kCommandReportSeconds, the times left out counted) and kept for the next restart's
// event; one that the restart procedure ended is not a death, and only reaped.
void ReapEnded(const QByteArray &processName);

// The PIDs (blank-separated) of the instances the restart procedure is about to end.
void NoteStopping(const QByteArray &pids);

// A snapshot of the process table is about to be taken: the instances reaped from here on are
// those it may list still. One reaped before it is gone from it, and its PID may be a successor's.
void BeginSnapshot();

// Takes out of pids (blank-separated) every instance that has ended: reaped since BeginSnapshot,
// or a zombie in procDir (a /proc tree) that another process has not reaped yet. Answers how many.
int DropEnded(const char *procDir, QByteArray *pids);

// A death as a restart's event tells it: its fields, and the PID of the instance that died (empty
// where none is known).
struct TakenDeath {
    JournalFields fields;
    QByteArray pid;
};

// The latest death since the last call, for a restart's event: WATCHDOG_DEATH in words ("exit
// status 3", "SIGSEGV, core dumped", "SIGKILL, OOM killer"), and the PID, status or signal, core
// and OOM kill in fields of their own; none known of an instance that was seen running: "unknown:"
// and why; nothing where none was. Forgets it.
TakenDeath TakeDeath(bool seenRunning);

// Forgets every death, the subreaper's refusal and the OOM counter: for tests, as at process start.
void ForgetDeaths();

// A child that ended, as the watchdog reaps it: its name and start read while it is a zombie.
struct EndedChild {
    pid_t pid = 0;
    int status = 0; // as waitpid gives it
    QByteArray name;
    long long startedAt = 0; // by the wall clock, in seconds; 0 where unknown
};

// Pending crashes: the instances that died on a signal that dumps core by default (SIGSEGV,
// SIGABRT, ...), since the last call, the latest last; their evidence is read after the restart.
struct Crash {
    QByteArray pid;
    int signal = 0;
    bool coreDumped = false;
    long long startedAt = 0;
};
QList<Crash> TakeCrashes();

// The watchdog's way of learning which child ended: false when none has. The watchdog never
// changes it; tests point it at children of their own world.
extern bool (*g_pfnReapChild)(EndedChild *child);
// "/sys/fs/cgroup" and "/proc/self/cgroup": where the OOM kills of the watchdog's control group are
// counted, and which group that is.
extern const char *g_pszCgroupDir;
extern const char *g_pszCgroupList;
