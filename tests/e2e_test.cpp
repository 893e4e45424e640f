// End to end: the real watchdog, built for a scratch package root, supervising the stand-in service
// through the real /bin/sh, ps, grep, killall and nohup. The watchdog stops the service by name, so
// each test runs in namespaces and on a package root of its own (isolated.sh); the tests kill only
// the processes they started, by PID.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <iostream>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildReaper.h"
#include "NotifyReceiver.h"
#include "ReadFile.h"
#include "Spawn.h"
#include "WallClock.h"

#include "WatchdogRoot.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kRoot = kPackageRoot;
const fs::path kControlDir = kRoot / "standin";

void WriteFile(const fs::path &path, const std::string &text)
{
    const fs::path temporary = path.string() + ".new";
    std::ofstream(temporary) << text;
    fs::rename(temporary, path); // the stand-in never reads half a file
}

// Process name as the process table shows it, or "" when there is no such process.
std::string ProcessName(pid_t pid)
{
    std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// The names in the log directory that begin with prefix, sorted.
std::vector<std::string> LogDirNames(const char *prefix)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(kLogDir, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(it->path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The environment that hands a notification socket to the watchdog, keep-alives asked every 30 s.
std::vector<std::string> Supervised(const std::string &socketPath)
{
    return {"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=30000000"};
}

std::vector<pid_t> ServiceProcesses()
{
    const std::string processName = std::string(kServiceName).substr(0, kProcessNameLength);
    std::vector<pid_t> pids;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos && ProcessName(std::stoi(name)) == processName)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// Each process as its stat line shows it (PID, name, state, parent), for a failure's message.
std::string ListedProcesses(const std::vector<pid_t> &pids)
{
    std::string text;
    for (pid_t pid : pids) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        text += "\n  " + stat.substr(0, std::min<size_t>(stat.size(), stat.find(')') + 8));
    }
    return text;
}

class EndToEnd : public ::testing::Test {
protected:
    static inline int s_subreaperError = 0;

    static void SetUpTestSuite()
    {
        // Services the watchdog starts outlive the shell that started them; as subreaper this
        // process inherits them and reaps them, so that a killed instance leaves the process
        // table at once instead of lingering there as a zombie that ps would still list.
        // A failed assertion here would only mark the tests skipped: each test fails on it instead.
        s_subreaperError = BecomeChildReaper();
    }

    void SetUp() override
    {
        ASSERT_EQ(s_subreaperError, 0) << "cannot become child subreaper: " << strerror(s_subreaperError);
        Reap();
        ASSERT_TRUE(ServiceProcesses().empty())
            << "a " << kServiceName << " is running already; these tests stop the service by name"
            << " (run them through isolated.sh)";
        std::error_code ignored;
        for (const char *dir : {"log", "temp", "cfg", "standin"})
            fs::remove_all(kRoot / dir, ignored);
        fs::create_directories(kControlDir);
        ASSERT_TRUE(fs::exists(kServicePath)) << kServicePath;
    }

    void TearDown() override
    {
        if (m_watchdog > 0) {
            kill(m_watchdog, SIGKILL);
            waitpid(m_watchdog, nullptr, 0);
        }
        // Read again while waiting: an instance started just before the watchdog was killed
        // records its start only once it runs (later still under a sanitizer).
        const std::string processName = std::string(kServiceName).substr(0, kProcessNameLength);
        EXPECT_TRUE(WaitFor(10s, [&] {
            for (pid_t pid : Starts())
                if (ProcessName(pid) == processName)
                    kill(pid, SIGKILL);
            return ServiceProcesses().empty();
        })) << "instances of the stand-in are still listed: "
            << ListedProcesses(ServiceProcesses());
    }

    // Collects every child that has ended: the watchdog, and the services handed to this process,
    // noting how each ended.
    void Reap()
    {
        int status;
        for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
            if (pid == m_watchdog)
                m_watchdogEnded = true;
            m_ended[pid] = status;
        }
    }

    bool WaitFor(Clock::duration timeout, const std::function<bool()> &condition)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            Reap();
            if (m_watched > 0 && m_goneAt == Clock::time_point() && ProcessName(m_watched).empty())
                m_goneAt = Clock::now();
            if (condition())
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Watches for the whole period that the condition keeps holding.
    bool HoldsFor(Clock::duration period, const std::function<bool()> &condition)
    {
        return !WaitFor(period, [&] { return !condition(); });
    }

    void StartWatchdog(const std::vector<std::string> &extraEnvironment = {})
    {
        if (m_outputPath.empty())
            m_outputPath = kRoot.parent_path() / "e2e-watchdog.out";
        m_watchdog = SpawnLogged({WATCHDOG_TEST_EXECUTABLE}, m_outputPath, extraEnvironment);
        ASSERT_GT(m_watchdog, 0);
    }

    bool WatchdogRunning()
    {
        Reap();
        return !m_watchdogEnded && kill(m_watchdog, 0) == 0;
    }

    // PIDs of every stand-in instance started so far, in order.
    static std::vector<pid_t> Starts()
    {
        std::vector<pid_t> pids;
        std::istringstream in(ReadFile(kControlDir / "starts"));
        for (pid_t pid; in >> pid;)
            pids.push_back(pid);
        return pids;
    }

    static std::vector<std::string> LogFiles() { return LogDirNames(kLogNamePrefix); }

    static std::vector<std::string> LogLines()
    {
        std::vector<std::string> lines;
        for (const std::string &name : LogFiles()) {
            std::istringstream in(ReadFile(fs::path(kLogDir) / name));
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
        }
        return lines;
    }

    // Every line but the one a system that refuses the subreaper (Debian 12's qemu-user) has the
    // watchdog say at its start; then it knows no instance's end.
    static std::vector<std::string> Messages()
    {
        std::vector<std::string> messages;
        for (const std::string &line : LogLines()) {
            const std::string message = line.substr(line.find(") ") + 2);
            if (message.rfind("the system refused to make the watchdog the subreaper", 0) == 0)
                s_bSubreaperRefused = true;
            else
                messages.push_back(message);
        }
        return messages;
    }
    static inline bool s_bSubreaperRefused = false;

    static size_t Count(const std::vector<std::string> &messages, const std::string &prefix)
    {
        return std::count_if(messages.begin(), messages.end(),
            [&](const std::string &m) { return m.rfind(prefix, 0) == 0; });
    }

    // Starts the watchdog with no service running and waits until the service it starts is healthy.
    void StartHealthy(const std::vector<std::string> &extraEnvironment = {})
    {
        StartWatchdog(extraEnvironment);
        ASSERT_TRUE(WaitFor(10s, [] { return Starts().size() == 1 && fs::exists(kHeartbeatPath); }));
        ASSERT_TRUE(WaitFor(10s, [] { return Messages().size() >= 3; }));
    }

    pid_t m_watchdog = -1;
    bool m_watchdogEnded = false;
    fs::path m_outputPath;
    std::map<pid_t, int> m_ended; // the wait status of each child reaped
    // One process whose end the waits watch for, whoever reaps it: under emulation that is not
    // this process, which then learns neither how nor exactly when its services ended.
    pid_t m_watched = -1;
    Clock::time_point m_goneAt;
};

// Seconds since the heartbeat file was last touched, or a day when it is missing.
double HeartbeatAge()
{
    struct stat status;
    if (stat(kHeartbeatPath, &status) != 0)
        return 86400;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec - status.st_mtim.tv_sec) + (now.tv_nsec - status.st_mtim.tv_nsec) / 1e9;
}

// A small file system of the test's own at dir: a tmpfs in the test's mount namespace, gone with it.
::testing::AssertionResult MountSmall(const fs::path &dir, const std::string &size)
{
    fs::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0)
        return ::testing::AssertionFailure() << "cannot mount a tmpfs on " << dir << ": " << strerror(errno);
    return ::testing::AssertionSuccess();
}

// The package root on a small file system of the test's own, its bin/ as before.
::testing::AssertionResult PackageRootOnSmallFileSystem(const std::string &size, const fs::path &hold)
{
    fs::create_directories(hold);
    const bool held = mount((kRoot / "bin").c_str(), hold.c_str(), nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    ::testing::AssertionResult mounted = held ? MountSmall(kRoot, size) : ::testing::AssertionFailure();
    if (held && mounted) {
        fs::create_directories(kRoot / "bin");
        if (mount(hold.c_str(), (kRoot / "bin").c_str(), nullptr, MS_BIND, nullptr) != 0)
            mounted = ::testing::AssertionFailure() << "cannot mount bin/ again: " << strerror(errno);
        fs::create_directories(kControlDir);
    }
    if (held)
        umount2(hold.c_str(), MNT_DETACH);
    fs::remove(hold);
    return held ? mounted : ::testing::AssertionFailure() << "cannot hold bin/: " << strerror(error);
}

// Fills the file system that holds path, with a file there, to its last byte.
void Fill(const fs::path &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    const std::string block(65536, 'x');
    for (size_t size = block.size(); size > 0; size /= 2)
        while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    close(fd);
    struct statvfs space {};
    ASSERT_EQ(statvfs(path.parent_path().c_str(), &space), 0);
    ASSERT_EQ(space.f_bavail, 0u) << "not full";
}

// The lines the watchdog wrote to its standard error where it takes that for the journal's stream
// and no journal takes them: the output file, in the journal's line format ("<4>...").
std::vector<std::string> JournalFallback(const fs::path &output)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(output));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("<", 0) == 0)
            lines.push_back(line.substr(line.find(">") + 1));
    return lines;
}

// The state letter of a process in /proc/<pid>/stat; 0 when there is no such process.
char ProcessState(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(") ");
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

TEST_F(EndToEnd, AbsentServiceIsStartedOnceAndEveryLineIsLogged)
{
    const time_t started = RealtimeSeconds();
    StartHealthy();
    const time_t logged = RealtimeSeconds();

    EXPECT_TRUE(HoldsFor(4s, [] { return Starts().size() == 1 && Messages().size() == 3; }))
        << "a healthy service was restarted";
    std::vector<std::string> lines = LogLines();
    // Under an emulator that refuses the subreaper, the line that says so, once, after the first.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                    [](const std::string &line) { return line.find(") the system refused to make") != std::string::npos; }),
        lines.end());
    ASSERT_EQ(lines.size(), 3u);
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \()";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"(src/main\.cpp@\d+ main\) Start watchdog, enable log)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(src/main\.cpp@\d+ CheckIsRunning\) service not found!)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + R"(src/main\.cpp@\d+ StartTask\) run service, index = 1)")))
        << lines[2];

    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    std::set<std::string> names;
    for (time_t t = started; t <= logged; ++t) {
        char name[64];
        strftime(name, sizeof name, "log_wd_%Y%m%d_%H%M%S_0.log", localtime(&t));
        names.insert(name);
    }
    EXPECT_EQ(names.count(files[0]), 1u) << files[0];
    const std::string bytes = ReadFile(fs::path(kLogDir) / files[0]);
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_TRUE(WaitFor(3s, [] { return fs::is_empty(kRoot / "temp"); })) << "snapshot files left behind";
    EXPECT_TRUE(WatchdogRunning());
}

// One misbehaviour of the running service, the line the watchdog must log for it, and how soon the
// new instance must be up.
struct Misbehaviour {
    const char *name;
    const char *command; // for the stand-in; nullptr: the test kills it
    const char *reason;
    Clock::duration deadline;
    const char *death = ""; // how the log says it ended, where it did by itself
};

void PrintTo(const Misbehaviour &m, std::ostream *out) { *out << m.name; }

class Misbehaving : public EndToEnd, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(Misbehaving, ServiceIsRestarted)
{
    const Misbehaviour &m = GetParam();
    // No core where the test runs: a crash's own evidence is not what is shown here.
    rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
    StartHealthy();
    const pid_t first = Starts().at(0);

    const Clock::time_point began = Clock::now();
    m_watched = first;
    if (m.command)
        WriteFile(kControlDir / std::to_string(first), m.command);
    else
        kill(first, SIGKILL);
    ASSERT_TRUE(WaitFor(m.deadline, [] { return Starts().size() == 2; }))
        << "no new instance within " << std::chrono::duration_cast<std::chrono::seconds>(m.deadline).count() << " s";
    std::cout << "[          ] new instance after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";

    EXPECT_TRUE(WaitFor(5s, [&] { return ProcessName(first).empty(); })) << "old instance still running";
    // An instance that ends on the watchdog's SIGTERM is followed after the one pause, as ever.
    if (std::string(m.reason) == "heartbeat timeout!") {
        ASSERT_NE(m_goneAt, Clock::time_point()) << "the old instance was not seen ending before the new one started";
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_goneAt);
        EXPECT_LT(gap, 3s) << "the new instance came " << gap.count() << " ms after the old one ended";
    }
    EXPECT_TRUE(HoldsFor(3s, [] { return Starts().size() == 2; })) << "the new instance was restarted";
    std::vector<std::string> messages = Messages();
    const bool hung = std::string(m.reason) == "heartbeat timeout!";
    const bool deathSaid = !hung && !s_bSubreaperRefused;
    // A crash without a core (none is written here) says so once the new instance runs.
    const bool crashSaid = deathSaid && std::string(m.name) == "Crashes";
    if (crashSaid) {
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "crash of pid " + std::to_string(first) + " (SIGSEGV) not captured: no core: the "
                  "kernel wrote none (the service's core size limit, LimitCORE=, is 0, or the file could not be written)");
        messages.pop_back();
    }
    ASSERT_EQ(messages.size(), hung || deathSaid ? 6u : 5u);
    // An instance that ended by itself or by another's hand is said to have, and how.
    if (deathSaid) {
        EXPECT_EQ(messages[3], "service ended: pid " + std::to_string(first) + " " + m.death);
        messages.erase(messages.begin() + 3);
    }
    EXPECT_EQ(messages[3], m.reason);
    // A hung instance is captured before it is stopped: one line more, and only then.
    if (hung) {
        EXPECT_EQ(messages[4].rfind("hang captured in ", 0), 0u) << messages[4];
        messages.erase(messages.begin() + 4);
    }
    EXPECT_TRUE(std::regex_match(messages[4], std::regex("run service, index = [1-9][0-9]*"))) << messages[4];
    EXPECT_TRUE(WatchdogRunning());
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Misbehaving,
    ::testing::Values(Misbehaviour{"Killed", nullptr, "service not found!", 4s, "killed by SIGKILL"},
                      Misbehaviour{"Exits", "exit", "service not found!", 4s, "exited with status 0"},
                      Misbehaviour{"ExitsOnABadConfiguration", "exit-3", "service not found!", 4s, "exited with status 3"},
                      Misbehaviour{"Crashes", "crash", "service not found!", 4s, "killed by SIGSEGV"},
                      Misbehaviour{"Hangs", "hang", "heartbeat timeout!", 20s}),
    [](const ::testing::TestParamInfo<Misbehaviour> &instance) { return std::string(instance.param.name); });

// An instance that is hung and does not end on SIGTERM, and how it came to be so.
struct Deafness {
    const char *name;
    const char *command; // for the stand-in; nullptr: the test stops it with SIGSTOP
    const char *state;   // as the watchdog names it: a pattern
};

void PrintTo(const Deafness &d, std::ostream *out) { *out << d.name; }

class DeafInstance : public EndToEnd, public ::testing::WithParamInterface<Deafness> {};

TEST_P(DeafInstance, IsKilledBeforeItsSuccessorStarts)
{
    const Deafness &d = GetParam();
    StartHealthy();
    const pid_t first = Starts().at(0);
    if (d.command) {
        WriteFile(kControlDir / std::to_string(first), d.command);
    } else {
        // Stopped once the start command's shell is gone: the kernel resumes the stopped members of
        // a process group that its exit leaves orphaned (SIGHUP, which nohup ignores, then SIGCONT).
        // It reparents the instance a moment before it sends those, so the instance is stopped
        // again until it stays stopped.
        ASSERT_TRUE(WaitFor(5s, [&] {
            const std::string status = ReadFile("/proc/" + std::to_string(first) + "/status");
            const size_t at = status.find("\nPPid:\t");
            return at != std::string::npos && ProcessName(std::stoi(status.substr(at + 7))) != "sh";
        })) << "the start command's shell is still there";
        ASSERT_TRUE(WaitFor(5s, [&] {
            kill(first, SIGSTOP);
            return WaitFor(1s, [&] { return ProcessState(first) == 'T'; })
                && HoldsFor(500ms, [&] { return ProcessState(first) == 'T'; });
        })) << "the instance does not stay stopped";
        timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        utimensat(AT_FDCWD, kHeartbeatPath, times, 0);
    }

    const Clock::time_point began = Clock::now();
    bool overlapped = false;
    ASSERT_TRUE(WaitFor(std::chrono::seconds(kStopTimeoutSeconds) + 10s, [&] {
        if (Starts().size() < 2)
            return false;
        overlapped = !ProcessName(first).empty();
        return true;
    })) << "no new instance";
    std::cout << "[          ] new instance after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
    EXPECT_FALSE(overlapped) << "the new instance started beside the old one";
    // The log says it was killed; where this process reaped it, so does its status.
    if (m_ended.count(first) != 0) {
        EXPECT_TRUE(WIFSIGNALED(m_ended[first]) && WTERMSIG(m_ended[first]) == SIGKILL);
    }

    EXPECT_TRUE(WaitFor(3s, [] { return HeartbeatAge() < 2; })) << "heartbeat not fresh";
    EXPECT_TRUE(HoldsFor(3s, [] { return Starts().size() == 2 && ServiceProcesses().size() == 1; }))
        << ServiceProcesses().size() << " instances";
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[3], "heartbeat timeout!");
    // Captured within the capture's limit, stopped or not.
    std::smatch captured;
    ASSERT_TRUE(std::regex_match(messages[4], captured, std::regex(R"(hang captured in (\d+\.\d\d) s: signature [0-9a-f]{16} .*)")))
        << messages[4];
    EXPECT_LT(std::stod(captured[1]), kCaptureLimitSeconds + 0.5) << messages[4];
    EXPECT_EQ(messages[5].rfind("run service, index = ", 0), 0u) << messages[5];
    // The wait channel follows where the kernel tells it.
    const std::string killed = "service did not end on SIGTERM, killed after " + std::to_string(kStopTimeoutSeconds)
        + " s: pid " + std::to_string(first) + " " + d.state + "( in [A-Za-z0-9_.]+)?";
    EXPECT_TRUE(std::regex_match(messages[6], std::regex(killed))) << messages[6];
    EXPECT_TRUE(WatchdogRunning());
}

// A hung instance sleeps; under qemu-user its emulator may be caught running when it is listed.
INSTANTIATE_TEST_SUITE_P(EndToEnd, DeafInstance,
    ::testing::Values(Deafness{"IgnoresSigterm", "hang stale ignore-term", R"((sleeping \(S\)|running \(R\)))"},
                      Deafness{"Stopped", nullptr, R"(stopped \(T\))"}),
    [](const ::testing::TestParamInfo<Deafness> &instance) { return std::string(instance.param.name); });

// The hung instance holds what every new one needs at start: until it is gone, each successor
// would exit at once, and the service would never come back.
TEST_F(EndToEnd, HungInstanceHoldingALockIsKilledAndTheServiceComesBack)
{
    WriteFile(kControlDir / "mode", "lock");
    StartHealthy();
    const pid_t first = Starts().at(0);
    WriteFile(kControlDir / std::to_string(first), "hang ignore-term");
    const Clock::time_point began = Clock::now();

    const auto recovered = [&] {
        const std::vector<pid_t> running = ServiceProcesses();
        return running.size() == 1 && running[0] != first && HeartbeatAge() < 2;
    };
    ASSERT_TRUE(WaitFor(std::chrono::seconds(kHeartbeatLimitSeconds + kStopTimeoutSeconds) + 8s, recovered))
        << "not back; running: " << ServiceProcesses().size();
    std::cout << "[          ] back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
    const pid_t second = ServiceProcesses().at(0);
    EXPECT_TRUE(HoldsFor(3s, [&] { return recovered() && ServiceProcesses().at(0) == second; }));
    EXPECT_EQ(Count(Messages(), "service did not end on SIGTERM"), 1u);
    EXPECT_TRUE(WatchdogRunning());
}

// A service that takes 3 s to end on SIGTERM ends by itself, and only then is the new one started.
TEST_F(EndToEnd, SlowStopIsWaitedForNotKilled)
{
    StartHealthy();
    const pid_t first = Starts().at(0);
    WriteFile(kControlDir / std::to_string(first), "hang stale slow-stop");

    bool overlapped = false;
    ASSERT_TRUE(WaitFor(15s, [&] {
        if (Starts().size() < 2)
            return false;
        overlapped = !ProcessName(first).empty();
        return true;
    })) << "no new instance";
    EXPECT_FALSE(overlapped) << "the new instance started beside the old one";
    // The log says nothing was killed (five lines, as ever, and the capture's); where this process
    // reaped the old instance, so does its status.
    if (m_ended.count(first) != 0) {
        EXPECT_TRUE(WIFEXITED(m_ended[first])) << "the old instance was killed";
    }
    EXPECT_TRUE(HoldsFor(3s, [] { return Starts().size() == 2 && ServiceProcesses().size() == 1; }));
    const std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[3], "heartbeat timeout!");
    EXPECT_TRUE(WatchdogRunning());
}

// A control group of this test's own with a task limit, as a unit's TasksMax= gives one: under
// the pids controller of cgroup v2 where its root hands it on (printers), else of v1 (as on
// machines that still mount it). Removed, once its processes are gone, when the object goes.
class PidsGroup {
public:
    explicit PidsGroup(int limit)
    {
        std::string v1, v2;
        std::istringstream mounts(ReadFile("/proc/self/mounts"));
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string device, point, type, options;
            fields >> device >> point >> type >> options;
            if (type == "cgroup2" && v2.empty()
                && (" " + ReadFile(point + "/cgroup.subtree_control")).find(" pids") != std::string::npos)
                v2 = point;
            if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos)
                v1 = point;
        }
        const std::string hierarchy = v2.empty() ? v1 : v2;
        if (hierarchy.empty()) {
            m_failure = "no pids controller: neither a cgroup v2 root that hands it on nor a v1 hierarchy";
            return;
        }
        std::string id = ReadFile("/proc/sys/kernel/random/uuid");
        id.erase(std::remove(id.begin(), id.end(), '\n'), id.end());
        const fs::path dir = fs::path(hierarchy) / ("korvelW618-e2e-" + id);
        std::error_code error;
        if (!fs::create_directory(dir, error)) {
            m_failure = "cannot make " + dir.string() + ": " + error.message();
            return;
        }
        m_dir = dir;
        std::ofstream(dir / "pids.max") << limit << "\n";
        if (std::stoi("0" + ReadFile(dir / "pids.max")) != limit)
            m_failure = "cannot set " + (dir / "pids.max").string();
    }
    ~PidsGroup()
    {
        if (m_dir.empty())
            return;
        // Whatever the test left in it (a test cut short by a failed assertion) is the test's own: the
        // watchdog and what it started. A task leaves its group when it is reaped, and the group
        // goes a moment after its last.
        const Clock::time_point deadline = Clock::now() + 10s;
        while (rmdir(m_dir.c_str()) != 0 && Clock::now() < deadline) {
            std::istringstream procs(ReadFile(Procs()));
            for (pid_t pid; procs >> pid;)
                if (pid > 0 && kill(pid, SIGKILL) == 0)
                    waitpid(pid, nullptr, WNOHANG);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_FALSE(fs::exists(m_dir)) << "control group left: " << m_dir << ", holding " << ReadFile(m_dir / "cgroup.procs");
    }
    PidsGroup(const PidsGroup &) = delete;
    PidsGroup &operator=(const PidsGroup &) = delete;

    const std::string &Failure() const { return m_failure; }
    fs::path Procs() const { return m_dir / "cgroup.procs"; }
    int Tasks() const { return std::stoi("0" + ReadFile(m_dir / "pids.current")); }

private:
    fs::path m_dir;
    std::string m_failure;
};

// A task limit for the watchdog and all it starts, as a unit's TasksMax= gives one: a control group
// of the test's own with the pids controller where one can be had (WATCHDOG_TEST_TASK_LIMIT=nproc
// leaves it), else, in a container or chroot that delegates none, RLIMIT_NPROC for a user of the
// test's own, whom the watchdog and the service then run as.
class TaskLimit {
public:
    static constexpr uid_t kUser = 60123;

    explicit TaskLimit(int limit)
        : m_limit(limit)
    {
        const char *const forced = getenv("WATCHDOG_TEST_TASK_LIMIT");
        if (forced == nullptr || std::string(forced) != "nproc") {
            m_group = std::make_unique<PidsGroup>(limit);
            if (m_group->Failure().empty()) {
                m_how = "a control group's pids controller";
                return;
            }
            m_how = m_group->Failure() + ": ";
            m_group.reset();
        }
        m_how += "RLIMIT_NPROC for user " + std::to_string(kUser);
        for (const fs::path &dir : {kRoot, kRoot / "log", kRoot / "temp", kRoot / "cfg", kControlDir}) {
            fs::create_directories(dir);
            if (chown(dir.c_str(), kUser, kUser) != 0)
                m_failure = "cannot give " + dir.string() + " to user " + std::to_string(kUser) + ": " + strerror(errno);
        }
    }

    const std::string &How() const { return m_how; }
    const std::string &Failure() const { return m_failure; }
    // Starts program (and its arguments) under the limit, its output into output.
    pid_t Spawn(const std::vector<std::string> &program, const fs::path &output) const
    {
        if (!m_group)
            return SpawnLoggedAs(kUser, m_limit, program, output);
        // The shell puts itself into the group and becomes the program: all it starts is counted there.
        std::vector<std::string> command = {"/bin/sh", "-c", "echo $$ >\"$0\" && exec \"$@\"", m_group->Procs()};
        command.insert(command.end(), program.begin(), program.end());
        return SpawnLogged(command, output);
    }
    // The tasks counted against the limit now.
    int Tasks() const
    {
        if (m_group)
            return m_group->Tasks();
        int tasks = 0;
        for (const fs::directory_entry &entry : fs::directory_iterator("/proc")) {
            const std::string status = ReadFile(entry.path() / "status");
            const size_t uid = status.find("\nUid:\t"), threads = status.find("\nThreads:\t");
            if (uid != std::string::npos && threads != std::string::npos
                && std::stoul(status.substr(uid + 6)) == kUser)
                tasks += std::stoi(status.substr(threads + 10));
        }
        return tasks;
    }

private:
    int m_limit;
    std::unique_ptr<PidsGroup> m_group;
    std::string m_how;
    std::string m_failure;
};

// A service that leaks threads until the task limit it shares with the watchdog is reached, and
// hangs there: no process can be forked, so no ps, killall or shell. The watchdog judges the service
// from /proc, signals the leaking instance by PID, which frees its tasks, and starts the new one,
// within the heartbeat's limit and the stop timeout of the last touch, with 5 s to spare; its log
// says which commands could not run and why, and never that an instance it did not signal
// survived. Another program of the same user whose name begins with the service's runs beside it,
// and is neither signalled nor waited for.
TEST_F(EndToEnd, LeakToTheTaskLimitIsEndedAndTheServiceComesBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: makes a control group, or a user, of its own";
    const int limit = 40;
    const TaskLimit tasks(limit);
    ASSERT_EQ(tasks.Failure(), "");
    std::cout << "[          ] task limit: " << tasks.How() << "\n";
    m_outputPath = kRoot.parent_path() / "e2e-watchdog.out";
    m_watchdog = tasks.Spawn({WATCHDOG_TEST_EXECUTABLE}, m_outputPath);
    ASSERT_GT(m_watchdog, 0);
    ASSERT_TRUE(WaitFor(10s, [] { return Starts().size() == 1 && fs::exists(kHeartbeatPath); }));
    ASSERT_TRUE(WaitFor(10s, [] { return Messages().size() >= 3; }));
    const pid_t first = Starts().at(0);
    const fs::path updater = kRoot / "tools" / (std::string(kServiceName) + "Updater");
    fs::create_directories(updater.parent_path());
    fs::copy_file("/bin/sleep", updater, fs::copy_options::overwrite_existing);
    const pid_t beside = tasks.Spawn({updater, "600"}, kRoot.parent_path() / "e2e-updater.out");
    ASSERT_GT(beside, 0);
    ASSERT_TRUE(WaitFor(5s, [&] { return ProcessName(beside) == std::string(kServiceName).substr(0, kProcessNameLength); }));
    WriteFile(kControlDir / std::to_string(first), "leak");
    ASSERT_TRUE(WaitFor(20s, [&] { return tasks.Tasks() >= limit; })) << tasks.Tasks() << " tasks";

    // The heartbeat's last touch by the leaking instance, as the file tells it.
    timespec lastTouch {};
    const auto touched = [&] {
        struct stat status {};
        if (stat(kHeartbeatPath, &status) == 0 && Starts().size() == 1)
            lastTouch = status.st_mtim;
    };
    ASSERT_TRUE(WaitFor(std::chrono::seconds(kHeartbeatLimitSeconds + kStopTimeoutSeconds) + 15s, [&] {
        touched();
        return Starts().size() >= 2;
    })) << "no new instance; tasks: " << tasks.Tasks();
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const double sinceTouch = static_cast<double>(now.tv_sec - lastTouch.tv_sec) + (now.tv_nsec - lastTouch.tv_nsec) / 1e9;
    std::cout << "[          ] new instance " << sinceTouch << " s after the heartbeat's last touch\n";
    EXPECT_LT(sinceTouch, kHeartbeatLimitSeconds + kStopTimeoutSeconds + 5) << "too late";
    EXPECT_TRUE(WaitFor(5s, [&] { return ProcessName(first).empty(); })) << "the leaking instance still runs";
    EXPECT_TRUE(WaitFor(5s, [] { return HeartbeatAge() < 2; })) << "the new instance is not healthy";
    EXPECT_TRUE(HoldsFor(3s, [] { return Starts().size() == 2; }));
    EXPECT_EQ(m_ended.count(beside), 0u) << "the program beside the service was ended";
    EXPECT_EQ(ProcessName(beside), std::string(kServiceName).substr(0, kProcessNameLength));

    const std::vector<std::string> messages = Messages();
    // Why, as system() and the shell tell it: no process could be forked (EAGAIN, or under an
    // emulator another error), the shell's "Cannot fork" (status 2).
    const std::string shell = "[^;]+";
    const auto said = [&](const std::string &pattern) {
        return std::count_if(messages.begin(), messages.end(),
            [&](const std::string &m) { return std::regex_match(m, std::regex(pattern)); });
    };
    for (const std::string &message : messages)
        if (message.rfind("cannot run ", 0) == 0)
            std::cout << "[          ] " << message << "\n";
    EXPECT_GE(said("cannot run ps -A: " + shell + "; judged from /proc instead: pid " + std::to_string(first) + " .*"), 1)
        << ::testing::PrintToString(messages);
    EXPECT_EQ(said("heartbeat timeout!"), 1) << ::testing::PrintToString(messages);
    EXPECT_EQ(said("cannot run killall: " + shell + "; sent SIGTERM itself to pid " + std::to_string(first)), 1)
        << ::testing::PrintToString(messages);
    EXPECT_EQ(said("service not found!"), 1) << "only at the start: " << ::testing::PrintToString(messages);
    EXPECT_EQ(said("service survived SIGKILL.*"), 0) << ::testing::PrintToString(messages);
    if (m_ended.count(first) != 0) {
        EXPECT_TRUE(WIFSIGNALED(m_ended[first]) && WTERMSIG(m_ended[first]) == SIGTERM) << m_ended[first];
    }
    EXPECT_TRUE(WatchdogRunning());
    // A control group goes only once its processes have: the watchdog's, the new instance's and the
    // program's beside it.
    kill(m_watchdog, SIGKILL);
    waitpid(m_watchdog, nullptr, 0);
    m_watchdog = -1;
    kill(beside, SIGKILL);
    waitpid(beside, nullptr, 0);
    for (pid_t pid : Starts())
        if (ProcessName(pid) == std::string(kServiceName).substr(0, kProcessNameLength))
            kill(pid, SIGKILL);
    EXPECT_TRUE(WaitFor(10s, [] { return ServiceProcesses().empty(); }));
}

// A plain file in place of the scratch directory: no snapshot can be written, and the service is
// judged from /proc instead, never restarted for it; once the file is gone, from snapshots again.
TEST_F(EndToEnd, PlainFileInPlaceOfTempIsJudgedFromProc)
{
    std::ofstream(kRoot / "temp") << "not a directory";
    StartWatchdog();
    ASSERT_TRUE(WaitFor(10s, [] { return Starts().size() == 1 && fs::exists(kHeartbeatPath); }));
    EXPECT_TRUE(HoldsFor(5s, [] { return Starts().size() == 1; })) << "restarted";
    const std::vector<std::string> messages = Messages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[1], "cannot run ps -A: the snapshot was not written whole (status 2, " + std::string(kScratchDir)
            + " is no directory); judged from /proc instead: no instance");
    EXPECT_EQ(messages[2], "service not found!");
    EXPECT_EQ(messages[3], "run service, index = 1");
    EXPECT_EQ(Count(messages, "run service"), 1u);

    fs::remove(kRoot / "temp");
    ASSERT_TRUE(WaitFor(10s, [] { return fs::is_directory(kRoot / "temp"); }));
    EXPECT_TRUE(HoldsFor(3s, [] { return Starts().size() == 1; })) << "restarted";
    EXPECT_TRUE(WaitFor(3s, [] { return fs::is_empty(kRoot / "temp"); })) << "snapshot files left behind";
    EXPECT_TRUE(WatchdogRunning());
}

// The package root's file system full: the snapshot's file is made, but grep cannot write into it.
// A healthy service is not restarted for that, and the watchdog says why (in the journal: its log
// is full too); a hang meanwhile is still recovered. Once there is room again, the log's lines go
// on whole.
TEST_F(EndToEnd, FullPackageRootNeitherRestartsAHealthyServiceNorHidesAHungOne)
{
    const SocketDir outside; // of the package root's file system
    ASSERT_TRUE(PackageRootOnSmallFileSystem("8m", outside.path + "/bin"));
    // The watchdog's journal is its standard error here: nothing of it reaches the machine's.
    if (fs::is_directory("/run/systemd/journal")) {
        ASSERT_TRUE(MountSmall("/run/systemd/journal", "1m"));
    }
    m_outputPath = outside.path + "/watchdog.out";
    std::ofstream(m_outputPath).close();
    struct stat output {};
    ASSERT_EQ(stat(m_outputPath.c_str(), &output), 0);
    StartHealthy({"JOURNAL_STREAM=" + std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino)});
    const pid_t first = Starts().at(0);
    // Room kept for the test's own word to the stand-in.
    std::ofstream(kRoot / "reserve") << std::string(65536, 'r');
    Fill(kRoot / "filler");

    EXPECT_TRUE(HoldsFor(30s, [] { return Starts().size() == 1 && ServiceProcesses().size() == 1; }))
        << "a healthy service was restarted";
    EXPECT_TRUE(WatchdogRunning());
    const std::vector<std::string> said = JournalFallback(m_outputPath);
    const std::string why = "cannot run ps -A: the snapshot was not written whole (status 2, the file system of "
        + std::string(kScratchDir) + " is full); judged from /proc instead: pid " + std::to_string(first) + " ";
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [&](const std::string &line) { return line.find(why) != std::string::npos; }),
        1)
        << ::testing::PrintToString(said);

    // A hang while the disk is full: its successor runs (it cannot note its start on a full disk).
    fs::remove(kRoot / "reserve");
    WriteFile(kControlDir / std::to_string(first), "hang stale");
    Fill(kRoot / "filler-2");
    std::vector<pid_t> now;
    ASSERT_TRUE(WaitFor(20s, [&] {
        now = ServiceProcesses();
        return now.size() == 1 && now[0] != first && HeartbeatAge() < 2;
    })) << "the hung instance was not recovered";

    // Room again: another hang recovered, and every line of the log whole.
    fs::remove(kRoot / "filler");
    fs::remove(kRoot / "filler-2");
    WriteFile(kControlDir / std::to_string(now[0]), "hang stale");
    ASSERT_TRUE(WaitFor(20s, [&] { return !Starts().empty() && Starts().back() != first && HeartbeatAge() < 2; }))
        << "the second hang was not recovered";
    ASSERT_TRUE(WaitFor(5s, [] { return Count(Messages(), "run service") >= 3; }));
    for (const std::string &line : LogLines())
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \(\S+@\d+ \S+\) .*)")))
            << line;
    EXPECT_TRUE(WatchdogRunning());
}

// Where /bin/sh is bash (an administrator may choose it): with no snapshot to be written (a plain
// file in place of the scratch directory, a read-only one, a full disk) bash answers 1, as grep
// does for no line, where dash answers 2. The running service is judged from /proc and kept
// whatever the shell, and a killed one is restarted.
bool Emulated();

class BashAsTheShell : public EndToEnd {
protected:
    // The watchdog under bash as /bin/sh (for this test's mount namespace alone), the scratch
    // directory broken by breakScratch once the service runs.
    void KeepsARunningServiceAndRestartsAKilledOne(const std::function<void()> &breakScratch,
        const std::string &said = "cannot run ps -A: the snapshot was not written (none after status 1, ")
    {
        // Under qemu-user the watchdog's /bin/sh is the emulated root's, which no mount here
        // replaces: the shell's answers are the unit tests' there (PresenceCheckThroughDashAndBash).
        if (Emulated()) {
            std::cout << "[          ] under an emulator: the shell is the emulated root's\n";
            return;
        }
        char shell[PATH_MAX];
        ASSERT_NE(realpath("/bin/sh", shell), nullptr) << strerror(errno);
        ASSERT_EQ(mount("/bin/bash", shell, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        StartWatchdog();
        const bool started = WaitFor(10s, [] { return Starts().size() == 1 && HeartbeatAge() < 2; });
        breakScratch();
        const bool kept = started && HoldsFor(5s, [] { return Starts().size() == 1 && ServiceProcesses().size() == 1; });
        const pid_t first = started ? Starts().at(0) : 0;
        if (kept)
            kill(first, SIGKILL);
        const bool restarted = kept && WaitFor(10s, [&] {
            const std::vector<pid_t> now = ServiceProcesses();
            return now.size() == 1 && now[0] != first && HeartbeatAge() < 2;
        });
        umount2(shell, MNT_DETACH);
        ASSERT_TRUE(started);
        EXPECT_TRUE(kept) << "a running service was restarted: " << ::testing::PrintToString(Messages());
        EXPECT_TRUE(restarted) << "a killed service was not restarted";
        // Said once in a minute: the shell's status, and the instance found in /proc.
        const std::vector<std::string> messages = Messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                      [&](const std::string &line) {
                          return line.rfind(said, 0) == 0
                              && line.find("; judged from /proc instead: pid " + std::to_string(first) + " ") != std::string::npos;
                      }),
            1)
            << ::testing::PrintToString(messages);
        EXPECT_TRUE(WatchdogRunning());
    }
};

TEST_F(BashAsTheShell, PlainFileInPlaceOfTemp)
{
    KeepsARunningServiceAndRestartsAKilledOne([] {
        fs::remove_all(kRoot / "temp");
        std::ofstream(kRoot / "temp") << "not a directory";
    });
}

TEST_F(BashAsTheShell, ReadOnlyTemp)
{
    KeepsARunningServiceAndRestartsAKilledOne([] {
        ASSERT_TRUE(MountSmall(kRoot / "temp", "1m"));
        ASSERT_EQ(mount(nullptr, (kRoot / "temp").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    });
}

// A full one: the redirection makes the file, grep cannot write it and answers 2, whatever the shell.
TEST_F(BashAsTheShell, FullTemp)
{
    KeepsARunningServiceAndRestartsAKilledOne(
        [] {
            ASSERT_TRUE(MountSmall(kRoot / "temp", "1m"));
            Fill(kRoot / "temp" / "filler");
        },
        "cannot run ps -A: the snapshot was not written whole (status 2, the file system of " + std::string(kScratchDir)
            + " is full)");
}

// The start command's shell fails (status 2, as where its second fork is refused at a task limit)
// after it sent the service to the background: the instance runs, and no second one is started
// beside it. The system's shell is, for this test alone, one that answers 2 for the start command
// once dash has run it (whatever system() passes before the command: Debian 13's glibc a "--").
TEST_F(EndToEnd, StartWhoseShellFailsAfterTheServiceCameUpStartsOneInstance)
{
    const fs::path tools = kRoot / "tools";
    fs::create_directories(tools);
    char shell[PATH_MAX];
    ASSERT_NE(realpath("/bin/sh", shell), nullptr) << strerror(errno);
    std::ofstream(tools / "dash").close();
    ASSERT_EQ(mount(shell, (tools / "dash").c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    std::ofstream(tools / "sh") << "#!/bin/bash\n" << (tools / "dash").string()
                                << " \"$@\"\nstatus=$?\ncase \"$*\" in *\"nohup \"*) exit 2 ;; esac\nexit $status\n";
    fs::permissions(tools / "sh", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(mount((tools / "sh").c_str(), shell, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    StartWatchdog();
    const bool started = WaitFor(10s, [] { return Starts().size() == 1 && fs::exists(kHeartbeatPath); });
    const bool one = started && HoldsFor(5s, [] { return Starts().size() == 1 && ServiceProcesses().size() == 1; });
    umount2(shell, MNT_DETACH);
    ASSERT_TRUE(started);
    EXPECT_TRUE(one) << Starts().size() << " starts";
    const std::vector<std::string> messages = Messages();
    EXPECT_EQ(Count(messages, "cannot run nohup: the shell could not run it (status 2); not tried again: an instance runs, pid "
                  + std::to_string(Starts().at(0)) + " "),
        1u)
        << ::testing::PrintToString(messages);
    EXPECT_EQ(Count(messages, "run service"), 1u);
    EXPECT_TRUE(WatchdogRunning());
}

// Under systemd: the notifications arrive, and the service started through the shell inherits
// neither the variables that speak for the watchdog nor its notification socket.
TEST_F(EndToEnd, SupervisorIsNotifiedAndTheServiceInheritsNothingOfIt)
{
    const SocketDir dir;
    const Receiver notify(dir.path + "/notify.sock");
    ASSERT_TRUE(notify.Bound());
    StartWatchdog(Supervised(dir.path + "/notify.sock"));
    ASSERT_TRUE(WaitFor(10s, [] { return Starts().size() == 1 && fs::exists(kHeartbeatPath); }));
    std::vector<std::string> messages;
    ASSERT_TRUE(WaitFor(10s, [&] {
        for (const std::string &message : notify.Received())
            messages.push_back(message);
        return Count(messages, "WATCHDOG=1") >= 3;
    })) << "keep-alives received: " << Count(messages, "WATCHDOG=1");
    EXPECT_EQ(messages.at(0), "READY=1");
    EXPECT_EQ(Count(messages, "STATUS=Restarted korvelW618Service at "), 1u);

    const pid_t service = Starts().at(0);
    const std::string environment = ReadFile("/proc/" + std::to_string(service) + "/environ");
    ASSERT_FALSE(environment.empty());
    for (const char *name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="})
        EXPECT_EQ(environment.find(name), std::string::npos) << name;
    for (const fs::directory_entry &fd : fs::directory_iterator("/proc/" + std::to_string(service) + "/fd"))
        EXPECT_EQ(fs::read_symlink(fd.path()).string().rfind("socket:", 0), std::string::npos) << fd.path();
}

// The capture of a hung instance, from the log's line and the report it names. Under qemu-user the
// service's process is the emulator's: no frames of its own are read, and the report says why.
struct Capture {
    std::string signature;
    std::string where;
    fs::path report;
    std::string line;
};

bool Emulated() { return getenv("WATCHDOG_TEST_EMULATED") != nullptr; }

std::vector<Capture> Captures(const std::vector<std::string> &messages)
{
    static const std::regex captured(R"(hang captured in \d+\.\d\d s: signature ([0-9a-f]{16}) \((.*)\), report (/\S+)(, written earlier for this signature)?)");
    std::vector<Capture> captures;
    std::smatch match;
    for (const std::string &message : messages)
        if (std::regex_match(message, match, captured))
            captures.push_back({match[1], match[2], match[3].str(), message});
    return captures;
}

std::vector<std::string> HangReports() { return LogDirNames(kHangReportPrefix); }

// Where the process maps its files: none of these addresses may reach a report.
std::vector<std::string> MappedAddresses(pid_t pid)
{
    std::vector<std::string> addresses;
    std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);)
        addresses.push_back(line.substr(0, line.find('-')));
    return addresses;
}

void ExpectNoAddress(const std::string &report, const std::vector<std::string> &addresses)
{
    EXPECT_FALSE(std::regex_search(report, std::regex("0x[0-9a-fA-F]{8,}"))) << report;
    for (const std::string &address : addresses) {
        const std::string significant = address.substr(std::min(address.find_first_not_of('0'), address.size()));
        if (significant.size() >= 6) {
            EXPECT_EQ(report.find(significant), std::string::npos) << significant << " in\n" << report;
        }
    }
}

struct NamedHang {
    const char *name;
    const char *command;   // for the stand-in
    const char *where;     // the hang's words, a pattern
    const char *kernel;    // a line of the report's kernel view, a pattern
};

void PrintTo(const NamedHang &h, std::ostream *out) { *out << h.name; }

class HangIsCaptured : public EndToEnd, public ::testing::WithParamInterface<NamedHang> {
protected:
    // Hangs the newest instance as told and waits for its successor; answers the new capture.
    Capture HangAndWait(const char *command, pid_t *hung = nullptr, std::vector<std::string> *addresses = nullptr)
    {
        const size_t starts = Starts().size();
        const size_t captures = Captures(Messages()).size();
        const pid_t pid = Starts().back();
        if (hung != nullptr)
            *hung = pid;
        if (addresses != nullptr)
            *addresses = MappedAddresses(pid);
        WriteFile(kControlDir / std::to_string(pid), command);
        EXPECT_TRUE(WaitFor(std::chrono::seconds(kHeartbeatLimitSeconds + kCaptureLimitSeconds) + 10s,
            [&] { return Starts().size() > starts; }))
            << "no new instance";
        EXPECT_TRUE(WaitFor(5s, [&] { return ProcessName(pid).empty(); })) << "hung instance still running";
        const std::vector<Capture> all = Captures(Messages());
        EXPECT_EQ(all.size(), captures + 1);
        if (!all.empty())
            std::cout << "[          ] " << all.back().line << "\n";
        return all.empty() ? Capture() : all.back();
    }
};

TEST_P(HangIsCaptured, ReportNamesWhereItHungWithoutAnAddress)
{
    const NamedHang &h = GetParam();
    StartHealthy();
    std::vector<std::string> addresses;
    pid_t hung = 0;
    const Capture capture = HangAndWait(h.command, &hung, &addresses);
    const std::string report = ReadFile(capture.report);
    ASSERT_FALSE(report.empty()) << capture.line;
    EXPECT_NE(report.find("signature: " + capture.signature + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("process " + std::to_string(hung) + " "), std::string::npos) << report;
    if (Emulated()) {
        EXPECT_NE(report.find("user frames not read: its executable is for another machine"), std::string::npos) << report;
    } else {
        EXPECT_TRUE(std::regex_match(capture.where, std::regex(h.where))) << capture.where;
        EXPECT_TRUE(std::regex_search(report, std::regex(h.kernel))) << report;
        EXPECT_NE(report.find(std::string(kServiceName) + " ["), std::string::npos) << "no frame of the service\n" << report;
    }
    ExpectNoAddress(report, addresses);
    EXPECT_TRUE(WatchdogRunning());
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, HangIsCaptured,
    ::testing::Values(NamedHang{"InOneFunction", "hang-in-printer", R"(korvelW618Service WaitForPrinter\(\))",
                          R"(: S, system call (clock_nanosleep|nanosleep))"},
        NamedHang{"InAnotherFunction", "hang-in-spool", R"(korvelW618Service FlushSpool\(\))",
            R"(: S, system call read, wait channel \w*pipe_read)"},
        NamedHang{"OnAnotherThread", "hang-in-thread",
            R"(korvelW618Servi: korvelW618Service WaitForPrinterThread\(\); printer-io: korvelW618Service WaitForPrinter\(\))",
            R"(thread \d+ printer-io: S, system call (clock_nanosleep|nanosleep))"}),
    [](const ::testing::TestParamInfo<NamedHang> &instance) { return std::string(instance.param.name); });

// The same hang in a new instance gives the same signature, and a line rather than another
// report; a hang elsewhere another signature and its own report.
TEST_F(HangIsCaptured, SameHangSameSignatureOtherHangOtherSignature)
{
    StartHealthy();
    const Capture first = HangAndWait("hang-in-printer");
    const Capture again = HangAndWait("hang-in-printer");
    const Capture other = HangAndWait("hang-in-spool");
    EXPECT_EQ(again.signature, first.signature);
    EXPECT_EQ(again.report, first.report);
    EXPECT_NE(again.line.find("written earlier for this signature"), std::string::npos) << again.line;
    EXPECT_NE(other.signature, first.signature);
    EXPECT_NE(other.report, first.report);
    EXPECT_EQ(HangReports().size(), 2u);
    EXPECT_TRUE(WatchdogRunning());
}

// Whether the process maps the file: its executable, say. Under qemu-user the process is the
// emulator's, and /proc/<pid>/exe names the emulator, but it maps the program it runs all the same.
bool MapsFile(pid_t pid, const struct stat &file)
{
    std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        if (sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 && inode == file.st_ino
            && makedev(major, minor) == file.st_dev)
            return true;
    }
    return false;
}

// The same hang in two builds of the same source (other build-ids and offsets, the standard
// library's frames inlined in one and not in the other) gives one signature. The second build is
// mounted over the service's executable in this test's own namespace once the first has hung, and
// the first build's running instance made to exit, so that no capture reads a file that has
// changed under its process.
TEST_F(HangIsCaptured, SameHangInAnotherBuildSameSignature)
{
    StartHealthy();
    const Capture first = HangAndWait("hang-in-thread");
    const fs::path executable = kRoot / "bin" / kServiceName;
    ASSERT_EQ(mount(WATCHDOG_TEST_REBUILT_STANDIN, executable.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    const size_t starts = Starts().size();
    WriteFile(kControlDir / std::to_string(Starts().back()), "exit");
    ASSERT_TRUE(WaitFor(10s, [&] { return Starts().size() > starts; })) << "the first build's instance was not restarted";
    struct stat rebuilt {};
    ASSERT_EQ(stat(WATCHDOG_TEST_REBUILT_STANDIN, &rebuilt), 0);
    EXPECT_TRUE(MapsFile(Starts().back(), rebuilt)) << "the new instance is not of the other build";
    const Capture again = HangAndWait("hang-in-thread");
    EXPECT_FALSE(first.signature.empty());
    EXPECT_EQ(again.signature, first.signature);
    EXPECT_EQ(again.where, first.where);
    EXPECT_NE(again.line.find("written earlier for this signature"), std::string::npos) << again.line;
    EXPECT_TRUE(WatchdogRunning());
}

// Crashes, each read from the core the kernel wrote for it (this machine's core_pattern names a
// file in the crashing process's working directory: the watchdog's, here the test's root), once
// the new instance runs: as soon as after an exit. One signature for the same crash in another
// build, another for another crash; the failure machinery's frames in no key. Under an emulator
// that refuses the subreaper (Debian 12's qemu-user), the restarts as ever and no crash known.
class CrashIsCaptured : public EndToEnd {
protected:
    void CrashLoopOfALargeServiceWithin(const std::string &size, unsigned long long filled);
    void SetUp() override
    {
        EndToEnd::SetUp();
        rlimit core {};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
        fs::create_directories(kRoot / "run");
        ASSERT_EQ(chdir((kRoot / "run").c_str()), 0) << strerror(errno);
        // The watchdog lets no core take what is to stay free (a tenth of the file system, and
        // 16 MiB): on a machine whose disk holds less, no crash here can leave one.
        struct statvfs space {};
        ASSERT_EQ(statvfs(kRoot.c_str(), &space), 0) << strerror(errno);
        const unsigned long long keep
            = std::max(space.f_blocks * space.f_frsize / 100 * kCoreKeepFreePercent, kCoreKeepFreeBytes);
        ASSERT_GT(space.f_bavail * space.f_frsize, keep + 64 * 1048576ULL)
            << "the file system of " << kRoot << " has less free than a core may leave untaken ("
            << keep / 1048576 << " MiB) and a core of the stand-in: make room there first";
    }
    static std::vector<std::string> CrashLines()
    {
        std::vector<std::string> lines;
        for (const std::string &message : Messages())
            if (message.rfind("crash ", 0) == 0)
                lines.push_back(message);
        return lines;
    }
    // Crashes the newest instance as told; answers the crash's line, once its successor runs.
    std::string CrashAndWait(const char *command)
    {
        const size_t starts = Starts().size(), crashes = CrashLines().size();
        const pid_t pid = Starts().back();
        const Clock::time_point began = Clock::now();
        WriteFile(kControlDir / std::to_string(pid), command);
        EXPECT_TRUE(WaitFor(4s, [&] { return Starts().size() > starts; })) << "no new instance after " << command;
        std::cout << "[          ] " << command << ": new instance after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
        if (s_bSubreaperRefused || Emulated()) {
            EXPECT_TRUE(HoldsFor(2s, [&] { return CrashLines().size() == crashes; }));
            return {};
        }
        EXPECT_TRUE(WaitFor(10s, [&] { return CrashLines().size() > crashes; })) << "no crash line";
        const std::vector<std::string> lines = CrashLines();
        if (lines.size() <= crashes)
            return {};
        std::cout << "[          ] " << lines.back() << "\n";
        return lines.back();
    }
    static std::string Signature(const std::string &line)
    {
        std::smatch match;
        return std::regex_search(line, match, std::regex("signature ([0-9a-f]{16})")) ? match[1].str() : "";
    }
};

// A sanitizer build of the watchdog would otherwise set its core size limit, and so the service's, to 0.
const std::vector<std::string> kCoresKept = {"ASAN_OPTIONS=disable_coredump=0"};

TEST_F(CrashIsCaptured, EachCrashFromItsCoreUnderOneSignatureInEveryBuild)
{
    StartHealthy(kCoresKept);
    const std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
    const bool collected = pattern.rfind('|', 0) == 0;
    const struct {
        const char *command;
        const char *where;
    } crashes[] = {
        {"crash", "SIGSEGV in korvelW618Service ParsePrinterStatus()"},
        {"abort", "SIGABRT in korvelW618Service CheckPrinterConfig()"},
        {"throw-in-thread", "SIGABRT in korvelW618Service ReadSpool()"},
    };
    std::set<std::string> signatures;
    std::string first;
    for (const auto &crash : crashes) {
        const std::string line = CrashAndWait(crash.command);
        if (s_bSubreaperRefused || Emulated())
            continue;
        if (collected) {
            // A machine whose kernel hands cores to a collector: the watchdog says where they went.
            EXPECT_NE(line.find("not captured: no core here: core_pattern hands cores to "), std::string::npos) << line;
            continue;
        }
        EXPECT_NE(line.find("(" + std::string(crash.where) + "), report "), std::string::npos) << line;
        signatures.insert(Signature(line));
        if (first.empty())
            first = Signature(line);
    }
    if (!collected && !s_bSubreaperRefused && !Emulated()) {
        EXPECT_EQ(signatures.size(), 3u);
        EXPECT_TRUE(fs::is_empty(kRoot / "run")) << "a core was left behind";
        for (const std::string &name : LogDirNames(kCrashReportPrefix)) {
            const std::string text = ReadFile(fs::path(kLogDir) / name);
            EXPECT_EQ(text.find("0x7f"), std::string::npos) << text;
        }
    }

    // The same crash in another build: its lines are a new watchdog's, which says each signature once
    // a minute, and the instance it starts its own.
    kill(m_watchdog, SIGKILL);
    ASSERT_TRUE(WaitFor(5s, [this] { return !WatchdogRunning(); }));
    kill(Starts().back(), SIGKILL);
    ASSERT_TRUE(WaitFor(5s, [] { return ServiceProcesses().empty(); }));
    const fs::path executable = kRoot / "bin" / kServiceName;
    ASSERT_EQ(mount(WATCHDOG_TEST_REBUILT_STANDIN, executable.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    m_watchdogEnded = false;
    const size_t starts = Starts().size();
    StartWatchdog(kCoresKept);
    ASSERT_TRUE(WaitFor(10s, [&] { return Starts().size() > starts; }));
    const std::string again = CrashAndWait("crash");
    if (!collected && !s_bSubreaperRefused && !Emulated()) {
        EXPECT_EQ(Signature(again), first) << again;
    }
    EXPECT_TRUE(WatchdogRunning());
}

// An instance that works in a directory of its own crashes: its core, which the kernel wrote
// there, is read and removed. Another crashes when the restart procedure asks it to end (a hang
// stopped with SIGTERM): that is a crash all the same, said and captured, its core not left.
TEST_F(CrashIsCaptured, InItsOwnDirectoryAndOnSigtermNoCoreIsLeft)
{
    const bool collected = ReadFile("/proc/sys/kernel/core_pattern").rfind('|', 0) == 0;
    WriteFile(kControlDir / "mode", "own-dir");
    StartHealthy(kCoresKept);
    const fs::path work = kControlDir / "work";
    // Seen at work by a presence check: where a crash within its first second leaves its core is
    // not known.
    EXPECT_TRUE(HoldsFor(2s, [] { return Count(Messages(), "run service") == 1; }));
    const std::string line = CrashAndWait("crash");
    // Under an emulator the core is the emulator's own, written where the watchdog knows nothing
    // of it, and no crash of the service's is known where the subreaper is refused.
    const bool known = !s_bSubreaperRefused && !Emulated();
    if (known && !collected) {
        EXPECT_NE(line.find("(SIGSEGV in korvelW618Service ParsePrinterStatus()), report "), std::string::npos) << line;
    }
    if (!Emulated()) {
        EXPECT_TRUE(fs::is_empty(work)) << "a core was left in the instance's own directory";
    }

    ASSERT_TRUE(WaitFor(5s, [] { return HeartbeatAge() < 2; }));
    const size_t starts = Starts().size(), crashes = CrashLines().size();
    const pid_t hung = Starts().back();
    WriteFile(kControlDir / std::to_string(hung), "hang stale crash-on-term");
    ASSERT_TRUE(WaitFor(10s, [&] { return Starts().size() > starts; })) << "the hang was not recovered";
    if (known) {
        ASSERT_TRUE(WaitFor(10s, [&] { return CrashLines().size() > crashes; })) << "the crash on SIGTERM was not said";
        const std::string onTerm = CrashLines().back();
        std::cout << "[          ] " << onTerm << "\n";
        if (!collected) {
            EXPECT_NE(onTerm.find("(SIGSEGV in korvelW618Service ParsePrinterStatus()), report "), std::string::npos) << onTerm;
        }
        EXPECT_EQ(Count(Messages(), "service ended: pid " + std::to_string(hung)
                      + " killed by SIGSEGV, core dumped while it was being stopped"),
            1u)
            << ::testing::PrintToString(Messages());
    }
    if (!Emulated()) {
        EXPECT_TRUE(fs::is_empty(work)) << "a core was left in the instance's own directory";
        EXPECT_TRUE(fs::is_empty(kRoot / "run")) << "a core was left in the watchdog's directory";
    }
    EXPECT_TRUE(WatchdogRunning());
}

// A large service (100 MiB) crashing at every start, working on a file system of size with filled
// bytes taken: each core bounded by the space free there (a tenth of the file system, and 16 MiB,
// kept free), read and removed, so the file system never fills up, and none is left once the loop
// ends.
void CrashIsCaptured::CrashLoopOfALargeServiceWithin(const std::string &size, unsigned long long filled)
{
    const fs::path run = kRoot / "run";
    ASSERT_TRUE(MountSmall(run, size));
    if (filled > 0) {
        std::ofstream fill(run / "filled", std::ios::binary);
        const std::string mebibyte(1048576, 'x');
        for (unsigned long long n = 0; n < filled / 1048576; ++n)
            fill << mebibyte;
        ASSERT_TRUE(fill.good());
    }
    struct statvfs whole {};
    ASSERT_EQ(statvfs(run.c_str(), &whole), 0);
    const unsigned long long keep
        = std::max(whole.f_blocks * whole.f_frsize / 100 * kCoreKeepFreePercent, kCoreKeepFreeBytes);
    ASSERT_EQ(chdir(run.c_str()), 0) << strerror(errno); // the file system mounted over the directory
    WriteFile(kControlDir / "mode", "big crash");
    StartWatchdog(kCoresKept);
    unsigned long long leastFree = ~0ULL;
    const auto watch = [&] {
        struct statvfs space {};
        if (statvfs(run.c_str(), &space) == 0)
            leastFree = std::min<unsigned long long>(leastFree, space.f_bavail * space.f_frsize);
    };
    const bool looped = WaitFor(40s, [&] {
        watch();
        return Starts().size() >= 5;
    });
    EXPECT_TRUE(looped) << Starts().size() << " starts";
    WriteFile(kControlDir / "mode", "");
    ASSERT_TRUE(WaitFor(15s, [&] {
        watch();
        return HeartbeatAge() < 2 && ServiceProcesses().size() == 1;
    })) << "the service did not come back";
    std::cout << "[          ] least free in " << Starts().size() << " starts: " << leastFree / 1024 << " KiB of "
              << keep / 1024 << " KiB kept\n";
    // Under an emulator the cores are the emulator's own: nothing here is the kernel's.
    if (!Emulated()) {
        // What stays free, less the log's and the snapshots' few pages.
        EXPECT_GE(leastFree, keep - 1048576) << "a core took what was to stay free";
        EXPECT_TRUE(WaitFor(10s, [&] {
            watch();
            return fs::is_empty(run) || (filled > 0 && std::distance(fs::directory_iterator(run), {}) == 1);
        })) << "a core was left behind";
    }
    if (!s_bSubreaperRefused && !Emulated()) {
        EXPECT_GE(CrashLines().size(), 1u);
    }
    EXPECT_TRUE(WatchdogRunning());
}

// On a small file system 16 MiB stay free; on a larger one, a tenth of it (here 25 MiB of 250,
// with 180 MiB taken so that a core would reach it).
TEST_F(CrashIsCaptured, CrashLoopOfALargeServiceNeverFillsItsFileSystem)
{
    CrashLoopOfALargeServiceWithin("64m", 0);
}
TEST_F(CrashIsCaptured, CrashLoopOfALargeServiceLeavesATenthOfALargerFileSystemFree)
{
    CrashLoopOfALargeServiceWithin("250m", 180ULL * 1048576);
}

enum class StackTool {
    Missing,
    NeverEnds,
    Recorded, // the real one, each call's arguments a line of kStackToolCalls
};
const fs::path kStackToolCalls = kRoot / "tools" / "calls";

// A search path holding the shell tools the watchdog's commands use, and eu-stack as told.
std::vector<std::string> ShellToolsOnly(StackTool stackTool)
{
    const fs::path dir = kRoot / "tools";
    fs::create_directories(dir);
    for (const char *tool : {"ps", "grep", "killall", "nohup", "sleep"})
        for (const char *bin : {"/usr/bin/", "/bin/"})
            if (fs::exists(std::string(bin) + tool) && !fs::exists(dir / tool)) {
                fs::create_symlink(std::string(bin) + tool, dir / tool);
            }
    if (stackTool == StackTool::NeverEnds)
        std::ofstream(dir / kStackTool) << "#!/bin/sh\nexec sleep 600\n";
    if (stackTool == StackTool::Recorded)
        std::ofstream(dir / kStackTool) << "#!/bin/sh\necho \"$*\" >>" << kStackToolCalls << "\nexec /usr/bin/"
                                        << kStackTool << " \"$@\"\n";
    if (stackTool != StackTool::Missing)
        fs::permissions(dir / kStackTool, fs::perms::owner_all);
    return {"PATH=" + dir.string()};
}

TEST_F(HangIsCaptured, WithoutStackToolTheKernelsViewAndTheRestartAsBefore)
{
    StartWatchdog(ShellToolsOnly(StackTool::Missing));
    ASSERT_TRUE(WaitFor(10s, [] { return Starts().size() == 1 && Messages().size() >= 3; }));
    const Capture capture = HangAndWait("hang-in-printer");
    const std::string report = ReadFile(capture.report);
    EXPECT_NE(report.find(Emulated() ? "user frames not read: its executable is for another machine"
                                     : "user frames not read: eu-stack is not installed (package elfutils)"),
        std::string::npos)
        << report;
    if (!Emulated()) {
        EXPECT_TRUE(std::regex_match(capture.where, std::regex("(clock_nanosleep|nanosleep) in .*"))) << capture.where;
    }
    EXPECT_TRUE(HoldsFor(3s, [] { return Starts().size() == 2 && ServiceProcesses().size() == 1; }));
    EXPECT_TRUE(WatchdogRunning());
}

// Whether this process may start one of another user's: not in a user namespace that maps only
// its own user (the tests run by a user other than root).
bool MayBecomeAnotherUser()
{
    std::istringstream map(ReadFile("/proc/self/uid_map"));
    long long inside = 0, outside = 0, count = 0;
    map >> inside >> outside >> count;
    return geteuid() == 0 && count > 65534;
}

// A program another user started under the service's name, from a directory of that user's own,
// beside a hung instance: the watchdog as root neither attaches to it nor parses it (the stack tool
// never runs on it), and it has no say in the signature or the words; the report lists it by PID,
// user and executable. The restart stops it all the same: the commands act on the name.
TEST_F(HangIsCaptured, AnotherUsersProgramUnderTheNameIsNeitherAttachedNorJudged)
{
    if (!MayBecomeAnotherUser())
        GTEST_SKIP() << "needs a second user: run as root, not in a user namespace of one user";
    StartWatchdog(ShellToolsOnly(StackTool::Recorded));
    ASSERT_TRUE(WaitFor(10s, [] { return Starts().size() == 1 && Messages().size() >= 3; }));

    const uid_t nobody = 65534;
    char dir[] = "/tmp/korvelW618-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path program = fs::path(dir) / kServiceName;
    fs::copy_file("/bin/sleep", program);
    ASSERT_EQ(chown(dir, nobody, nobody), 0);
    ASSERT_EQ(chown(program.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(dir, 0755), 0);
    const pid_t stranger = fork();
    if (stranger == 0) {
        if (setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 && setresuid(nobody, nobody, nobody) == 0)
            execl(program.c_str(), kServiceName, "600", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(stranger, 0);
    const std::string processName = std::string(kServiceName).substr(0, kProcessNameLength);
    EXPECT_TRUE(WaitFor(5s, [&] { return ProcessName(stranger) == processName; })) << "the other user's program did not start";

    pid_t hung = 0;
    const Capture capture = HangAndWait("hang-in-printer", &hung);
    Reap();
    if (m_ended.count(stranger) == 0)
        kill(stranger, SIGKILL); // not yet reaped, so still ours: where all went well, killall ended it
    EXPECT_TRUE(WaitFor(5s, [&] { return ProcessName(stranger).empty(); }));
    fs::remove_all(dir);

    const std::string report = ReadFile(capture.report);
    EXPECT_NE(report.find("\nprocess " + std::to_string(stranger) + " " + program.string()
                  + "\n  user nobody, not the watchdog's: neither attached to nor read\n"),
        std::string::npos)
        << report;
    EXPECT_EQ(report.find("thread " + std::to_string(stranger) + " "), std::string::npos) << report;
    const std::string calls = ReadFile(kStackToolCalls);
    EXPECT_EQ(calls.find("-p " + std::to_string(stranger) + "\n"), std::string::npos) << calls;
    if (!Emulated()) {
        EXPECT_NE(calls.find("-p " + std::to_string(hung) + "\n"), std::string::npos) << calls;
        EXPECT_EQ(capture.where, std::string(kServiceName) + " WaitForPrinter()");
    }
    EXPECT_TRUE(WatchdogRunning());
}

// An eu-stack that never ends (as one attaching to an instance in uninterruptible sleep): cut
// short at the limit, the keep-alives going on meanwhile, and the restart as before.
TEST_F(HangIsCaptured, CaptureEndsAtItsLimitAndKeepAlivesGoOn)
{
    const SocketDir dir;
    const Receiver notify(dir.path + "/notify.sock");
    ASSERT_TRUE(notify.Bound());
    std::vector<std::string> environment = ShellToolsOnly(StackTool::NeverEnds);
    for (const std::string &variable : Supervised(dir.path + "/notify.sock"))
        environment.push_back(variable);
    StartWatchdog(environment);
    ASSERT_TRUE(WaitFor(10s, [] { return Starts().size() == 1 && Messages().size() >= 3; }));

    Clock::duration longestGap {};
    Clock::time_point last = Clock::now();
    const auto receive = [&] {
        for (const std::string &message : notify.Received())
            if (message == "WATCHDOG=1") {
                longestGap = std::max(longestGap, Clock::now() - last);
                last = Clock::now();
            }
    };
    const pid_t first = Starts().at(0);
    WriteFile(kControlDir / std::to_string(first), "hang-in-printer");
    ASSERT_TRUE(WaitFor(std::chrono::seconds(kHeartbeatLimitSeconds + kCaptureLimitSeconds) + 10s, [&] {
        receive();
        return Starts().size() == 2;
    })) << "no new instance";
    // The keep-alive after the capture comes after the restart's pauses: looked for too.
    EXPECT_TRUE(HoldsFor(3s, [&] {
        receive();
        return Starts().size() == 2 && ServiceProcesses().size() == 1;
    }));
    const std::vector<Capture> captures = Captures(Messages());
    ASSERT_EQ(captures.size(), 1u);
    const std::string report = ReadFile(captures[0].report);
    if (!Emulated()) {
        EXPECT_NE(captures[0].line.find("hang captured in " + std::to_string(kCaptureLimitSeconds) + "."), std::string::npos)
            << captures[0].line;
        EXPECT_NE(report.find("user frames cut short: eu-stack had not ended after"), std::string::npos) << report;
        const long long gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count();
        EXPECT_LT(gapMs, 4000) << "no keep-alive for " << gapMs << " ms";
    }
    EXPECT_TRUE(WatchdogRunning());
}

} // namespace
