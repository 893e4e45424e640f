/*
 * Puts a scripted world around the supervision loop and reads back what the loop left behind: log
 * lines, journal entries, commands and signals. FakeWorld replaces the loop's hooks for commands,
 * pauses, clocks, signals and reaping, and points its /proc, cgroup and core settings at the
 * scratch root. The hooks share one world: a kill queues an ended child and removes its process
 * directory, a start command moves on to the next PID, and a presence check writes the running
 * instance's files. Pauses advance the fake clock and let lingering processes go. The loop is left
 * by an exception, thrown at a chosen start or pause.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Build.h"
#include "Cores.h"
#include "Crash.h"
#include "Deaths.h"
#include "Elf.h"
#include "HangReport.h"
#include "JournalDecoder.h"
#include "main.h"
#include "UtilClockStep.h"
#include "UtilCommand.h"
#include "UtilJournal.h"
#include "UtilNotify.h"
#include "UtilProcess.h"
#include "UtilRestartHistory.h"
#include "UtilSystem.h"
#include "WorkDirs.h"

namespace fs = std::filesystem;

// The name is cut to 15 characters, which is as much of it as the kernel keeps for ps -A to show.
const char kListedLine[] = "  4242 ?        00:00:01 korvelW618Servi\n";
const char kNoCapture[] = "hang not captured: no live instance";

// The hooks are plain function pointers and carry no object, so they find the world here. One
// world can exist at a time; outside its lifetime this is null.
static FakeWorld *s_pWorld = nullptr;
// Both real functions are noted during static initialization, before a FakeWorld built by a test
// replaces them, so that its destructor can put them back.
static bool (*const s_pfnRealReapChild)(EndedChild *) = g_pfnReapChild;
static int (*const s_pfnRealKill)(pid_t, int) = g_pfnKill;

// A file that cannot be opened gives the build ID of an ElfFacts that nothing has filled in.
QByteArray BuildIdOf(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    ElfFacts facts;
    if (fd >= 0) {
        ReadElf(fd, &facts);
        close(fd);
    }
    return facts.buildId;
}

// Takes the journal's place: binds a datagram socket in a new directory, then turns this process's
// standard error into a file there. The steps that touch the process as a whole come after the
// last throw, because a constructor that throws gets no destructor call to undo them.
JournalReceiver::JournalReceiver()
{
    char dir[] = "/tmp/korvelW618-journal-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        throw std::runtime_error("no directory for the journal's socket");
    m_dir = dir;
    m_path = m_dir + "/socket";
    m_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path is 37 characters long, well within sun_path, and the zeroed address supplies its
    // terminator.
    memcpy(address.sun_path, m_path.c_str(), m_path.size());
    if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("no socket in the journal's place");
    // This points into m_path, which therefore must not change while the object lives.
    g_pszJournalSocket = m_path.c_str();
    m_savedError = dup(STDERR_FILENO);
    const int file = open((m_dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)dup2(file, STDERR_FILENO);
    close(file);
    struct stat status {};
    (void)fstat(STDERR_FILENO, &status);
    // JOURNAL_STREAM holds the device and inode of the stream that leads to the journal, so the
    // values must come from fstat after the dup2. Device 2049 and inode 77 give "2049:77".
    setenv("JOURNAL_STREAM", (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(), 1);
    NotifyTakeEnvironment();
}

JournalReceiver::~JournalReceiver()
{
    (void)dup2(m_savedError, STDERR_FILENO);
    close(m_savedError);
    unsetenv("JOURNAL_STREAM");
    NotifyTakeEnvironment();
    // Points away from m_path before that string is destroyed with the object.
    g_pszJournalSocket = "/run/systemd/journal/socket";
    close(m_socket);
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
}

// Takes whatever is waiting without blocking and adds it to the entries of earlier calls, so a
// later call returns the old ones too. The map keeps the first value of a repeated field name. A
// datagram that does not decode is kept whole under UNDECODED, where a test can see it.
const std::vector<std::map<std::string, std::string>> &JournalReceiver::Entries()
{
    char buffer[65536];
    for (ssize_t n; (n = recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
        DecodedFields fields;
        if (DecodeJournalEntry(std::string(buffer, static_cast<size_t>(n)), &fields))
            m_entries.emplace_back(fields.begin(), fields.end());
        else
            m_entries.push_back({{"UNDECODED", std::string(buffer, static_cast<size_t>(n))}});
    }
    return m_entries;
}

// A directory that does not exist is no error for remove_all, so this also works before the first
// test has made any.
void CleanRoot()
{
    std::error_code ignored;
    for (const char *dir : {"log", "temp", "cfg", "standin", "proc", "cgroup", "cores", "tools", "work", "work.old"})
        fs::remove_all(fs::path(kPackageRoot) / dir, ignored);
}

// A missing directory gives an empty list. Names are sorted because a directory lists them in no
// particular order, and the empty default prefix matches every name.
static std::vector<std::string> SortedNames(const fs::path &dir, const std::string &prefix = "")
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> LogFileNames() { return SortedNames(kLogDir, kLogNamePrefix); }
std::vector<std::string> HangReportNames() { return SortedNames(kLogDir, kHangReportPrefix); }
std::vector<std::string> ScratchFileNames() { return SortedNames(kScratchDir); }

// Joins the files in the order of their names, so the lines are in order of time only as far as
// the names sort that way.
std::vector<std::string> LogLines()
{
    std::vector<std::string> lines;
    for (const std::string &name : LogFileNames()) {
        std::ifstream in(fs::path(kLogDir) / name, std::ios::binary);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> LogMessages()
{
    std::vector<std::string> messages;
    for (const std::string &line : LogLines()) {
        // Cuts after the first ") ", so "a (b) c (d) e" gives "c (d) e"; a line without one is
        // kept whole.
        const size_t end = line.find(") ");
        messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return messages;
}

// Reads numbers up to the first thing that is not one. When the file is missing, ReadFile gives an
// empty string and the list is empty.
std::vector<int> StandInStarts()
{
    std::vector<int> pids;
    std::istringstream in(ReadFile(std::string(kPackageRoot) + "standin/starts"));
    for (int pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

// Replaces the whole file, but creates no directory: where the parent is missing, nothing is
// written and nothing is thrown.
void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets the access time to the same instant as the modification time.
void SetModificationTime(const std::string &path, long long msecs)
{
    const timespec times[2] = {InstantOf(msecs), InstantOf(msecs)};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

ScopedTimeZone::ScopedTimeZone(const char *zone)
    : m_hadZone(getenv("TZ") != nullptr)
{
    // Copied into a string, because the setenv below may invalidate what getenv returned.
    if (m_hadZone)
        m_old = getenv("TZ");
    setenv("TZ", zone, 1);
    // The C library's zone data follows the changed variable only after tzset, here and in the
    // destructor.
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (m_hadZone)
        setenv("TZ", m_old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Gives one stamp for each second, both ends included. The offset is added before gmtime_r, so the
// result does not depend on the TZ in force: from 0 to 2 with offset 3600 and "%H:%M:%S" gives
// 01:00:00, 01:00:01 and 01:00:02.
std::vector<std::string> ZoneStamps(time_t from, time_t to, long offsetSeconds, const char *pattern)
{
    std::vector<std::string> stamps;
    for (time_t t = from; t <= to; ++t) {
        const time_t shifted = t + offsetSeconds;
        tm fields;
        gmtime_r(&shifted, &fields);
        char text[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the tests pass literal patterns
        strftime(text, sizeof text, pattern, &fields);
#pragma GCC diagnostic pop
        stamps.push_back(text);
    }
    return stamps;
}

std::string FakeProcDir() { return std::string(kPackageRoot) + "proc"; }

// Each module of the loop and of its evidence as at process start: the world the test builds is
// judged afresh, clocks, restarts, deaths, crashes, builds and the lines said.
static void ForgetEveryModule()
{
    ForgetRestartHistory();
    ForgetClockSteps();
    ForgetHangReports();
    ForgetCommandReports();
    ForgetDeaths();
    ForgetCrashLines();
    ForgetWorkDirs();
    ForgetBuilds();
}

FakeWorld::FakeWorld()
    : snapshot([this](int) {
        // Reads instancePid when it is called, so after a restart from 4242 to 4243 the listing
        // shows 4243. The number of the check is ignored here; a test's own snapshot may use it.
        return instancePid == 0 || instancePid == 4242
            ? std::string(kListedLine)
            : "  " + std::to_string(instancePid) + " ?        00:00:01 korvelW618Servi\n";
    })
{
    // Static, like the other paths below, because the globals keep only the character pointers and
    // need them valid after the constructor returns.
    static const std::string procDir = FakeProcDir();
    s_pWorld = this;
    g_pfnSystem = System;
    g_pfnSleep = Sleep;
    g_pszProcDir = procDir.c_str();
    g_pfnClockGetTime = ClockGetTime;
    g_pfnKill = Kill;
    g_pfnReapChild = ReapChild;
    static const std::string cgroupList = procDir + "/self/cgroup", cgroupDir = std::string(kPackageRoot) + "cgroup";
    g_pszCgroupList = cgroupList.c_str();
    g_pszCgroupDir = cgroupDir.c_str();
    static const std::string corePattern = procDir + "/sys/kernel/core_pattern",
                             coreUsesPid = procDir + "/sys/kernel/core_uses_pid";
    g_pszCorePattern = corePattern.c_str();
    g_pszCoreUsesPid = coreUsesPid.c_str();
    ForgetEveryModule();
    std::error_code ignored;
    fs::remove_all(procDir, ignored);
    // Made anew after the removal, so no process of an earlier world is left, and made before the
    // two files, since WriteFile creates no directories.
    fs::create_directories(procDir + "/sys/kernel");
    // The kernel's cores, where a test puts them: named by PID in a directory of the root's.
    WriteFile(corePattern, std::string(kPackageRoot) + "cores/core.%p\n");
    WriteFile(coreUsesPid, "0\n");
}

FakeWorld::~FakeWorld()
{
    g_pfnSystem = system;
    g_pfnSleep = sleep;
    g_pszProcDir = "/proc";
    g_pfnClockGetTime = clock_gettime;
    g_pfnKill = s_pfnRealKill;
    g_pfnReapChild = s_pfnRealReapChild;
    g_pszCgroupList = "/proc/self/cgroup";
    g_pszCgroupDir = "/sys/fs/cgroup";
    g_pszCorePattern = "/proc/sys/kernel/core_pattern";
    g_pszCoreUsesPid = "/proc/sys/kernel/core_uses_pid";
    ForgetEveryModule();
    // Cleared last, after the hooks are back to the real functions, because the fake ones
    // dereference it.
    s_pWorld = nullptr;
}

// Hands out one ended child per call, the first in the queue whose presence check has been
// reached, and false once none is due. An entry with afterCheck 0, as the kills queue it, is due
// at once.
bool FakeWorld::ReapChild(EndedChild *ended)
{
    FakeWorld &world = *s_pWorld;
    const auto found = std::find_if(world.ending.begin(), world.ending.end(),
        [&](const EndingChild &child) { return child.afterCheck <= world.m_presenceTotal; });
    if (found == world.ending.end())
        return false;
    // Copied out first, since the erase invalidates the iterator.
    const EndingChild child = *found;
    world.ending.erase(found);
    ended->pid = child.pid;
    ended->status = child.status;
    ended->name = child.name.empty() ? QByteArray(kServiceName, kProcessNameLength) : QByteArray(child.name.c_str());
    timespec now {};
    // Asked through the hook, so that under a fake clock the start time is a minute before the
    // fake wall time.
    g_pfnClockGetTime(CLOCK_REALTIME, &now);
    ended->startedAt = now.tv_sec - 60; // started a minute ago
    return true;
}

// Under the fake clock, CLOCK_REALTIME reads wallMs and every other clock reads bootMs, so a test
// can step the wall clock alone.
int FakeWorld::ClockGetTime(clockid_t clock, timespec *time)
{
    const FakeWorld &world = *s_pWorld;
    if (!world.fakeClock)
        return clock_gettime(clock, time);
    *time = InstantOf(clock == CLOCK_REALTIME ? world.wallMs : world.bootMs);
    return 0;
}

// The line of /proc/<pid>/status naming its users: real, effective, saved and file-system.
static std::string UidLine(uid_t user, uid_t effective)
{
    // The effective user also fills the saved and file-system places: UidLine(1000, 66534) gives
    // 1000, 66534, 66534, 66534.
    const std::string id = std::to_string(user), as = std::to_string(effective);
    return "Name:\t" + std::string(kServiceName, kProcessNameLength) + "\nUid:\t" + id + "\t" + as + "\t" + as + "\t"
        + as + "\n";
}
static std::string UidLine(uid_t user) { return UidLine(user, user); }

// Also called to rewrite a process whose state a kill has changed. The start time, field 22 of
// stat, stays 9 each time, so PID and start time still name the same process.
void FakeWorld::WriteProcess(const Lingering &instance, char state) const
{
    const fs::path dir = fs::path(FakeProcDir()) / std::to_string(instance.pid);
    fs::create_directories(dir);
    WriteFile(dir / "stat", std::to_string(instance.pid) + " (" + std::string(kServiceName, kProcessNameLength)
        + ") " + state + " 1 4242 4242 0 -1 4194560 120 0 0 0 0 0 0 0 20 0 1 0 9 1234 56\n");
    WriteFile(dir / "wchan", instance.wchan);
    WriteFile(dir / "status", UidLine(geteuid()));
    WriteFile(dir / "cmdline", std::string(kServicePath) + '\0');
}

// Writes the process directory of the current instance once: later presence checks find it and
// return. A restarted instance has a new PID and so gets a directory of its own. The early return
// also keeps create_symlink from meeting an existing link, which would throw.
void FakeWorld::WriteInstance() const
{
    const std::string pid = std::to_string(instancePid);
    const fs::path dir = fs::path(FakeProcDir()) / pid;
    if (fs::exists(dir))
        return;
    const std::string stat = pid + " (" + std::string(kServiceName, kProcessNameLength) + ") S 1 4242 4242 0 -1\n";
    fs::create_directories(dir);
    WriteFile(dir / "stat", stat);
    WriteFile(dir / "wchan", instanceWaitChannel(instancePid));
    WriteFile(dir / "status", UidLine(geteuid()));
    WriteFile(dir / "cmdline", std::string(kServicePath) + '\0');
    if (!instanceExe(instancePid).empty())
        fs::create_symlink(instanceExe(instancePid), dir / "exe");
    if (strangerPid != 0) {
        const fs::path stranger = fs::path(FakeProcDir()) / std::to_string(strangerPid);
        fs::create_directories(stranger / "task" / std::to_string(strangerPid));
        WriteFile(stranger / "stat", std::to_string(strangerPid) + " (" + std::string(kServiceName, kProcessNameLength)
            + ") S 1 4242 4242 0 -1\n");
        // With an effective user of 1000, the stranger's four IDs are all 1000 when it is our own,
        // 1000 and then three times 66534 when set-user-ID, and otherwise all 66534.
        WriteFile(stranger / "status",
            strangerOwn  ? UidLine(geteuid())
                : strangerSetUid ? UidLine(geteuid(), geteuid() + 65534)
                                 : UidLine(geteuid() + 65534));
        WriteFile(stranger / "cmdline", strangerCommand + '\0');
        WriteFile(stranger / "task" / std::to_string(strangerPid) / "comm", "planted\n");
    }
    for (int i = 0; i < instanceThreads; ++i) {
        // The first thread has the process's own number, as on Linux. The others lie 100000 apart,
        // so for 4242 they are 104242, 204242 and so on, well clear of the PIDs that restarts
        // count up to.
        const fs::path thread = dir / "task" / std::to_string(instancePid + i * 100000);
        fs::create_directories(thread);
        WriteFile(thread / "stat", stat);
        WriteFile(thread / "wchan", instanceWaitChannel(instancePid));
        WriteFile(thread / "comm", std::string(kServiceName, kProcessNameLength) + "\n");
        // The rest of the line is addresses (arguments, stack pointer, program counter).
        WriteFile(thread / "syscall",
            std::to_string(SYS_clock_nanosleep) + " 0x1 0x0 0x7ffc8e05570 0x0 0x7ffc8e05547 0x7f0f9b8f2532\n");
    }
}

void FakeWorld::RemoveProcess(const Lingering &instance) const
{
    std::error_code ignored;
    fs::remove_all(fs::path(FakeProcDir()) / std::to_string(instance.pid), ignored);
}

// Stands in for system(): notes the command, tells its kind by its first words and plays its
// effect on the world. The trace gets one letter per command, in lower case when the test has said
// that this kind cannot be run.
int FakeWorld::System(const char *command)
{
    FakeWorld &world = *s_pWorld;
    const std::string text = command;
    world.commands.push_back(text);
    // "killall -KILL " has to be tried before "killall ", which is a prefix of it.
    const char letter = text.rfind("ps -A | grep ", 0) == 0 ? 'P'
        : text.rfind("killall -KILL ", 0) == 0          ? 'X'
        : text.rfind("killall ", 0) == 0                ? 'K'
        : text.rfind("nohup ", 0) == 0                  ? 'N'
                                                        : '?';
    if (letter != '?' && world.cannotRun(letter)) {
        world.trace += static_cast<char>(tolower(letter));
        if (letter == 'P') {
            // A check that could not run still counts, so children due after a given check become
            // due, and the service goes on working meanwhile.
            ++world.m_presenceTotal;
            ++world.m_presenceSinceStart;
            world.ServiceActs();
        }
        // What killall would have ended is there to be signalled by PID.
        if (letter == 'K')
            for (const Lingering &instance : world.lingering)
                world.WriteProcess(instance, instance.state);
        // The case of a command that reports failure although the service did start. It neither
        // counts in startsSeen nor resets the count of checks since the start.
        if (letter == 'N' && world.startsAnyway && world.instancePid != 0) {
            if (world.m_instanceEnded)
                ++world.instancePid;
            world.m_instanceEnded = false;
            world.WriteInstance();
        }
        // An exit code sits in the second byte of a wait status: 127 << 8 is 32512, from which
        // WEXITSTATUS gives 127.
        if (world.shellStatus != 0)
            return world.shellStatus << 8;
        errno = EAGAIN;
        return 127 << 8;
    }
    if (letter == 'P') {
        ++world.m_presenceTotal;
        world.trace += 'P';
        // Written as the shell's redirection would: not at all where the directory is missing.
        WriteFile(text.substr(text.find(" > ") + 3), world.snapshot(++world.m_presenceSinceStart));
        // Its file operations may set errno, so it has to run before the reset below.
        world.ServiceActs();
        errno = 0; // a shell that ran leaves errno as the watchdog set it
        return world.presenceStatus << 8;
    } else if (text.rfind("killall -KILL ", 0) == 0) {
        world.trace += 'X';
        // Acts only on processes that have a directory. One with stateAfterKill 0 disappears;
        // another stays in the given state, as a process in 'D' or 'Z' does after SIGKILL.
        for (const Lingering &instance : world.lingering) {
            if (!fs::exists(fs::path(FakeProcDir()) / std::to_string(instance.pid)))
                continue;
            if (instance.stateAfterKill == 0)
                world.RemoveProcess(instance);
            else
                world.WriteProcess(instance, instance.stateAfterKill);
        }
    } else if (text.rfind("killall ", 0) == 0) {
        world.trace += 'K';
        // Ends the instance once: its directory goes and its status is queued for ReapChild.
        // instancePid keeps the old number until the next start, and m_instanceEnded stops a
        // second kill from queueing the child again.
        if (world.instancePid != 0 && !world.m_instanceEnded) {
            std::error_code ignored;
            fs::remove_all(fs::path(FakeProcDir()) / std::to_string(world.instancePid), ignored);
            world.ending.push_back({0, world.instancePid, world.termStatus, ""});
            if (world.strangerPid != 0)
                fs::remove_all(fs::path(FakeProcDir()) / std::to_string(world.strangerPid), ignored);
            world.m_instanceEnded = true;
        }
        // Starts the count of pauses after which lingering processes end. Those with pausesToEnd 0
        // are gone at once and get no directory; a negative value keeps one until it is killed.
        world.m_pausesSinceKill = 0;
        for (const Lingering &instance : world.lingering)
            if (instance.pausesToEnd != 0)
                world.WriteProcess(instance, instance.state);
    } else if (text.rfind("nohup ", 0) == 0) {
        world.trace += 'N';
        // Only an instance that has ended is replaced, so 4242 becomes 4243 after a kill, while a
        // start beside a running one leaves the PID alone.
        if (world.instancePid != 0 && world.m_instanceEnded) {
            ++world.instancePid;
            world.m_instanceEnded = false;
        }
        world.m_presenceSinceStart = 0;
        // Thrown after the trace and the PID are up to date, so the test sees the start that
        // stopped the loop.
        if (++world.startsSeen == world.stopAtStart)
            throw StopLoop();
    } else {
        world.trace += '?';
    }
    return 0;
}

// What the service does by itself, played at each presence check: a started instance appears in
// the fake /proc here, not at the start command.
void FakeWorld::ServiceActs()
{
    if (instancePid != 0 && !m_instanceEnded)
        WriteInstance();
    // The check number passed to touches grows only while heartbeat is on, because the && stops
    // before the increment otherwise.
    if (heartbeat && touches(++m_presenceChecks)) {
        fs::create_directories(fs::path(kHeartbeatPath).parent_path());
        WriteFile(kHeartbeatPath, "");
        // The file's time has to come from the same clock the loop reads: the fake wall time, or
        // the present when utimensat gets a null pointer.
        const timespec now[2] = {InstantOf(wallMs), InstantOf(wallMs)};
        utimensat(AT_FDCWD, kHeartbeatPath, fakeClock ? now : nullptr, 0);
    }
}

// A process exists here exactly when it has a directory in the fake /proc; without one the call
// fails with ESRCH and leaves no trace. Any signal ends the running instance, whereas for
// lingering processes SIGTERM starts the countdown and every other signal counts as a kill.
int FakeWorld::Kill(pid_t pid, int signal)
{
    FakeWorld &world = *s_pWorld;
    const fs::path dir = fs::path(FakeProcDir()) / std::to_string(pid);
    if (!fs::exists(dir)) {
        errno = ESRCH;
        return -1;
    }
    world.trace += signal == SIGKILL ? 'L' : 'T';
    world.signalled.push_back((signal == SIGKILL ? "KILL " : signal == SIGTERM ? "TERM " : "other ") + std::to_string(pid));
    if (pid == world.instancePid && !world.m_instanceEnded) {
        fs::remove_all(dir);
        // The bare signal number is the wait status of a process ended by it without a core: 15
        // gives WTERMSIG 15.
        world.ending.push_back({0, pid, signal, ""});
        world.m_instanceEnded = true;
    }
    for (const Lingering &instance : world.lingering) {
        if (instance.pid != pid)
            continue;
        if (signal == SIGTERM) {
            world.m_pausesSinceKill = 0;
            if (instance.pausesToEnd == 0)
                world.RemoveProcess(instance);
        } else if (instance.stateAfterKill == 0) {
            world.RemoveProcess(instance);
        } else {
            world.WriteProcess(instance, instance.stateAfterKill);
        }
    }
    return 0;
}

// Plays a pause of one second, whatever length is asked for, without waiting. The test's onPause
// runs first, before the clock moves and lingering processes end.
unsigned int FakeWorld::Sleep(unsigned int)
{
    FakeWorld &world = *s_pWorld;
    world.trace += 'S';
    if (world.onPause)
        world.onPause();
    if (world.fakeClock) {
        world.wallMs += 1000;
        world.bootMs += 1000;
        // m_sleeps is raised further down, hence the + 1. The step moves the wall clock alone:
        // with stepMs 5000, that pause adds 6000 to wallMs and 1000 to bootMs.
        if (world.m_sleeps + 1 == world.stepAtPause)
            world.wallMs += world.stepMs;
    }
    // Negative until a kill starts the count. With pausesToEnd 2 a process goes at the second
    // pause after it; removing it again at later pauses does nothing.
    if (world.m_pausesSinceKill >= 0) {
        ++world.m_pausesSinceKill;
        for (const Lingering &instance : world.lingering)
            if (instance.pausesToEnd >= 0 && world.m_pausesSinceKill >= instance.pausesToEnd)
                world.RemoveProcess(instance);
    }
    if (++world.m_sleeps == world.stopAtSleep)
        throw StopLoop();
    // Bounds a loop that never reaches its stopping point, so the test fails with a message
    // instead of running forever. LoopTest's RunLoop catches StopLoop as the normal end.
    if (world.m_sleeps >= world.maxSleeps)
        throw LoopRanAway("the loop paused " + std::to_string(world.m_sleeps) + " times and never reached "
            + (world.stopAtStart > 0 ? "start command " + std::to_string(world.stopAtStart)
                                     : "pause " + std::to_string(world.stopAtSleep))
            + "; start commands seen: " + std::to_string(world.startsSeen));
    return 0;
}
