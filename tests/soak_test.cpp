// Soak: the real supervision loop for more than 3600 cycles, with the real shell, ps, grep, killall
// and nohup and the real stand-in service, through one forced restart and several failed checks.
// Only the pauses are cut short, so the hour takes about a minute. Nothing the loop holds may grow.
#include "main.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ChildReaper.h"
#include "TestSupport.h"
#include "UtilLog.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long StatusField(const char *field)
{
    std::istringstream in(ReadFile("/proc/self/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(strlen(field)));
    return -1;
}

struct Sample {
    size_t fds = 0;
    long rssKiB = 0;
    int children = 0; // processes the reaper holds, this one aside, zombies included
    int zombies = 0;
};

Sample Take()
{
    Sample s;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
        ++s.fds;
    s.rssKiB = StatusField("VmRSS:");
    // The reaper is this process, or under emulation the native one that started it.
    const std::string self = std::to_string(getpid());
    const char *named = getenv("WATCHDOG_TEST_REAPER");
    const std::string reaper = named ? named : self;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = ReadFile(entry.path() / "stat");
        const size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(end + 2));
        std::string state, parent;
        fields >> state >> parent;
        if (parent == reaper && entry.path().filename() != self) {
            ++s.children;
            s.zombies += state == "Z";
        }
    }
    return s;
}

// Counts cycles and restarts, kills the service now and then, and leaves the loop at the end.
struct SoakState {
    int cycles = 0;
    int startsSeen = 0;
    int cyclesSinceStart = 0;
    int kills = 0;
    bool restarting = false;
    Sample baseline, last;
};
SoakState s_soak;

void Reap()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ;
}

int SoakSystem(const char *command)
{
    const std::string text = command;
    if (text.rfind("ps -A", 0) == 0) {
        ++s_soak.cycles;
        ++s_soak.cyclesSinceStart;
    } else if (text.rfind("nohup ", 0) == 0) {
        ++s_soak.startsSeen;
        s_soak.cyclesSinceStart = 0;
        s_soak.restarting = true;
    }
    return system(command);
}

unsigned int SoakSleep(unsigned int)
{
    Reap();
    if (s_soak.restarting) {
        // Instead of the pause, wait until the new instance is up and has touched its heartbeat.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (StandInStarts().size() < size_t(s_soak.startsSeen) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(20ms);
        s_soak.restarting = false;
        return 0;
    }
    if (s_soak.cycles > 2 * kCycleLimit || (s_soak.startsSeen == 0 && s_soak.cycles > 10)) {
        // The story below needs about 3700 cycles; a fault that keeps it from its end stops here.
        ADD_FAILURE() << "after " << s_soak.cycles << " cycles: " << s_soak.startsSeen << " starts and "
                      << s_soak.kills << " kills seen, the forced restart and three kills never happened";
        throw StopLoop();
    }
    if (s_soak.startsSeen == 1 && s_soak.cyclesSinceStart == 100)
        s_soak.baseline = Take();
    // After the forced restart (the second start), kill the service three times, 20 cycles apart.
    if (s_soak.startsSeen >= 2 && s_soak.cyclesSinceStart == 20) {
        if (s_soak.kills == 3) {
            s_soak.last = Take();
            throw StopLoop();
        }
        ++s_soak.kills;
        kill(StandInStarts().back(), SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (waitpid(StandInStarts().back(), nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    return 0;
}

class Soak : public ::testing::Test {
protected:
    // Every instance started here holds this process's standard output (the shell has no "&>"):
    // left running, it would keep the test runner waiting.
    void TearDown() override
    {
        g_pfnSystem = system;
        g_pfnSleep = sleep;
        for (pid_t pid : StandInStarts())
            if (kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
    }
};

TEST_F(Soak, NothingGrowsOverAnHourOfCycles)
{
    // Instances of the service outlive the shells that start them; as their subreaper this process
    // reaps them, as init would.
    ASSERT_EQ(BecomeChildReaper(), 0) << "cannot become child subreaper";
    const std::string processName = std::string(kServiceName).substr(0, kProcessNameLength);
    ASSERT_NE(system(("ps -A | grep -q " + processName).c_str()), 0)
        << "a " << kServiceName << " is running already; this test stops the service by name";
    CleanRoot();
    SetLogEnable(true);
    g_pfnSystem = SoakSystem;
    g_pfnSleep = SoakSleep;
    try {
        StartTask();
    } catch (const StopLoop &) {
    }

    std::vector<std::string> restarts;
    int notFound = 0;
    for (const std::string &m : LogMessages()) {
        notFound += m == "service not found!";
        if (m.rfind("run service", 0) == 0)
            restarts.push_back(m);
    }
    EXPECT_GE(s_soak.cycles, kCycleLimit);
    ASSERT_EQ(restarts.size(), 5u);
    EXPECT_EQ(restarts[1], "run service, index = 3600");
    EXPECT_EQ(notFound, 4);
    EXPECT_TRUE(ScratchFileNames().empty()) << "snapshot files left behind";

    const Sample &a = s_soak.baseline, &b = s_soak.last;
    std::cout << "[          ] " << s_soak.cycles << " cycles; fds " << a.fds << " -> " << b.fds << ", RSS "
              << a.rssKiB << " -> " << b.rssKiB << " KiB, children " << a.children << " -> " << b.children << "\n";
    EXPECT_EQ(b.fds, a.fds);
    EXPECT_EQ(b.children, 1) << "only the running service";
    EXPECT_EQ(b.zombies, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back on purpose; its leak check covers that build. Under
    // qemu-user the emulator shares the process: its resident memory includes the emulator's heap
    // and translated code, which grow as new code runs (about 800 KiB), so it says nothing there
    // about the watchdog's own; the native builds compare it.
    if (getenv("WATCHDOG_TEST_EMULATED"))
        std::cout << "[          ] resident memory not compared under emulation\n";
    else
        EXPECT_LT(b.rssKiB - a.rssKiB, 512) << "resident memory grew";
#endif
}

} // namespace
