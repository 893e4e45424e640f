// Listing the service's instances from a /proc tree: a fake one for the shapes the kernel can
// show, and the real one for what it does show.
#include "UtilProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

TEST(ProcessStat, NameIsBetweenTheFirstAndTheLastParenthesis)
{
    const struct {
        const char *stat;
        bool parsed;
        const char *name;
        char state;
    } cases[] = {
        {"4242 (korvelW618Servi) S 1 4242", true, "korvelW618Servi", 'S'},
        {"4242 (a) b) (c) T 1", true, "a) b) (c", 'T'},
        {"4242 () R 1", true, "", 'R'},
        {"4242 (x y) Z", true, "x y", 'Z'},
        {"4242 (korvelW618Servi)", false, "", 0},
        {"4242 (korvelW618Servi) ", false, "", 0},
        {"4242 (korvelW618Servi)S 1", false, "", 0},
        {"4242 korvelW618Servi S 1", false, "", 0},
        {"4242 )korvelW618Servi( S 1", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stat);
        QByteArray name;
        char state = 0;
        ASSERT_EQ(ParseProcessStat(c.stat, &name, &state), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(name.toStdString(), c.name);
            EXPECT_EQ(state, c.state);
        }
    }
}

// The users come from the status file's "Uid:" line alone, wherever it stands; a file without
// one, or with a number missing, tells no users.
TEST(ProcessStatus, UsersAreTheUidLinesFirstTwoNumbers)
{
    const struct {
        const char *status;
        bool read;
        uid_t real, effective;
    } cases[] = {
        {"Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n", true, 1000, 0},
        {"Uid:\t7 8 9 9", true, 7, 8},
        {"Name:\tUid: 1 1\nUid:\t2\t3\t3\t3", true, 2, 3},
        {"Name:\tx\nGid:\t5\t5\t5\t5\n", false, 0, 0},
        {"Name:\tx\nUid:\t1000\n", false, 0, 0},
        {"Name:\tx\nUid:\t1000\tx\t0\t0\n", false, 0, 0},
        {"", false, 0, 0},
    };
    const fs::path dir = fs::path(FakeProcDir()) / "status-case";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        fs::create_directories(dir);
        WriteFile(dir / "status", c.status);
        ProcessUsers users;
        ASSERT_EQ(ReadProcessUsers(QByteArray::fromStdString(dir.string()), &users), c.read);
        if (c.read) {
            EXPECT_EQ(users.real, c.real);
            EXPECT_EQ(users.effective, c.effective);
        }
    }
    fs::remove_all(dir);
}

TEST(ProcessList, CountsLiveProcessesOfThatNameOnly)
{
    CleanRoot();
    const fs::path proc = FakeProcDir();
    const auto process = [&proc](const std::string &pid, const std::string &stat, const std::string &wchan) {
        fs::create_directories(proc / pid);
        WriteFile(proc / pid / "stat", stat);
        if (!wchan.empty())
            WriteFile(proc / pid / "wchan", wchan);
    };
    process("100", "100 (korvelW618Servi) S 1 100", "hrtimer_nanosleep");
    process("101", "101 (korvelW618Servi) Z 1 101", "");
    process("102", "102 (korvelW618Servi) X 1 102", "");
    process("103", "103 (korvelW618Serv) S 1 103", "");
    process("104", "104 (KORVELW618SERVI) S 1 104", "");
    process("105", "105 (korvelW618Servi) x) S 1 105", "");
    process("106", "", "");
    process("107", "107 (korvelW618Servi) D 1 107", "a;rm -rf /\n");
    process("self", "1 (korvelW618Servi) S 1 1", "");
    fs::create_directories(proc / "108"); // ended between listing and reading
    QByteArray description, pids;
    EXPECT_EQ(ListLiveInstances(proc.c_str(), "korvelW618Servi", &description, &pids), 2);
    // Directory order is the file system's: either order is right.
    const std::string text = description.toStdString();
    EXPECT_TRUE(text == "pid 100 sleeping (S) in hrtimer_nanosleep, pid 107 uninterruptible (D) in a"
        || text == "pid 107 uninterruptible (D) in a, pid 100 sleeping (S) in hrtimer_nanosleep")
        << text;
    EXPECT_TRUE(pids == "100 107" || pids == "107 100") << pids.constData();

    EXPECT_EQ(ListLiveInstances((proc / "missing").c_str(), "korvelW618Servi", &description, &pids), 0);
    EXPECT_TRUE(description.isEmpty());
    EXPECT_TRUE(pids.isEmpty());
}

TEST(ProcessList, ManyInstancesAreCountedNotAllNamed)
{
    CleanRoot();
    const fs::path proc = FakeProcDir();
    for (int pid = 200; pid < 230; ++pid) {
        fs::create_directories(proc / std::to_string(pid));
        WriteFile(proc / std::to_string(pid) / "stat", std::to_string(pid) + " (korvelW618Servi) S 1");
    }
    QByteArray description, pids;
    EXPECT_EQ(ListLiveInstances(proc.c_str(), "korvelW618Servi", &description, &pids), 30);
    EXPECT_EQ(description.count("pid "), 8);
    EXPECT_EQ(pids.count(' '), 29) << "every PID, named or not";
    EXPECT_TRUE(description.endsWith(" and 22 more")) << description.constData();
}

// The real /proc: a child of this test program, of the same name, that stopped itself is listed as
// stopped, and once killed, as a zombie not yet reaped, it is no longer listed.
TEST(ProcessList, RealProcessTableShowsStoppedAndLeavesOutZombies)
{
    const QByteArray ownName = ReadFile("/proc/self/comm").c_str();
    const QByteArray name = ownName.trimmed();
    ASSERT_FALSE(name.isEmpty());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));

    QByteArray description, pids;
    const QByteArray stopped = "pid " + QByteArray::number(child) + " stopped (T)";
    EXPECT_GE(ListLiveInstances("/proc", name, &description, &pids), 1);
    EXPECT_TRUE(description.contains(stopped + ",") || description.endsWith(stopped)
        || description.contains(stopped + " in "))
        << description.constData();

    kill(child, SIGKILL);
    // A zombie until reaped: wait for the kernel to make it one, without reaping it.
    siginfo_t info {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    ListLiveInstances("/proc", name, &description, &pids);
    EXPECT_FALSE(description.contains("pid " + QByteArray::number(child) + " ")) << description.constData();
    waitpid(child, nullptr, 0);
}

// The whole name, as killall finds it in the command line: past a script's interpreter or an
// emulator; never another program whose name begins with the 15 characters the table shows.
TEST(ProcessList, WholeNameIsTheServicesOnlyForTheService)
{
    using namespace std::string_literals;
    const std::string root = kPackageRoot, service = kServicePath;
    const struct {
        const char *name;
        std::string cmdline;
        const char *exe; // where the link points; nullptr: none
        bool named;
    } cases[] = {
        {"the service", service + '\0', nullptr, true},
        {"a script run by its interpreter", "/bin/sh\0"s + service + '\0', nullptr, true},
        {"under an emulator", "/usr/libexec/qemu-binfmt/aarch64-binfmt-P\0"s + service + '\0' + service + '\0', nullptr, true},
        {"another program whose name begins so", root + "bin/korvelW618ServiceUpdater\0"s + service + '\0', nullptr, false},
        {"no command line, its executable", "", "/opt/x/korvelW618Service", true},
        {"no command line, its executable replaced", "", "/opt/x/korvelW618Service (deleted)", true},
        {"no command line, another executable", "", "/opt/x/korvelW618ServiceUpdater", false},
        {"nothing to tell", "", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        const fs::path dir = fs::path(FakeProcDir()) / "300";
        fs::create_directories(dir);
        WriteFile(dir / "cmdline", c.cmdline);
        if (c.exe != nullptr)
            fs::create_symlink(c.exe, dir / "exe");
        EXPECT_EQ(IsNamedService(QByteArray::fromStdString(dir.string())), c.named);
    }
}

// Signalled by PID, a process is reached only while it is the service: a PID its instance left and
// another program took (here a child of this test under another name) is not signalled.
TEST(ProcessList, OnlyTheServiceIsSignalledByPid)
{
    for (const bool service : {true, false}) {
        SCOPED_TRACE(service ? "the service" : "another program");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (service)
                execl("/bin/sleep", kServicePath, "60", static_cast<char *>(nullptr));
            pause();
            _exit(0);
        }
        // Once the child runs what it runs: its first argument names it.
        for (int i = 0; i < 200 && service && !IsNamedService("/proc/" + QByteArray::number(child)); ++i)
            usleep(10000);
        EXPECT_EQ(g_pfnKill(child, SIGTERM) == 0, service);
        int status = 0;
        if (service) {
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        } else {
            EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "another program was ended";
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
}

} // namespace
