#include "Crash.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <syslog.h>

#include "Build.h"
#include "Deaths.h"
#include "HangReport.h"
#include "HangSignature.h"
#include "Repeats.h"
#include "StackTool.h"
#include "UtilLog.h"
#include "UtilProcess.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

const char *g_pszCorePattern = "/proc/sys/kernel/core_pattern";
const char *g_pszCoreUsesPid = "/proc/sys/kernel/core_uses_pid";

// By signature, or by signal and why there was no core: a service crashing at every start would
// otherwise say it every few seconds.
static QList<RepeatedLine> s_listCrashLines;

// The directory an instance works in, as /proc showed it while it ran: a zombie has none.
struct WorkDir {
    QByteArray pid;
    QByteArray path;
    dev_t device = 0;
    ino_t inode = 0;
};
// Crashes whose record systemd-coredump has not written yet, each until a time by the boot clock.
struct PendingCrash {
    Crash crash;
    WorkDir dir;
    long long until;
};
static QList<PendingCrash> s_listPending;
static QList<WorkDir> s_listWorkDirs; // the latest last, at most kCapturedInstances * 4
static QList<QPair<QByteArray, QByteArray>> s_listCrashWhere; // a signature said, and its where-line
static rlim_t s_rlimGiven = 0; // the soft core size limit the watchdog was started with
static bool s_bGivenRead = false;

void ForgetCrashLines()
{
    s_listCrashLines.clear();
    s_listPending.clear();
    s_listWorkDirs.clear();
    s_listCrashWhere.clear();
}

// The directory core_pattern names for a core of an instance working in workDir; empty where the
// kernel writes none as a file.
// A pattern and a directory: swapped, every core test fails at once.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
static QByteArray CoreDirectory(const QByteArray &pattern, const QByteArray &workDir)
{
    if (pattern.isEmpty() || pattern.startsWith('|'))
        return {};
    QByteArray dir = pattern.left(pattern.lastIndexOf('/') + 1);
    if (dir.contains('%'))
        dir = dir.left(dir.left(dir.indexOf('%')).lastIndexOf('/') + 1);
    return dir.startsWith('/') ? dir : workDir + "/" + dir;
}

// What a core written into dir may take: the space free there less what must stay free for the
// printer (kCoreKeepFreePercent of the file system, and at least kCoreKeepFreeBytes). A core cut at
// the limit still holds the threads' registers, which the kernel writes first.
static rlim_t CoreRoom(const QByteArray &dir)
{
    struct statvfs space {};
    if (statvfs(dir.constData(), &space) != 0)
        return 0;
    const unsigned long long unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
    const unsigned long long size = space.f_blocks * unit, available = space.f_bavail * unit;
    const unsigned long long keep = std::max(size / 100 * kCoreKeepFreePercent, kCoreKeepFreeBytes);
    return available > keep ? static_cast<rlim_t>(available - keep) : 0;
}

// Sets the soft core size limit of pid (0: the watchdog itself, which its next instance inherits)
// to what a core may take in dir, never above the limit the watchdog was started with (the unit's
// LimitCORE=, an administrator's 0).
static void BoundCore(pid_t pid, const QByteArray &dir)
{
    rlimit limit {};
    if (!s_bGivenRead && getrlimit(RLIMIT_CORE, &limit) == 0) {
        s_rlimGiven = limit.rlim_cur;
        s_bGivenRead = true;
    }
    if (!s_bGivenRead || prlimit(pid, RLIMIT_CORE, nullptr, &limit) != 0)
        return;
    const rlim_t room = std::min({CoreRoom(dir), s_rlimGiven, limit.rlim_max});
    if (room == limit.rlim_cur)
        return;
    limit.rlim_cur = room;
    prlimit(pid, RLIMIT_CORE, &limit, nullptr);
}

void BoundNextCore()
{
    char directory[PATH_MAX];
    const QByteArray dir = CoreDirectory(ReadProcessFile(g_pszCorePattern).trimmed(),
        getcwd(directory, sizeof directory) != nullptr ? QByteArray(directory) : QByteArray("/"));
    if (!dir.isEmpty())
        BoundCore(0, dir);
}

// A path and PIDs: swapped, no instance is found and the core tests fail.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void WatchInstances(const char *procDir, const QByteArray &pids)
{
    const QByteArray pattern = ReadProcessFile(g_pszCorePattern).trimmed();
    for (const QByteArray &pid : pids.split(' ')) {
        const QByteArray processDir = QByteArray(procDir) + "/" + pid;
        ProcessUsers users;
        if (pid.isEmpty() || !ReadProcessUsers(processDir, &users) || !IsWatchdogUsers(users))
            continue;
        char target[PATH_MAX];
        const ssize_t length = readlink((processDir + "/cwd").constData(), target, sizeof target - 1);
        struct stat dir {};
        if (length <= 0 || target[0] != '/' || stat((processDir + "/cwd").constData(), &dir) != 0)
            continue;
        const WorkDir workDir {pid, QByteArray(target, static_cast<int>(length)), dir.st_dev, dir.st_ino};
        s_listWorkDirs.erase(std::remove_if(s_listWorkDirs.begin(), s_listWorkDirs.end(),
                                 [&](const WorkDir &known) { return known.pid == pid; }),
            s_listWorkDirs.end());
        s_listWorkDirs.append(workDir);
        while (s_listWorkDirs.size() > 4 * kCapturedInstances)
            s_listWorkDirs.removeFirst();
        const QByteArray coreDir = CoreDirectory(pattern, workDir.path);
        if (!coreDir.isEmpty())
            BoundCore(static_cast<pid_t>(pid.toInt()), coreDir);
    }
}

static QByteArray SignalName(int signal)
{
    const char *const name = sigabbrev_np(signal);
    return name != nullptr ? QByteArray("SIG") + name : "signal " + QByteArray::number(signal);
}

// Where the kernel wrote the instance's core, by core_pattern; empty, and why, where it wrote none
// that the watchdog reads.
static QByteArray CorePath(const Crash &crash, const WorkDir &workDir, QByteArray *why)
{
    const QByteArray pattern = ReadProcessFile(g_pszCorePattern).trimmed();
    if (pattern.startsWith('|')) {
        QByteArray program = pattern.mid(1).trimmed().split(' ').value(0);
        program = program.mid(program.lastIndexOf('/') + 1);
        *why = program == kCoredumpCollector ? QByteArray(kCoredumpCollector)
                                             : "no core here: core_pattern hands cores to " + Printable(program);
        return {};
    }
    if (pattern.isEmpty()) {
        *why = "no core: core_pattern is empty";
        return {};
    }
    QByteArray path;
    bool named = false;
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) != '%') {
            path += pattern.at(i);
            continue;
        }
        const char conversion = i + 1 < pattern.size() ? pattern.at(++i) : '\0';
        if (conversion == '%') {
            path += '%';
        } else if (conversion == 'p') {
            path += crash.pid;
            named = true;
        } else {
            *why = "no core read: core_pattern " + Printable(pattern) + " names files by more than the PID";
            return {};
        }
    }
    if (!named && ReadProcessFile(g_pszCoreUsesPid).trimmed() == "1")
        path += "." + crash.pid;
    if (path.startsWith('/'))
        return path;
    // The kernel writes it where the instance worked; one never seen at work began in the
    // watchdog's own directory.
    QByteArray directory = workDir.path;
    if (directory.isEmpty()) {
        char own[PATH_MAX];
        if (getcwd(own, sizeof own) == nullptr) {
            *why = "no core read: the working directory: " + ErrorText(errno);
            return {};
        }
        directory = own;
    }
    return directory + (directory.endsWith('/') ? "" : "/") + path;
}

// The directory of path, open, where it is the one the instance worked in (for a core named
// relative to it); -1, and why, otherwise: a directory put in its place since is not looked into.
static int OpenCoreDirectory(const QByteArray &path, const WorkDir &workDir, QByteArray *why)
{
    const QByteArray dir = path.left(path.lastIndexOf('/') + 1);
    const int fd = open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && fstat(fd, &status) == 0
        && (workDir.path.isEmpty() || dir != workDir.path + (workDir.path.endsWith('/') ? "" : "/")
            || (status.st_dev == workDir.device && status.st_ino == workDir.inode)))
        return fd;
    *why = "no core read: " + Printable(dir) + ": "
        + (fd < 0 ? ErrorText(errno) : QByteArray("not the directory the instance worked in"));
    if (fd >= 0)
        close(fd);
    return -1;
}

// The core, open, where it is the kernel's for this instance; -1, and why, otherwise.
static int OpenCore(int dir, const QByteArray &path, const Crash &crash, QByteArray *why)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    const int fd = openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = "no core read: " + Printable(path) + ": "
            + (errno == ELOOP ? QByteArray("a symbolic link, not followed") : ErrorText(errno));
        return -1;
    }
    struct stat file {};
    QByteArray refused;
    if (fstat(fd, &file) != 0)
        refused = ErrorText(errno);
    else if (!S_ISREG(file.st_mode))
        refused = "not a regular file";
    else if (file.st_uid != geteuid())
        refused = "not the watchdog's user's";
    else if (file.st_nlink != 1)
        refused = "linked elsewhere too";
    else if (crash.startedAt <= 0 || file.st_mtime < crash.startedAt - 1)
        refused = "older than the instance";
    if (refused.isEmpty())
        return fd;
    close(fd);
    *why = "no core read: " + Printable(path) + " is " + refused;
    return -1;
}

// The core goes once read: the next crash's would take its place anyway, and a service's memory
// is no file to keep on a printer's flash. Only the file that was read.
static void RemoveCore(int dir, const QByteArray &path, int fd)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    struct stat read {}, named {};
    if (fstat(fd, &read) == 0 && fstatat(dir, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && read.st_dev == named.st_dev && read.st_ino == named.st_ino)
        unlinkat(dir, name.constData(), 0);
}

// A value as journalctl -o json writes it: a string, or where it is no text, its bytes.
static QByteArray JsonValue(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().toUtf8();
    QByteArray bytes;
    for (const auto &byte : value.toArray())
        bytes += static_cast<char>(byte.toInt());
    return bytes;
}

// systemd-coredump's journal entry for the instance, written since it started by systemd-coredump
// itself (root, or the user it runs as: no other can give an entry those trusted fields); its
// stack trace text, and the executable's name as the trace gives it. false where there is none (yet).
struct CoredumpTrace {
    QByteArray message;
    QByteArray executable;
};
static bool CoredumpRecord(const Crash &crash, const timespec &began, CoredumpTrace *record, QByteArray *failure)
{
    const QByteArray match = "COREDUMP_PID=" + crash.pid, kind = QByteArray("MESSAGE_ID=") + kCoredumpMessageId;
    const char *const argv[] = {"journalctl", "--quiet", "--all", "--boot", "--output=json",
        "--output-fields=MESSAGE,COREDUMP_EXE,COREDUMP_TIMESTAMP,_UID", kind.constData(),
        match.constData(), nullptr};
    const QByteArray output = RunHelper(argv, -1, began, failure, "systemd");
    const passwd *const collector = getpwnam(kCoredumpUser); // NOLINT(concurrency-mt-unsafe): one thread
    for (const QByteArray &line : output.split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        bool isNumber = false;
        const uid_t user = JsonValue(entry.value("_UID")).toUInt(&isNumber);
        const long long at = JsonValue(entry.value("COREDUMP_TIMESTAMP")).toLongLong() / 1000000;
        if (!isNumber || (user != 0 && (collector == nullptr || user != collector->pw_uid)) || at < crash.startedAt - 1)
            continue;
        // Another program that got the PID since, and crashed too, is not the service.
        QByteArray exe = JsonValue(entry.value("COREDUMP_EXE"));
        if (exe.endsWith(" (deleted)"))
            exe.chop(10);
        if (exe.mid(exe.lastIndexOf('/') + 1) != kServiceName)
            continue;
        record->message = JsonValue(entry.value("MESSAGE"));
        record->executable = exe.mid(exe.lastIndexOf('/') + 1);
        return true;
    }
    return false;
}

static InstanceView Instance(const Crash &crash, const QList<ThreadFrames> &threads, const QByteArray &executable)
{
    InstanceView instance;
    instance.pid = crash.pid;
    instance.own = true;
    instance.executable = executable;
    for (const ThreadFrames &frames : threads) {
        ThreadView thread;
        thread.tid = frames.tid;
        thread.state = 0;
        thread.name = instance.threads.isEmpty() ? "crashed (" + SignalName(crash.signal) + ")" : QByteArray("thread");
        thread.frames = frames.frames;
        instance.threads.append(thread);
    }
    return instance;
}

// The crash's threads, from its core or systemd-coredump's record of it; why there are none in
// why. false where the record may still come.
static bool ReadCrash(const Crash &crash, const WorkDir &workDir, const timespec &began, InstanceView *instance,
    QByteArray *why)
{
    char resolved[PATH_MAX];
    const QByteArray executable
        = realpath(g_pszServiceExecutable, resolved) != nullptr ? QByteArray(resolved) : QByteArray(g_pszServiceExecutable);
    *instance = Instance(crash, {}, executable);
    if (!crash.coreDumped) {
        *why = "no core: the kernel wrote none (the service's core size limit, LimitCORE=, is 0, or the file could not "
               "be written)";
        return true;
    }
    const QByteArray path = CorePath(crash, workDir, why);
    if (*why == kCoredumpCollector) {
        CoredumpTrace record;
        QByteArray failure;
        if (!CoredumpRecord(crash, began, &record, &failure)) {
            *why = "no core read: " + QByteArray(kCoredumpCollector) + " kept no record of it within "
                + QByteArray::number(kCoredumpWaitSeconds) + " s" + (failure.isEmpty() ? QByteArray() : " (" + failure + ")");
            return !failure.isEmpty();
        }
        *instance = Instance(crash, ParseCoredumpMessage(record.message), record.executable);
        if (instance->threads.isEmpty())
            *why = "no core read: " + QByteArray(kCoredumpCollector) + "'s record has no stack trace (install elfutils)";
        return true;
    }
    if (path.isEmpty())
        return true;
    const int dir = OpenCoreDirectory(path, workDir, why);
    if (dir < 0)
        return true;
    const int fd = OpenCore(dir, path, crash, why);
    if (fd < 0) {
        close(dir);
        return true;
    }
    QByteArray failure, notes;
    const QList<ThreadFrames> threads = ParseStackToolOutput(RunStackToolOnCore(fd, began, &failure), &notes);
    RemoveCore(dir, path, fd);
    close(fd);
    close(dir);
    *instance = Instance(crash, threads, executable);
    instance->framesNote = failure;
    if (!notes.isEmpty())
        instance->framesNote.append(failure.isEmpty() ? "" : "; ").append(kStackTool).append(" said: ").append(notes);
    if (instance->threads.isEmpty())
        *why = "no core read: " + Printable(path) + ": "
            + (instance->framesNote.isEmpty() ? QByteArray("no frames") : instance->framesNote);
    return true;
}

// false where its evidence may still come.
static bool CaptureCrash(const Crash &crash, const WorkDir &workDir, bool last)
{
    timespec began {};
    clock_gettime(CLOCK_MONOTONIC, &began);
    const QByteArray signal = SignalName(crash.signal);
    QByteArray why;
    InstanceView instance;
    if (!ReadCrash(crash, workDir, began, &instance, &why) && !last)
        return false;
    JournalFields event = {{"MESSAGE_ID", kEventCrash}, {"WATCHDOG_EXIT_PID", crash.pid}, {"WATCHDOG_EXIT_SIGNAL", signal}};
    const JournalFields build = BuildFields(crash.pid);
    event.insert(event.end(), build.begin(), build.end());
    if (instance.threads.isEmpty()) {
        const int leftOut = SayAgainNow(&s_listCrashLines, signal + " " + why.left(why.indexOf(':')), kHangReportsKept);
        if (leftOut < 0)
            return true;
        event.emplace_back("WATCHDOG_CRASH_NO_CORE", why);
        if (leftOut > 0)
            event.emplace_back("WATCHDOG_CRASH_NOT_REPORTED", QByteArray::number(leftOut));
        WriteEventLog(LOG_WARNING, event, __FILE__, __LINE__, __func__, "crash of pid %s (%s) not captured: %s",
            crash.pid.constData(), signal.constData(), why.constData());
        return true;
    }
    const HangJudgement judgement = JudgeCrash(instance, signal);
    const int leftOut = SayAgainNow(&s_listCrashLines, judgement.signature, kHangReportsKept);
    if (leftOut < 0)
        return true;
    s_listCrashWhere.erase(std::remove_if(s_listCrashWhere.begin(), s_listCrashWhere.end(),
                               [&](const QPair<QByteArray, QByteArray> &said) { return said.first == judgement.signature; }),
        s_listCrashWhere.end());
    s_listCrashWhere.append({judgement.signature, judgement.where});
    while (s_listCrashWhere.size() > kHangReportsKept)
        s_listCrashWhere.removeFirst();
    const double seconds = SecondsSince(began);
    QByteArray report = EarlierHangReport(judgement.signature), written;
    if (report.isEmpty()) {
        const QByteArray path = HangReportPath(crash.pid, kCrashReportPrefix);
        QByteArray failure;
        const QByteArray words = signal + (crash.coreDumped ? ", core dumped" : "");
        if (WriteHangReport(path, judgement.signature,
                CrashReportText(words, instance, judgement.signature, judgement.where, seconds), &failure))
            report = path;
        else
            written = ", report not written: " + failure;
    } else {
        written = ", written earlier for this signature";
    }
    event.emplace_back("WATCHDOG_CRASH_SIGNATURE", judgement.signature);
    event.emplace_back("WATCHDOG_CRASH_WHERE", judgement.where);
    event.emplace_back("WATCHDOG_CRASH_THREADS", HangThreadsText({instance}));
    if (!report.isEmpty())
        event.emplace_back("WATCHDOG_CRASH_REPORT", report);
    if (leftOut > 0)
        event.emplace_back("WATCHDOG_CRASH_NOT_REPORTED", QByteArray::number(leftOut));
    WriteEventLog(LOG_WARNING, event, __FILE__, __LINE__, __func__, "crash captured in %.2f s: signature %s (%s)%s%s%s",
        seconds, judgement.signature.constData(), judgement.where.constData(), report.isEmpty() ? "" : ", report ",
        report.constData(), written.constData());
    return true;
}

// The crashes of one kind left out since it was last said, once as long has passed as between two
// such lines: a crash loop's last minute reaches the fleet when the loop ends, not with the next
// crash of its kind, which may never come.
static void SayLeftOut()
{
    for (const RepeatedLine &line : TakeLeftOut(&s_listCrashLines)) {
        const auto said = std::find_if(s_listCrashWhere.begin(), s_listCrashWhere.end(),
            [&](const QPair<QByteArray, QByteArray> &known) { return known.first == line.key; });
        JournalFields event = {{"MESSAGE_ID", kEventCrashesNotReported},
            {"WATCHDOG_CRASH_NOT_REPORTED", QByteArray::number(line.leftOut)}};
        if (said != s_listCrashWhere.end()) {
            event.emplace_back("WATCHDOG_CRASH_SIGNATURE", said->first);
            event.emplace_back("WATCHDOG_CRASH_WHERE", said->second);
        } else {
            event.emplace_back("WATCHDOG_CRASH_NO_CORE", line.key);
        }
        const JournalFields build = BuildFields({}); // the latest start's: the loop's last build
        event.insert(event.end(), build.begin(), build.end());
        WriteEventLog(LOG_WARNING, event, __FILE__, __LINE__, __func__, "%d more crashes since the last such line: %s%s%s",
            line.leftOut, line.key.constData(), said != s_listCrashWhere.end() ? " " : "",
            said != s_listCrashWhere.end() ? ("(" + said->second + ")").constData() : "");
    }
}

void CaptureCrashes()
{
    timespec now {};
    g_pfnClockGetTime(CLOCK_BOOTTIME, &now);
    for (const Crash &crash : TakeCrashes()) {
        const auto dir = std::find_if(s_listWorkDirs.begin(), s_listWorkDirs.end(),
            [&](const WorkDir &known) { return known.pid == crash.pid; });
        s_listPending.append({crash, dir != s_listWorkDirs.end() ? *dir : WorkDir(), now.tv_sec + kCoredumpWaitSeconds});
        if (dir != s_listWorkDirs.end())
            s_listWorkDirs.erase(dir);
        while (s_listPending.size() > kCapturedInstances)
            s_listPending.removeFirst();
    }
    for (auto pending = s_listPending.begin(); pending != s_listPending.end();)
        pending = CaptureCrash(pending->crash, pending->dir, now.tv_sec >= pending->until) ? s_listPending.erase(pending)
                                                                                          : pending + 1;
    SayLeftOut();
}
