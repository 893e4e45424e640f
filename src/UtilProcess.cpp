#include "UtilProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>

#include <QList>

#include <syslog.h>

#include "UtilCommand.h"
#include "UtilLog.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

// Beyond these, an instance is only counted: a line naming hundreds would be cut by the log anyway.
static constexpr int kNamedInstances = 8;

static int KillService(pid_t pid, int signal);
int (*g_pfnKill)(pid_t pid, int signal) = KillService;

QByteArray ReadProcessFile(const QByteArray &path, int limit)
{
    QByteArray bytes;
    (void)ReadFileBytes(path.constData(), &bytes, limit); // what could be read, as /proc lets it
    return bytes;
}

bool ParseProcessStat(const QByteArray &stat, QByteArray *name, char *state)
{
    // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
    // ")": "12 (a) b) S 1" gives the name "a) b" and the state S.
    const int first = stat.indexOf('(');
    const int last = stat.lastIndexOf(')');
    if (first < 0 || last < first || last + 2 >= stat.size() || stat.at(last + 1) != ' ')
        return false;
    *name = stat.mid(first + 1, last - first - 1);
    *state = stat.at(last + 2);
    return true;
}

static const char *StateName(char state)
{
    switch (state) {
    case 'R':
        return "running";
    case 'S':
        return "sleeping";
    case 'D':
        return "uninterruptible";
    case 'T':
        return "stopped";
    case 't':
        return "traced";
    case 'I':
        return "idle";
    default:
        return "in state";
    }
}

QByteArray WaitChannel(const QByteArray &processDir)
{
    QByteArray channel = ReadProcessFile(processDir + "/wchan");
    for (int i = 0; i < channel.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(channel.at(i));
        if (!isalnum(c) && c != '_' && c != '.') {
            channel.truncate(i);
            break;
        }
    }
    // The kernel writes "0" where it has no wait channel to tell.
    return channel == "0" ? QByteArray() : channel;
}

// A path and a name, both mere bytes: swapped, every test of the listing fails at once.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int ListLiveInstances(const char *procDir, const QByteArray &processName, QByteArray *description, QByteArray *pids,
    Reach reach)
{
    description->clear();
    pids->clear();
    DIR *const dir = opendir(procDir);
    if (dir == nullptr)
        return 0;
    int count = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only this thread reads this directory stream
    while (const dirent *entry = readdir(dir)) {
        const char *const pid = entry->d_name;
        if (*pid == '\0' || strspn(pid, "0123456789") != strlen(pid))
            continue;
        const QByteArray processDir = QByteArray(procDir) + "/" + pid;
        QByteArray name;
        char state = 0;
        if (!ParseProcessStat(ReadProcessFile(processDir + "/stat"), &name, &state) || name != processName
            || state == 'Z' || state == 'X')
            continue;
        if (reach != Reach::Listed && !IsNamedService(processDir))
            continue;
        ProcessUsers users;
        if (reach == Reach::OwnNamed && !(ReadProcessUsers(processDir, &users) && IsWatchdogUsers(users)))
            continue;
        if (!pids->isEmpty())
            pids->append(' ');
        pids->append(pid);
        if (++count > kNamedInstances)
            continue;
        if (!description->isEmpty())
            description->append(", ");
        description->append(QByteArray("pid ") + pid + " " + StateName(state) + " (" + state + ")");
        const QByteArray channel = WaitChannel(processDir);
        if (!channel.isEmpty())
            description->append(" in " + channel);
    }
    closedir(dir);
    if (count > kNamedInstances)
        description->append(" and " + QByteArray::number(count - kNamedInstances) + " more");
    return count;
}

bool ReadProcessUsers(const QByteArray &processDir, ProcessUsers *users)
{
    // "Uid:\t0\t0\t0\t0": real, effective, saved and file-system user. Only that line is taken
    // apart: this is read for each instance in every cycle.
    const QByteArray status = ReadProcessFile(processDir + "/status", 4096);
    int at = 0;
    if (!status.startsWith("Uid:")) {
        at = status.indexOf("\nUid:");
        if (at < 0)
            return false;
        ++at;
    }
    const int end = status.indexOf('\n', at);
    const QList<QByteArray> fields = status.mid(at + 4, end < 0 ? -1 : end - at - 4).simplified().split(' ');
    bool realIsNumber = false, effectiveIsNumber = false;
    users->real = fields.value(0).toUInt(&realIsNumber);
    users->effective = fields.value(1).toUInt(&effectiveIsNumber);
    return realIsNumber && effectiveIsNumber;
}

bool IsWatchdogUsers(const ProcessUsers &users) { return users.real == geteuid() && users.effective == geteuid(); }

static QByteArray FileName(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

bool IsNamedService(const QByteArray &processDir)
{
    // As killall reads it: the first argument whose file name begins with the name the process
    // table shows is the program (a script's interpreter, or an emulator, comes before it).
    const QByteArray listed = QByteArray(kServiceName).left(kProcessNameLength);
    const QList<QByteArray> arguments = ReadProcessFile(processDir + "/cmdline", 4096).split('\0');
    const auto program = std::find_if(arguments.begin(), arguments.end(),
        [&](const QByteArray &argument) { return FileName(argument).startsWith(listed); });
    if (program != arguments.end())
        return FileName(*program) == kServiceName;
    char target[4096];
    const ssize_t length = readlink((processDir + "/exe").constData(), target, sizeof target - 1);
    if (length <= 0)
        return false;
    QByteArray executable(target, static_cast<int>(length));
    if (executable.endsWith(" (deleted)")) // replaced by an upgrade since it started
        executable.chop(10);
    return FileName(executable) == kServiceName;
}

// The PID was listed a moment ago, and its instance may have ended since and another program
// taken it: the process is pinned first (a pidfd, which never reaches another), and only then
// looked at; signalled only where it is still the service of the watchdog's own user.
static int KillService(pid_t pid, int signal)
{
    // By number: Debian 12's glibc declares pidfd_open without C linkage for C++.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0U));
    if (fd < 0)
        return errno == ENOSYS ? kill(pid, signal) : -1; // a kernel before 5.3 has no pidfd
    const QByteArray dir = "/proc/" + QByteArray::number(pid);
    QByteArray name;
    char state = 0;
    ProcessUsers users;
    const bool service = ParseProcessStat(ReadProcessFile(dir + "/stat"), &name, &state) && state != 'Z'
        && IsNamedService(dir) && ReadProcessUsers(dir, &users) && IsWatchdogUsers(users);
    const int sent = service ? static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0U)) : -1;
    close(fd);
    return sent;
}

int SignalOwnInstances(const char *procDir, const QByteArray &processName, int signal, QByteArray *signalled)
{
    QByteArray description, pids;
    ListLiveInstances(procDir, processName, &description, &pids, Reach::Named);
    signalled->clear();
    int others = 0;
    for (const QByteArray &pid : pids.split(' ')) {
        // An instance that ended since it was listed has nothing left to end.
        ProcessUsers users;
        if (pid.isEmpty() || !ReadProcessUsers(QByteArray(procDir) + "/" + pid, &users))
            continue;
        if (!IsWatchdogUsers(users))
            ++others;
        else if (g_pfnKill(static_cast<pid_t>(pid.toInt()), signal) == 0)
            signalled->append(signalled->isEmpty() ? pid : " " + pid);
    }
    return others;
}

// A path and a command text: swapped, nothing is signalled and the loop tests fail at once.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void SignalInstancesItself(const char *procDir, const char *format, const QByteArray &notRun, int signal)
{
    QByteArray signalled;
    const int others = SignalOwnInstances(procDir, QByteArray(kServiceName).left(kProcessNameLength), signal, &signalled);
    QByteArray instead = signalled.isEmpty()
        ? QByteArray("no instance of the watchdog's user to send SIG") + sigabbrev_np(signal) + " to"
        : QByteArray("sent SIG") + sigabbrev_np(signal) + " itself to pid " + signalled;
    if (others > 0)
        instead += ", not to " + QByteArray::number(others) + " of other users";
    ReportCommandNotRun(__FILE__, __LINE__, __func__, format, notRun, instead,
        signalled.isEmpty() ? JournalFields() : JournalFields {{"WATCHDOG_SIGNALLED_PIDS", signalled}});
}

// A name and a reason: swapped, no instance is found and every loop test of it fails at once.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
int JudgeFromProc(const char *procDir, const QByteArray &processName, const QByteArray &notRun, QByteArray *pids)
{
    QByteArray description;
    const int instances = ListLiveInstances(procDir, processName, &description, pids);
    ReportCommandNotRun(__FILE__, __LINE__, __func__, kPresenceCommand, notRun,
        "judged from /proc instead: " + (instances > 0 ? description : QByteArray("no instance")),
        instances > 0 ? JournalFields {{"WATCHDOG_SERVICE_PIDS", *pids}} : JournalFields());
    return instances;
}

QByteArray UserName(uid_t user)
{
    passwd entry;
    passwd *found = nullptr;
    char buffer[4096];
    // An unknown user gives success with a null result, so both are tested; the number then stands
    // in for the name.
    if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return Printable(found->pw_name);
    return QByteArray::number(user);
}

QByteArray Printable(QByteArray text)
{
    std::replace_if(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f; }, '?');
    return text;
}
