// The service's instances as the kernel lists them: what the restart procedure waits for after
// asking them to end, and what it names when they do not.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <QByteArray>

// Counts the live processes in procDir (a /proc tree) whose kernel name, cut to 15 characters as
// the process table shows it, is processName. A zombie is not counted: it has ended and holds
// nothing, it only waits to be reaped. description gets "pid 4242 stopped (T) in do_signal_stop",
// one such part per process, comma-separated, the first few named and the rest counted; pids gets
// every PID, blank-separated. reach: which of them.
enum class Reach : std::uint8_t {
    Listed,   // all that ps -A lists under the name: what the presence check counts
    Named,    // those whose whole name is the service's, of any user: what killall reaches
    OwnNamed, // of those, only the watchdog's own user's (IsWatchdogUsers): what it signals itself
};
int ListLiveInstances(const char *procDir, const QByteArray &processName, QByteArray *description, QByteArray *pids,
    Reach reach = Reach::Listed);

// Whether the process in processDir is the service by its whole name, as killall compares it: the
// process table cuts every name to 15 characters, so the file name of its first argument that
// begins with those (past an interpreter or an emulator), or else of its executable, tells
// korvelW618Service from another program whose name begins so.
bool IsNamedService(const QByteArray &processDir);

// Sends signal by kill(2) to each live instance that procDir lists under processName, whose whole
// name is the service's and that the watchdog's own user runs, where no command can do it.
// signalled gets their PIDs, blank-separated; answers how many instances of other users it left
// alone.
int SignalOwnInstances(const char *procDir, const QByteArray &processName, int signal, QByteArray *signalled);

// Where the kill command (format) could not run (notRun says why): sends the signal itself to the
// instances it would have reached (SignalOwnInstances), and says so once a minute at most.
void SignalInstancesItself(const char *procDir, const char *format, const QByteArray &notRun, int signal);

// What ps -A would have listed under processName, judged from procDir where the presence check's
// snapshot could not be taken (notRun says why): the live instances of any user, a zombie not
// counted; said once a minute at most. pids gets their PIDs, blank-separated.
int JudgeFromProc(const char *procDir, const QByteArray &processName, const QByteArray &notRun, QByteArray *pids);

// Reads the name and the state letter from the text of /proc/<pid>/stat; false when it has not
// that shape. The name is whatever lies between the first "(" and the last ")": it may itself hold
// blanks and parentheses.
bool ParseProcessStat(const QByteArray &stat, QByteArray *name, char *state);

// The first bytes of a file such as /proc/<pid>/stat, up to limit; empty when it cannot be read
// (the process has ended since the directory was listed, or may not be looked at).
QByteArray ReadProcessFile(const QByteArray &path, int limit = 1024);

// The kernel function the process or thread in processDir (/proc/<pid> or /proc/<pid>/task/<tid>)
// waits in, where the kernel tells it; only a symbol's characters, so that nothing else can reach
// the log.
QByteArray WaitChannel(const QByteArray &processDir);

// The real and effective user of the process in processDir, from its status; false when they
// cannot be read (the process has ended, or that is not a process's directory).
struct ProcessUsers {
    uid_t real = 0;
    uid_t effective = 0;
};
bool ReadProcessUsers(const QByteArray &processDir, ProcessUsers *users);

// Whether both are the watchdog's own user: only such a process is looked into, or signalled by
// PID. Another user could have started a program under the service's name: attaching to it as
// root would let that user choose what the stack tool parses, and nothing tells the watchdog that
// it is the service's.
bool IsWatchdogUsers(const ProcessUsers &users);

// A user's name, or its number where the system knows no name for it.
QByteArray UserName(uid_t user);

// Only printable ASCII, every other byte a "?": names and paths a program chose itself, fit for
// a log line or a report.
QByteArray Printable(QByteArray text);

// The restart procedure's way of signalling by PID: kill(2), reaching the process only while it is
// still the service of the watchdog's own user. The watchdog never changes it; tests point it
// elsewhere, so that a fake /proc tree's PIDs never reach a real process.
extern int (*g_pfnKill)(pid_t pid, int signal);
