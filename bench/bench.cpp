// What the watchdog costs, next to what it has to do anyway, measured side by side in one run:
// the in-process parts with Google Benchmark, the running watchdog through /proc. Prints figures and
// targets; it passes or fails nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "Capture.h"
#include "HangReport.h"
#include "main.h"
#include "Spawn.h"
#include "TestSupport.h"
#include "UtilLog.h"


namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The per-cycle figures are averages over at least this many cycles; the wait for them allows 3
// seconds a cycle, so 180 seconds in all.
constexpr int kMeasuredCycles = 60;
// Cut to the length of a process name as the kernel keeps it, because ps -A and /proc/PID/comm
// show that short form: a longer name would match neither grep's pattern nor the comparison in
// isStandIn.
const std::string kProcessName = std::string(kServiceName).substr(0, kProcessNameLength);
// Formatted beforehand, so that the yardstick pays for the file calls and not for building the
// text.
const std::string kLogLine =
    "[2026-01-31 08:05:09.042] (bench/bench.cpp@42 BM_WriteStringLog) run service, index = 3600\n";

void BM_WriteStringLog(benchmark::State &state)
{
    // Logging is on for this benchmark alone; switching it off again keeps log writes out of the
    // timings that follow.
    SetLogEnable(true);
    for (auto _ : state)
        WriteStringLog(__FILE__, __LINE__, __func__, "run service, index = %d", 3600);
    SetLogEnable(false);
}

void BM_OpenAppendCloseInC(benchmark::State &state)
{
    const std::string path = std::string(kLogDir) + "/plain.log";
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
        // Handing the result to DoNotOptimize counts as a use of it, so the compiler can't treat
        // the call's value as dead.
        benchmark::DoNotOptimize(write(fd, kLogLine.data(), kLogLine.size()));
        close(fd);
    }
}

void BM_CheckIsRunning(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(CheckIsRunning());
}

void BM_BarePipeline(benchmark::State &state)
{
    // The redirection needs kScratchDir to exist, which main sees to before the benchmarks run;
    // main also removes the file "bare" afterwards.
    const std::string command = "ps -A | grep " + kProcessName + " > " + kScratchDir + "bare";
    for (auto _ : state)
        benchmark::DoNotOptimize(system(command.c_str()));
}

// GetAdjustedRealTime answers in the unit set at registration. Collector::micros and main's
// divisions by 1e3 rely on microseconds, so a benchmark registered in another unit would be
// printed wrongly scaled.
BENCHMARK(BM_WriteStringLog)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAppendCloseInC)->Unit(benchmark::kMicrosecond);
// Both wait for a pipeline: their own CPU time says little, so they run for two seconds of wall time.
BENCHMARK(BM_CheckIsRunning)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_BarePipeline)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseRealTime();

// Keeps the wall time of each benchmark, in microseconds, besides printing it as usual.
class Collector : public benchmark::ConsoleReporter {
public:
    Collector() : ConsoleReporter(OO_Tabular) {}
    // Keyed by the bare function name, which main spells out again as a string: renaming a
    // benchmark means changing both, since operator[] quietly gives 0 for an unknown key.
    std::map<std::string, double> micros;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // MinTime and UseRealTime append parts to the name after a slash, so
        // "BM_CheckIsRunning/.../real_time" is cut to "BM_CheckIsRunning". A name without a slash
        // is kept whole, as find then gives npos. Of several runs with one name, the last is kept.
        for (const Run &run : runs)
            micros[run.benchmark_name().substr(0, run.benchmark_name().find('/'))] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// From "VmRSS:    5120 kB" the text after the sixth character is parsed: stol skips the blanks and
// stops at the unit, giving 5120. The result is -1 if no line starts so, as for a zombie, which
// has no memory left to report.
long VmRssKiB(pid_t pid)
{
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Both figures are totals since the process began, so a cost is the difference of two samples.
struct CpuSample {
    double ownSeconds = 0;      // on-CPU time of all the process's threads, in nanoseconds precision
    double childrenSeconds = 0; // user + system time of its ended, reaped children
};

CpuSample SampleCpu(pid_t pid)
{
    CpuSample s;
    const fs::path proc = "/proc/" + std::to_string(pid);
    // The first number in a thread's schedstat is its time on a CPU in nanoseconds. The sum is
    // over the threads alive at the sample, much finer than the clock ticks of stat, which a few
    // cheap cycles might not even move.
    for (const auto &task : fs::directory_iterator(proc / "task")) {
        long long ns = 0;
        std::istringstream(ReadFile(task.path() / "schedstat")) >> ns;
        s.ownSeconds += ns / 1e9;
    }
    const std::string stat = ReadFile(proc / "stat");
    // The process name in parentheses may itself hold blanks or a ")", so splitting starts two
    // characters after the last ")". The first piece is then the state, field 3, and field n is at
    // index n - 3: cutime, 16, at 13 and cstime, 17, at 14.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    // After the state field: utime is field 14 of stat, so index 11 here; cutime and cstime follow stime.
    const double tick = sysconf(_SC_CLK_TCK);
    // The kernel adds a child's time here when the child is waited for, so a shell still running
    // isn't counted yet. At 100 ticks a second, 250 and 50 ticks make 3 seconds.
    s.childrenSeconds = (std::stod(f.at(13)) + std::stod(f.at(14))) / tick;
    return s;
}

// Calls condition about every 10 ms until it holds, and at least once even with no time left.
// Conditions may have side effects: the measurement drains a socket in one.
template <typename Condition> bool WaitFor(std::chrono::seconds timeout, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            ;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Running {
    // In seconds; main multiplies by 1e3 to print milliseconds.
    double ownPerCycle = 0, childrenPerCycle = 0;
    int cycles = 0;
    int keepAlives = 0; // received during the measured cycles
    long rssKiB = 0, minimalRssKiB = 0;
    // Stays false if the spawn or the wait for a healthy start fails; main then prints no table
    // and exits with 1.
    bool ok = false;
};

// Counts the presence checks of the running watchdog by the snapshot files it has the shell create.
class CycleCounter {
public:
    // The watch sees files created from now on and needs the directory to exist, so a counter is
    // made after the wait for kScratchDir. Non-blocking reads let Poll return once the queue is
    // empty.
    CycleCounter() : m_fd(inotify_init1(IN_NONBLOCK)) { inotify_add_watch(m_fd, kScratchDir, IN_CREATE); }
    ~CycleCounter() { close(m_fd); }
    // Returns the total since construction, not the number since the last call, so callers
    // subtract an earlier total.
    int Poll()
    {
        // The bytes are read in place as inotify_event, hence the alignment.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) > 0;)
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if (event->len && strncmp(event->name, kSnapshotPrefix, strlen(kSnapshotPrefix)) == 0)
                    ++m_count;
                // Events vary in length: a fixed header, then len bytes of padded name. Stepping
                // by the header alone would land inside the name.
                p += sizeof(inotify_event) + event->len;
            }
        return m_count;
    }

private:
    int m_fd;
    int m_count = 0;
};

// Starts the watchdog, lets it settle, takes the difference of two CPU samples over the counted
// cycles, then clears up and reads the memory of the bare Qt process for comparison. The socket is
// bound before the spawn, so the first datagram already has a receiver.
Running MeasureRunningWatchdog()
{
    Running r;
    CleanRoot();
    const std::string output = std::string(kPackageRoot) + "watchdog.out";
    // As under systemd: a keep-alive datagram in every cycle, to a socket of the benchmark's own.
    const std::string notifyPath = std::string(kPackageRoot) + "notify.sock";
    const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and the last byte is left alone, so the path stays terminated.
    strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
    // bind refuses a path that already exists, such as a socket file left by an earlier run.
    unlink(notifyPath.c_str());
    if (bind(notify, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        perror(notifyPath.c_str());
    // Empties the queue and counts the datagrams that are exactly "WATCHDOG=1"; others are taken
    // off uncounted. An empty datagram gives 0 and doesn't end the loop; an empty queue gives -1
    // and does.
    const auto drain = [notify] {
        int count = 0;
        char buffer[512];
        for (ssize_t n; (n = recv(notify, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            count += std::string(buffer, static_cast<size_t>(n)) == "WATCHDOG=1";
        return count;
    };
    const pid_t watchdog = SpawnLogged({WATCHDOG_BENCH_EXECUTABLE}, output,
        {"NOTIFY_SOCKET=" + notifyPath, "WATCHDOG_USEC=30000000"});
    if (watchdog < 0)
        return r;
    const bool healthy = WaitFor(15s, [] { return StandInStarts().size() == 1 && fs::is_directory(kScratchDir); });
    if (healthy) {
        CycleCounter counter;
        WaitFor(15s, [&] { return counter.Poll() >= 3; }); // past the restart's pauses
        // The warm-up's cycles are left out by subtraction and its keep-alives by the drain, so
        // cycles, keep-alives and CPU time cover the same stretch. With first at 3, measuring ends
        // at 63 or later.
        const int first = counter.Poll();
        drain();
        const CpuSample before = SampleCpu(watchdog);
        // Read as they come, as systemd does: the socket queues only a few datagrams.
        WaitFor(std::chrono::seconds(kMeasuredCycles * 3), [&] {
            r.keepAlives += drain();
            return counter.Poll() >= first + kMeasuredCycles;
        });
        const CpuSample after = SampleCpu(watchdog);
        // Divides by the cycles really counted: the last poll may find more than asked for, and a
        // timeout leaves fewer.
        r.cycles = counter.Poll() - first;
        r.ownPerCycle = (after.ownSeconds - before.ownSeconds) / r.cycles;
        r.childrenPerCycle = (after.childrenSeconds - before.childrenSeconds) / r.cycles;
        r.rssKiB = VmRssKiB(watchdog);
        r.keepAlives += drain();
        // Still a single start means that the service wasn't restarted meanwhile; the cost of a
        // restart would otherwise be spread over the cycles as if they were healthy.
        r.ok = StandInStarts().size() == 1;
    }
    // SIGKILL gives the watchdog no chance to stop its service, so the instance left behind is
    // killed below.
    kill(watchdog, SIGKILL);
    waitpid(watchdog, nullptr, 0);
    close(notify);
    unlink(notifyPath.c_str());
    // A recorded process ID may belong to another process by now, so the name is checked before
    // killing. The comm file ends in a newline, hence the one added.
    const auto isStandIn = [](pid_t pid) {
        return ReadFile("/proc/" + std::to_string(pid) + "/comm") == kProcessName + "\n";
    };
    for (pid_t pid : StandInStarts())
        if (isStandIn(pid))
            kill(pid, SIGKILL);
    // Waits for them to be gone, since MeasureCapture later looks for its own instance under the
    // same name.
    WaitFor(5s, [&] {
        const std::vector<int> pids = StandInStarts();
        return std::none_of(pids.begin(), pids.end(), isStandIn);
    });

    const std::string readyFile = std::string(kPackageRoot) + "minimal.out";
    const pid_t minimal = SpawnLogged({WATCHDOG_MINIMAL_QT}, readyFile);
    if (minimal > 0) {
        // The process prints "ready" after building its application object, so the memory read
        // next includes Qt's share.
        WaitFor(10s, [&] { return ReadFile(readyFile) == "ready\n"; });
        r.minimalRssKiB = VmRssKiB(minimal);
        kill(minimal, SIGKILL);
        waitpid(minimal, nullptr, 0);
    }
    return r;
}

// The capture of a hung instance, the only wait a heartbeat timeout adds before the killall: the
// stand-in hung on a thread of its own (two threads to read), captured again and again, with
// eu-stack on the search path and without it. Milliseconds per capture, report written.
struct CaptureCost {
    // -1 stands for not measured, when the instance didn't start or didn't hang in time.
    double withTool = -1, withoutTool = -1;
};

CaptureCost MeasureCapture()
{
    constexpr int kCaptures = 20;
    CaptureCost cost;
    CleanRoot();
    const pid_t service = SpawnLogged({kServicePath}, std::string(kPackageRoot) + "standin.out");
    if (service < 0)
        return cost;
    const fs::path tasks = "/proc/" + std::to_string(service) + "/task";
    WaitFor(5s, [] { return StandInStarts().size() == 1; });
    WriteFile(std::string(kPackageRoot) + "standin/" + std::to_string(service), "hang-in-thread");
    // Two entries under task mean that the hanging thread has joined the main one. With the error
    // code, a vanished directory gives an end iterator and a distance of 0 instead of an
    // exception.
    const bool hung = WaitFor(5s, [&] {
        std::error_code ignored;
        return std::distance(fs::directory_iterator(tasks, ignored), fs::directory_iterator()) == 2;
    });
    const auto measure = [] {
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kCaptures; ++i) {
            ForgetHangReports();
            CaptureHang("/proc", QByteArray::fromStdString(kProcessName), kHeartbeatLimitSeconds);
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count() / kCaptures;
    };
    if (hung) {
        cost.withTool = measure();
        const char *const path = getenv("PATH");
        // Copied, because setenv may invalidate the pointer that getenv returned.
        const std::string saved = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", "/nonexistent", 1);
        cost.withoutTool = measure();
        // Must be put back before main looks for eu-stack with "command -v", or the table would
        // say that it isn't installed.
        setenv("PATH", saved.c_str(), 1);
    }
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    return cost;
}

std::string Machine()
{
    std::string model = "unknown CPU";
    std::istringstream in(ReadFile("/proc/cpuinfo"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the blank after it. The first processor's entry speaks for the
            // machine; where cpuinfo has no such line, "unknown CPU" remains.
            model = line.substr(line.find(':') + 2);
            break;
        }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // Instances of the service outlive the shells that start them; this process reaps them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // grep -q exits with 0 on a match. This comes before anything is started, as the clean-up
    // would otherwise hit a service that isn't the benchmark's.
    if (system(("ps -A | grep -q " + kProcessName).c_str()) == 0) {
        fprintf(stderr, "a %s is running already; the benchmark stops the service by name\n", kServiceName);
        return 1;
    }

    CleanRoot();
    fs::create_directories(kScratchDir);
    Collector collector;
    // Takes the library's own options out of argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&collector);
    fs::remove(std::string(kScratchDir) + "bare");

    printf("\nmeasuring the running watchdog over %d healthy cycles...\n", kMeasuredCycles);
    const Running r = MeasureRunningWatchdog();
    if (!r.ok) {
        fprintf(stderr, "the watchdog did not run healthy cycles; see %swatchdog.out\n", kPackageRoot);
        return 1;
    }
    printf("\nmeasuring the capture of a hung instance...\n");
    const CaptureCost capture = MeasureCapture();
    const bool stackTool = system("command -v eu-stack >/dev/null") == 0;

    auto &us = collector.micros;
    const double logLine = us["BM_WriteStringLog"], plainLine = us["BM_OpenAppendCloseInC"];
    const double check = us["BM_CheckIsRunning"], pipeline = us["BM_BarePipeline"];
    printf("\n%s\n", Machine().c_str());
    printf("%-34s %14s %14s %10s %9s\n", "figure", "watchdog", "yardstick", "ratio", "target");
    // For example, 0.5 ms of its own against 20 ms in the shell prints as 2.5%.
    printf("%-34s %11.3f ms %11.3f ms %9.1f%% %9s\n", "CPU per healthy cycle (own/shell)",
        r.ownPerCycle * 1e3, r.childrenPerCycle * 1e3, 100 * r.ownPerCycle / r.childrenPerCycle, "<= 5%");
    printf("%-34s %14.2f %14s %10s %9s\n", "keep-alives per cycle (counted)", double(r.keepAlives) / r.cycles,
        "1", "", "1");
    printf("%-34s %10ld KiB %10ld KiB %9.2fx %9s\n", "resident memory (vs bare Qt app)", r.rssKiB,
        r.minimalRssKiB, double(r.rssKiB) / r.minimalRssKiB, "<= 1.15x");
    printf("%-34s %11.2f us %11.2f us %9.2fx %9s\n", "log line (vs open/write/close)", logLine, plainLine,
        logLine / plainLine, "<= 2x");
    // Here the difference matters, not the ratio: checks of 25,000 and 24,000 us print as 25.000
    // ms, 24.000 ms and +1.000ms.
    printf("%-34s %11.3f ms %11.3f ms %+8.3fms %9s\n", "presence check (vs bare pipeline)", check / 1e3,
        pipeline / 1e3, (check - pipeline) / 1e3, "-");
    printf("%-34s %11.3f ms %11.3f ms %+8.3fms %9s\n",
        stackTool ? "hang capture (eu-stack/kernel only)" : "hang capture (NO eu-stack installed)", capture.withTool,
        capture.withoutTool, capture.withTool - capture.withoutTool, "< 5 s");
    return 0;
}
