#include "Deaths.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <QList>
#include <QSet>

#include <syslog.h>

#include "Repeats.h"
#include "UtilLog.h"
#include "UtilProcess.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

static bool ReapChild(EndedChild *child);
static long long OomKills();
bool (*g_pfnReapChild)(EndedChild *child) = ReapChild;
const char *g_pszCgroupDir = "/sys/fs/cgroup";
const char *g_pszCgroupList = "/proc/self/cgroup";

struct Death {
    QByteArray pid;
    int status = 0;
    bool oomKill = false;
    bool notStarted = false; // the start command's nohup, which could not run the service
};
// What the watchdog knows of its children and their deaths, in one place: ForgetDeaths starts it
// anew.
struct DeathsState {
    QByteArray strRefused; // why the watchdog is not the subreaper; empty where it is
    bool bSubreaper = false;
    QSet<QByteArray> setStopping; // instances the restart procedure ends
    QSet<QByteArray> setReaped; // instances reaped since the snapshot was begun
    QList<Death> listDeaths; // since the last TakeDeath, the latest last
    QList<RepeatedLine> listLines; // by their words
    QList<Crash> listCrashes; // not yet looked into
    long long llOomKills = -1; // the control group's count when last read
};
static DeathsState s_deaths;

// A zombie is still in /proc, its name and start with it, until it is reaped: peeked at first.
static bool ReapChild(EndedChild *child)
{
    siginfo_t info {};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return false;
    child->pid = info.si_pid;
    const QByteArray stat = ReadProcessFile("/proc/" + QByteArray::number(child->pid) + "/stat");
    char state = '?';
    if (!ParseProcessStat(stat, &child->name, &state))
        child->name.clear();
    // Its start in clock ticks since boot, the 22nd field, the 20th after the name.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const long long ticks = fields.size() > 19 ? fields.at(19).toLongLong() : 0;
    timespec wall {}, boot {};
    // Clocks Linux always has, into memory of ours: cannot fail.
    (void)clock_gettime(CLOCK_REALTIME, &wall);
    (void)clock_gettime(CLOCK_BOOTTIME, &boot);
    child->startedAt = ticks > 0 ? wall.tv_sec - (boot.tv_sec - ticks / sysconf(_SC_CLK_TCK)) : 0;
    return waitpid(child->pid, &child->status, WNOHANG) == child->pid;
}

void BecomeSubreaper()
{
    s_deaths.llOomKills = OomKills();
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
        s_deaths.bSubreaper = true;
        return;
    }
    s_deaths.strRefused = "the system refused to make the watchdog the subreaper of the service (" + ErrorText(errno) + ")";
    WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "%s: how each instance ends is not known",
        s_deaths.strRefused.constData());
}

// The kills by the kernel's OOM killer in the watchdog's control group, which the service shares:
// cgroup v2's memory.events, else v1's memory controller; -1 where neither can be read.
static long long OomKills()
{
    QByteArray v2, v1;
    for (const QByteArray &line : ReadProcessFile(g_pszCgroupList, 4096).split('\n')) {
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() < 3)
            continue;
        if (parts.at(0) == "0" && parts.at(1).isEmpty())
            v2 = parts.at(2);
        else if (parts.at(1).split(',').contains("memory"))
            v1 = parts.at(2);
    }
    const QByteArray root = g_pszCgroupDir;
    QList<QByteArray> files;
    if (!v2.isEmpty())
        files << root + v2 + "/memory.events" << root + "/unified" + v2 + "/memory.events";
    if (!v1.isEmpty())
        files << root + "/memory" + v1 + "/memory.oom_control";
    for (const QByteArray &file : files) {
        const QList<QByteArray> lines = ReadProcessFile(file, 4096).split('\n');
        const auto count
            = std::find_if(lines.begin(), lines.end(), [](const QByteArray &line) { return line.startsWith("oom_kill "); });
        if (count != lines.end())
            return count->mid(9).trimmed().toLongLong();
    }
    return -1;
}

static QByteArray Words(const Death &death)
{
    if (death.notStarted)
        return "not started: nohup " + (WIFEXITED(death.status) ? "exit status " + QByteArray::number(WEXITSTATUS(death.status))
                                                                  : QByteArray("killed"));
    if (WIFEXITED(death.status))
        return "exit status " + QByteArray::number(WEXITSTATUS(death.status));
    const int signal = WTERMSIG(death.status);
    const char *const name = sigabbrev_np(signal);
    return (name != nullptr ? QByteArray("SIG") + name : "signal " + QByteArray::number(signal))
        + (WCOREDUMP(death.status) ? ", core dumped" : death.oomKill ? ", OOM killer" : "");
}

static void SayDeath(const Death &death, bool stopped)
{
    const QByteArray words = Words(death);
    const int leftOut = SayAgainNow(&s_deaths.listLines, stopped ? words + " while being stopped" : words);
    if (leftOut < 0)
        return;
    const QByteArray how = WIFEXITED(death.status) ? "exited with status " + QByteArray::number(WEXITSTATUS(death.status))
        : death.notStarted                         ? QByteArray("was killed")
        : death.oomKill                            ? "killed by SIGKILL from the kernel's OOM killer"
                                                   : "killed by " + words;
    const QByteArray since
        = leftOut > 0 ? " (" + QByteArray::number(leftOut) + " more times since the last such line)" : QByteArray();
    if (death.notStarted)
        WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__,
            "service not started: the start command's nohup (pid %s) %s%s", death.pid.constData(), how.constData(),
            since.constData());
    else
        WriteStringLogAt(LOG_WARNING, __FILE__, __LINE__, __func__, "service ended: pid %s %s%s%s", death.pid.constData(),
            how.constData(), stopped ? " while it was being stopped" : "", since.constData());
}

// The signals whose default action dumps core (signal(7)).
static bool DumpsCore(int signal)
{
    const int dumping[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT, SIGSEGV, SIGSYS, SIGTRAP, SIGXCPU, SIGXFSZ};
    return std::find(std::begin(dumping), std::end(dumping), signal) != std::end(dumping);
}

void ReapEnded(const QByteArray &processName)
{
    for (EndedChild ended; g_pfnReapChild(&ended);) {
        const int status = ended.status;
        const QByteArray &name = ended.name;
        const pid_t child = ended.pid;
        const bool notStarted = name == "nohup" && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (name != processName && !notStarted)
            continue; // what the service left behind, or a stack tool given up on: only reaped
        const QByteArray pid = QByteArray::number(child);
        s_deaths.setReaped.insert(pid);
        const bool crashed = !notStarted && WIFSIGNALED(status) && DumpsCore(WTERMSIG(status));
        // Ended as asked (by the signal, or by itself), an instance the procedure stopped is no
        // death; one that crashed meanwhile, on SIGTERM, is, though no restart is owed to it.
        const bool stopped = s_deaths.setStopping.remove(pid);
        if (stopped && !crashed)
            continue;
        Death death {pid, status, false, notStarted};
        const long long oomKills = OomKills();
        death.oomKill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && s_deaths.llOomKills >= 0 && oomKills > s_deaths.llOomKills;
        s_deaths.llOomKills = oomKills;
        if (!stopped) {
            s_deaths.listDeaths.append(death);
            while (s_deaths.listDeaths.size() > 1)
                s_deaths.listDeaths.removeFirst();
        }
        SayDeath(death, stopped);
        if (crashed) {
            s_deaths.listCrashes.append({pid, WTERMSIG(status), WCOREDUMP(status) != 0, ended.startedAt});
            while (s_deaths.listCrashes.size() > kCapturedInstances)
                s_deaths.listCrashes.removeFirst();
        }
        ended = EndedChild();
    }
}

QList<Crash> TakeCrashes()
{
    QList<Crash> crashes;
    crashes.swap(s_deaths.listCrashes);
    return crashes;
}

void NoteStopping(const QByteArray &pids)
{
    s_deaths.setStopping.clear();
    for (const QByteArray &pid : pids.split(' '))
        if (!pid.isEmpty())
            s_deaths.setStopping.insert(pid);
    // Read before anything can be killed, so that the next kill is told by a change.
    if (s_deaths.llOomKills < 0)
        s_deaths.llOomKills = OomKills();
}

void BeginSnapshot() { s_deaths.setReaped.clear(); }

int DropEnded(const char *procDir, QByteArray *pids)
{
    QList<QByteArray> kept;
    int dropped = 0;
    for (const QByteArray &pid : pids->split(' ')) {
        if (pid.isEmpty())
            continue;
        QByteArray name;
        char state = '?';
        const bool zombie = ParseProcessStat(ReadProcessFile(QByteArray(procDir) + "/" + pid + "/stat"), &name, &state)
            && state == 'Z';
        if (zombie || s_deaths.setReaped.contains(pid))
            ++dropped;
        else
            kept.append(pid);
    }
    s_deaths.setReaped.clear();
    *pids = kept.join(' ');
    return dropped;
}

TakenDeath TakeDeath(bool seenRunning)
{
    if (s_deaths.listDeaths.isEmpty() && !seenRunning)
        return {};
    if (s_deaths.listDeaths.isEmpty())
        return {{{"WATCHDOG_DEATH",
                    "unknown: "
                        + (s_deaths.bSubreaper || s_deaths.strRefused.isEmpty() ? QByteArray("not this watchdog's child (started before it)")
                                                                  : s_deaths.strRefused)}},
            {}};
    const Death death = s_deaths.listDeaths.takeLast();
    s_deaths.listDeaths.clear();
    TakenDeath taken {{{"WATCHDOG_DEATH", Words(death)}, {"WATCHDOG_EXIT_PID", death.pid}}, death.pid};
    JournalFields &fields = taken.fields;
    if (death.notStarted)
        return taken;
    if (WIFEXITED(death.status)) {
        fields.emplace_back("WATCHDOG_EXIT_STATUS", QByteArray::number(WEXITSTATUS(death.status)));
        return taken;
    }
    const char *const name = sigabbrev_np(WTERMSIG(death.status));
    fields.emplace_back("WATCHDOG_EXIT_SIGNAL",
        name != nullptr ? QByteArray("SIG") + name : QByteArray::number(WTERMSIG(death.status)));
    fields.emplace_back("WATCHDOG_CORE_DUMPED", WCOREDUMP(death.status) ? "yes" : "no");
    if (death.oomKill)
        fields.emplace_back("WATCHDOG_OOM_KILL", "yes");
    return taken;
}

void ForgetDeaths() { s_deaths = DeathsState(); }
