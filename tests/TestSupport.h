// In-process test helpers: a scratch package root, the log read back, and a fake shell and sleep
// that stand in for the outside world while the real supervision code runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>

#include "Deaths.h"
#include "ReadFile.h"
#include "WallClock.h"
#include "WatchdogRoot.h"

// Removes everything the watchdog and the stand-in write under the package root.
void CleanRoot();

// The GNU build-id of an executable, as the watchdog reads it; empty where it has none.
QByteArray BuildIdOf(const char *path);

// Lines of every log file, files in name order, line ends removed.
std::vector<std::string> LogLines();
// The same lines with the time stamp and call site cut off.
std::vector<std::string> LogMessages();
// Names of the log's files in the log directory, sorted.
std::vector<std::string> LogFileNames();
// Names of the hang reports in the log directory, sorted.
std::vector<std::string> HangReportNames();
// Names of the files in the scratch directory.
std::vector<std::string> ScratchFileNames();

void WriteFile(const std::string &path, const std::string &bytes);
// PIDs of every stand-in instance started since the root was cleaned, in order.
std::vector<int> StandInStarts();
// Sets a file's modification time, in milliseconds since the epoch.
void SetModificationTime(const std::string &path, long long msecs);

// An instant given in milliseconds since the epoch, before 1970 too (the fraction stays positive).
inline timespec InstantOf(long long msecs)
{
    const long long seconds = msecs / 1000 - (msecs % 1000 < 0 ? 1 : 0);
    return {static_cast<time_t>(seconds), static_cast<long>(msecs - seconds * 1000) * 1000000};
}

// Sets TZ for the life of the object. A POSIX rule such as "XST-5:30" (five and a half hours
// east of UTC) needs no tzdata; names such as "Europe/Berlin" do.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    std::string m_old;
    bool m_hadZone;
};

// Every second from..to as a clock offsetSeconds east of UTC shows it, in strftime's pattern:
// the stamps a formatter must choose from, computed without the C library's time zone code.
std::vector<std::string> ZoneStamps(time_t from, time_t to, long offsetSeconds, const char *pattern);

// Thrown by the fake world to leave the endless loop.
struct StopLoop {};
// Thrown by the fake world when the loop never got where the test stops it; not caught by the
// tests, so the test fails with this message.
struct LoopRanAway : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An instance of the service that a "killall" leaves behind, as a /proc tree lists it.
struct Lingering {
    int pid;
    char state;            // its state letter in /proc/<pid>/stat
    int pausesToEnd;       // pauses after "killall" until it ends by itself; -1: never
    char stateAfterKill;   // after "killall -KILL": 0 gone, 'Z' a zombie, 'D' stuck in the kernel
    const char *wchan = "";
};

// Replaces the loop's shell, sleep, /proc and kill(2) while it lives. Every command and pause is
// recorded in trace, one letter each: P presence check, K kill, X kill with SIGKILL, N start,
// S sleep; a command the shell could not run in lower case; T and L a SIGTERM and a SIGKILL the
// watchdog sent by PID.
// The journal in place while it lives: a datagram socket where the watchdog sends its entries, and
// standard error redirected to a file named as the journal's stream (JOURNAL_STREAM), so that the
// watchdog takes it for the journal's: each line and event it writes arrives as an entry.
class JournalReceiver {
public:
    JournalReceiver();
    ~JournalReceiver();
    JournalReceiver(const JournalReceiver &) = delete;
    JournalReceiver &operator=(const JournalReceiver &) = delete;
    // Every entry received so far, each as a map of its fields (the last of a name wins). Drained
    // often where many come: the socket queues only a few.
    const std::vector<std::map<std::string, std::string>> &Entries();
    // Those received so far forgotten.
    void Clear() { m_entries.clear(); }
    int Socket() const { return m_socket; }
    // What reached standard error meanwhile.
    std::string StandardError() const { return ReadFile(m_dir + "/stderr"); }

private:
    std::string m_dir, m_path;
    int m_socket = -1;
    int m_savedError = -1;
    std::vector<std::map<std::string, std::string>> m_entries;
};

class FakeWorld {
public:
    FakeWorld();
    ~FakeWorld();

    // What "ps -A | grep" writes for the n-th presence check since the last start command
    // (counted from 1); by default one line listing the service.
    std::function<std::string(int)> snapshot;
    // Whether the fake service touches its heartbeat on each presence check.
    bool heartbeat = true;
    // What each "killall" leaves listed; by default every instance ends at once.
    std::vector<Lingering> lingering;
    // A clock of the test's own in place of the real one: wall and boot clock advance one second
    // with each pause, and the wall clock by stepMs more at pause stepAtPause. The fake service
    // then stamps its heartbeat by this wall clock, at the presence checks (counted from 1 over
    // the whole run) for which touches answers true.
    bool fakeClock = false;
    long long wallMs = 1781000000000; // 2026-06-09
    long long bootMs = 5000;
    int stepAtPause = 0;
    long long stepMs = 0;
    std::function<bool(int)> touches = [](int) { return true; };
    // A service instance the fake /proc tree lists, its one thread asleep in clock_nanosleep in the
    // wait channel given for its PID: from the first presence check and, after each start
    // command, as the next PID, until a "killall" ends it. What a capture of a hung service reads.
    // 0: none.
    int instancePid = 0;
    int instanceThreads = 1;
    // The executable its /proc/PID/exe names (the build it runs); none where empty.
    std::function<std::string(int pid)> instanceExe = [](int) { return std::string(); };
    std::function<std::string(int pid)> instanceWaitChannel = [](int) { return "hrtimer_nanosleep"; };
    // A process of another user under the service's name, listed beside the instance and ended
    // with it by "killall", as root's would be. 0: none.
    int strangerPid = 0;
    // The stranger started by the watchdog's user, but a set-user-ID program of another user.
    bool strangerSetUid = false;
    // The stranger the watchdog's user's own, another program whose name begins with the service's
    // (its first argument strangerCommand): killall, which compares whole names, spares it.
    bool strangerOwn = false;
    std::string strangerCommand = kServicePath;
    // The wait status an instance ends with on "killall" (a crash on SIGTERM: SIGSEGV | 0x80).
    int termStatus = SIGTERM;
    // A start the shell could not run sent the service to the background all the same (its second
    // fork failed): the instance runs.
    bool startsAnyway = false;
    // Whether the shell cannot run the command of this trace letter now: system() then answers as
    // glibc's does for a shell it could not start (127, errno EAGAIN), or, with shellStatus set,
    // as a shell that started but could not fork (that status, no snapshot written).
    std::function<bool(char command)> cannotRun = [](char) { return false; };
    int shellStatus = 0;
    // The exit status the presence check's pipeline answers where it ran and wrote its snapshot:
    // grep's 1 where it selected nothing, 2 where it could not write, a shell's 127 for no grep.
    int presenceStatus = 0;
    // Children that end, as the watchdog reaps them: each once this many presence checks (counted
    // from 1 over the whole run) have run; by default under the service's process name.
    struct EndingChild {
        int afterCheck;
        int pid;
        int status; // as waitpid gives it
        std::string name;
    };
    std::vector<EndingChild> ending;
    // Signals sent by PID, as "TERM 4242", in order.
    std::vector<std::string> signalled;
    // Called at each pause, before it is counted.
    std::function<void()> onPause;
    // Leave the loop at this start command (1 = the first one seen) or this pause.
    int stopAtStart = 0;
    int stopAtSleep = 0;
    // A fault that keeps the loop from reaching its stop fails the test here instead of spinning
    // (and growing the trace) until the test's timeout.
    int maxSleeps = 3 * kCycleLimit;

    std::string trace;
    std::vector<std::string> commands;
    int startsSeen = 0;

private:
    static int System(const char *command);
    static int Kill(pid_t pid, int signal);
    static bool ReapChild(EndedChild *ended);
    static unsigned int Sleep(unsigned int seconds);
    static int ClockGetTime(clockid_t clock, timespec *time);
    void WriteProcess(const Lingering &instance, char state) const;
    void RemoveProcess(const Lingering &instance) const;
    void WriteInstance() const;
    // What the service does at each presence check, whether the shell runs it or not.
    void ServiceActs();
    int m_presenceSinceStart = 0;
    int m_presenceChecks = 0;
    int m_presenceTotal = 0;
    int m_sleeps = 0;
    int m_pausesSinceKill = -1;
    bool m_instanceEnded = false;
};

extern const char kListedLine[];
// The line a heartbeat timeout adds where the fake /proc tree lists no instance.
extern const char kNoCapture[];
// The fake /proc tree the loop reads while a FakeWorld lives.
std::string FakeProcDir();
