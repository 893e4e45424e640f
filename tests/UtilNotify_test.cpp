// The notifier against sockets of the test's own: what the supervisor receives, what the service's
// environment keeps, and what reaches the journal's stream.
#include "UtilNotify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NotifyReceiver.h"
#include "TestSupport.h"
#include "UtilLog.h"
#include "main.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string SocketPath()
{
    static const SocketDir dir;
    return dir.path + "/notify.sock";
}

class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"})
            unsetenv(name);
        fs::create_directories(kPackageRoot);
    }
    // Leaves the notifier as it is outside systemd, for the tests that follow.
    void TearDown() override
    {
        for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"})
            unsetenv(name);
        NotifyTakeEnvironment();
    }
    static void Supervised(const std::string &socketName, const std::string &pid)
    {
        setenv("NOTIFY_SOCKET", socketName.c_str(), 1);
        setenv("WATCHDOG_USEC", "30000000", 1);
        if (!pid.empty())
            setenv("WATCHDOG_PID", pid.c_str(), 1);
        NotifyTakeEnvironment();
    }
};

TEST_F(NotifyTest, SupervisorReceivesReadyKeepAliveAndStatus)
{
    const std::string ours = std::to_string(getpid());
    const struct {
        const char *name;
        std::string socket;
        std::string pid; // WATCHDOG_PID, "" for none
        bool keepAlive;
    } cases[] = {
        {"path", SocketPath(), ours, true},
        {"abstract name", "@korvelW618-notify-test-" + ours, ours, true},
        {"no WATCHDOG_PID", SocketPath(), "", true},
        {"keep-alive asked of another process", SocketPath(), std::to_string(getpid() + 1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Receiver receiver(c.socket);
        ASSERT_TRUE(receiver.Bound()) << strerror(errno);
        Supervised(c.socket, c.pid);
        NotifyReady();
        NotifyKeepAlive();
        NotifyStatus("Restarted x (service not found)");
        std::vector<std::string> expected = {"READY=1", "WATCHDOG=1", "STATUS=Restarted x (service not found)"};
        if (!c.keepAlive)
            expected.erase(expected.begin() + 1);
        EXPECT_EQ(receiver.Received(), expected);
    }
}

TEST_F(NotifyTest, NothingIsSentOutsideASupervisor)
{
    Receiver receiver(SocketPath());
    setenv("WATCHDOG_USEC", "30000000", 1);
    for (const char *socket : {static_cast<const char *>(nullptr), "", "relative/notify.sock", "vsock:2:1234", "@"}) {
        SCOPED_TRACE(socket ? socket : "(unset)");
        if (socket)
            setenv("NOTIFY_SOCKET", socket, 1);
        NotifyTakeEnvironment();
        NotifyReady();
        NotifyKeepAlive();
        NotifyStatus("x");
    }
    EXPECT_TRUE(receiver.Received().empty());
}

// The service is started through the shell: what the watchdog's environment held must be gone
// before the first command, and only the three variables that speak for the watchdog.
TEST_F(NotifyTest, ServiceInheritsNoNotificationVariables)
{
    Supervised(SocketPath(), std::to_string(getpid()));
    setenv("JOURNAL_STREAM", "1:2", 1);
    for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
        EXPECT_EQ(getenv(name), nullptr) << name;

    const std::string seen = std::string(kPackageRoot) + "environment";
    ASSERT_EQ(system(("env > " + seen).c_str()), 0);
    const std::string environment = ReadFile(seen);
    for (const char *name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="})
        EXPECT_EQ(environment.find(name), std::string::npos) << name;
    EXPECT_NE(environment.find("JOURNAL_STREAM=1:2"), std::string::npos);
    fs::remove(seen);
}

// A supervisor that is gone, never there, or not reading: each call returns at once, and the
// next one still reaches a supervisor that is back.
TEST_F(NotifyTest, UndeliverableNotificationsNeverBlock)
{
    const std::string path = SocketPath();
    fs::remove(path);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0); // a socket of the wrong kind refuses
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, (path + ".stream").c_str(), sizeof address.sun_path - 1);
    unlink(address.sun_path);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    const struct {
        const char *name;
        std::string socket;
    } cases[] = {
        {"missing socket", path},
        {"socket that refuses datagrams", path + ".stream"},
        {"supervisor that never reads", path},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Receiver> silent;
        if (std::string(c.name) == "supervisor that never reads")
            silent = std::make_unique<Receiver>(path);
        Supervised(c.socket, "");
        // Far more than a receive queue holds: a blocking send would stop here for good.
        auto sending = std::make_shared<std::promise<void>>();
        std::future<void> done = sending->get_future();
        std::thread([sending] {
            for (int i = 0; i < 5000; ++i) {
                NotifyKeepAlive();
                NotifyStatus(std::string(1000, 's').c_str());
            }
            sending->set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "a notification blocked";
    }
    close(listener);
    unlink(address.sun_path);

    Receiver back(path);
    Supervised(path, "");
    NotifyReady();
    EXPECT_EQ(back.Received(), std::vector<std::string>{"READY=1"});
}

// Standard error redirected to a file stands in for the journal's stream; JOURNAL_STREAM names it.
class JournalTest : public NotifyTest {
protected:
    void SetUp() override
    {
        NotifyTest::SetUp();
        CleanRoot();
        fs::create_directories(kPackageRoot);
        // No journal socket: every line goes to the stream, as when the journal cannot be reached.
        g_pszJournalSocket = "/nonexistent/socket";
        m_savedError = dup(STDERR_FILENO);
        const int file = open(Path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    void TearDown() override
    {
        dup2(m_savedError, STDERR_FILENO);
        close(m_savedError);
        g_pszJournalSocket = "/run/systemd/journal/socket";
        fs::remove(Path());
        SetLogEnable(false);
        NotifyTest::TearDown();
    }
    static std::string Path() { return std::string(kPackageRoot) + "journal"; }
    static std::string StreamOfStandardError()
    {
        struct stat status;
        fstat(STDERR_FILENO, &status);
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }

private:
    int m_savedError = -1;
};

TEST_F(JournalTest, LogLinesGoToTheJournalWithTheirPriority)
{
    setenv("JOURNAL_STREAM", StreamOfStandardError().c_str(), 1);
    NotifyTakeEnvironment();
    SetLogEnable(true);
    WriteStringLogAt(LOG_WARNING, "src/main.cpp", 7, "CheckIsRunning", "service not found!");
    WriteStringLogAt(LOG_NOTICE, "src/main.cpp", 8, "StartTask", "run service, index = %d", 3600);
    WriteStringLog("src/x.cpp", 9, "F", "%s", "plain");

    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(ReadFile(Path()), "<4>" + lines[0] + "\n<5>" + lines[1] + "\n<6>" + lines[2] + "\n");
}

// A log that is off writes nowhere, the journal included, whether it was never on or switched off.
TEST_F(JournalTest, LogThatIsOffSendsNothingToTheJournal)
{
    setenv("JOURNAL_STREAM", StreamOfStandardError().c_str(), 1);
    NotifyTakeEnvironment();
    for (const bool wasOn : {false, true}) {
        SCOPED_TRACE(wasOn ? "switched off" : "never switched on");
        CleanRoot();
        if (wasOn) {
            SetLogEnable(true);
            CleanRoot();
        }
        SetLogEnable(false);
        WriteStringLog("f", 1, "g", "plain");
        WriteStringLogAt(LOG_WARNING, "f", 2, "g", "service not found!");
        EXPECT_EQ(ReadFile(Path()), "");
        EXPECT_FALSE(fs::exists(kLogDir));
    }
}

TEST_F(JournalTest, NothingGoesToAStandardErrorThatIsNotTheJournal)
{
    for (const char *stream : {static_cast<const char *>(nullptr), "1:2", "garbage", ""}) {
        SCOPED_TRACE(stream ? stream : "(unset)");
        if (stream)
            setenv("JOURNAL_STREAM", stream, 1);
        NotifyTakeEnvironment();
        SetLogEnable(true);
        WriteStringLogAt(LOG_WARNING, "f", 1, "g", "service not found!");
        EXPECT_EQ(ReadFile(Path()), "");
        EXPECT_FALSE(LogLines().empty()) << "the file log is written as ever";
    }
}

// The loop speaks once per cycle, healthy or restarting, and tells why it restarted.
TEST_F(NotifyTest, LoopSendsOneKeepAlivePerCycleAndAStatusPerRestart)
{
    CleanRoot();
    SetLogEnable(true);
    Receiver receiver(SocketPath());
    Supervised(SocketPath(), std::to_string(getpid()));
    FakeWorld world;
    world.snapshot = [&world](int n) { return world.startsSeen == 0 || n > 3 ? std::string() : kListedLine; };
    world.stopAtStart = 2;
    try {
        StartTask();
    } catch (const StopLoop &) {
    }
    SetLogEnable(false);

    const std::vector<std::string> messages = receiver.Received();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "READY=1");
    EXPECT_EQ(messages[1].rfind("STATUS=Supervising korvelW618Service since ", 0), 0u) << messages[1];
    std::string shape;
    for (size_t i = 2; i < messages.size(); ++i)
        shape += messages[i] == "WATCHDOG=1" ? 'W' : messages[i].rfind("STATUS=Restarted ", 0) == 0 ? 'R' : '?';
    // Presence checks: 1 failed; after the first start 3 healthy and a 4th failed.
    EXPECT_EQ(world.trace, "PKSNSPSPSPSPKSN");
    EXPECT_EQ(shape, "WRWWWWR");
    EXPECT_NE(messages.back().find("(service not found); 2 restart(s) since "), std::string::npos) << messages.back();
}

} // namespace

namespace {

// The hourly restart is routine: a notice, where a restart for a failed check is a warning.
TEST_F(JournalTest, HourlyRestartIsANotice)
{
    setenv("JOURNAL_STREAM", StreamOfStandardError().c_str(), 1);
    NotifyTakeEnvironment();
    SetLogEnable(true);
    FakeWorld world;
    world.snapshot = [&world](int) { return world.startsSeen == 0 ? std::string() : kListedLine; };
    world.stopAtStart = 2;
    try {
        StartTask();
    } catch (const StopLoop &) {
    }

    std::vector<std::string> restarts;
    std::istringstream journal(ReadFile(Path()));
    for (std::string line; std::getline(journal, line);)
        if (line.find(") run service, index = ") != std::string::npos)
            restarts.push_back(line.substr(0, 3) + line.substr(line.find(") ") + 2));
    // The first count goes on from the tests before; the second is the hourly restart's.
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_EQ(restarts[0].substr(0, 24), "<4>run service, index = ");
    EXPECT_EQ(restarts[1], "<5>run service, index = 3600");
}

// A service that keeps failing says so in the status, until it has recovered.
TEST_F(NotifyTest, StatusSaysFailingUntilRecovered)
{
    CleanRoot();
    SetLogEnable(true);
    Receiver receiver(SocketPath());
    Supervised(SocketPath(), std::to_string(getpid()));
    FakeWorld world;
    world.fakeClock = true;
    // Not found in the first five cycles that check, then healthy.
    world.snapshot = [&world](int) { return world.startsSeen < 5 ? std::string() : kListedLine; };
    world.stopAtSleep = kRestartLoopMinutes * 60 + 20;
    std::vector<std::string> statuses;
    world.onPause = [&] {
        for (const std::string &message : receiver.Received())
            if (message.rfind("STATUS=", 0) == 0)
                statuses.push_back(message.substr(7));
    };
    try {
        StartTask();
    } catch (const StopLoop &) {
    }
    SetLogEnable(false);
    world.onPause();
    const std::vector<std::string> starts = {"Supervising korvelW618Service since ", "Restarted korvelW618Service at ",
        "Restarted korvelW618Service at ", "Restarted korvelW618Service at ", "Restarted korvelW618Service at ",
        "failing: 5 restarts in the last 10 min, last reason service not found at ",
        "Recovered at "};
    ASSERT_EQ(statuses.size(), starts.size());
    for (size_t i = 0; i < starts.size(); ++i)
        EXPECT_EQ(statuses[i].substr(0, starts[i].size()), starts[i]) << statuses[i];
    EXPECT_NE(statuses.back().find(", no restart for a failed check in 10 min; 5 restart(s) since "), std::string::npos)
        << statuses.back();
}

// Waiting for an instance deaf to SIGTERM: a keep-alive for each pause of the wait, the kill in the
// journal at warning and in the status, one that survives even SIGKILL at error.
TEST_F(JournalTest, LoopKeepsAliveWhileWaitingAndReportsTheKill)
{
    Receiver receiver(SocketPath());
    setenv("JOURNAL_STREAM", StreamOfStandardError().c_str(), 1);
    Supervised(SocketPath(), std::to_string(getpid()));
    SetLogEnable(true);
    FakeWorld world;
    world.snapshot = [](int) { return std::string(); };
    world.lingering = {{4242, 'D', -1, 'D', "nfs_wait_bit"}};
    world.stopAtStart = 1;
    std::vector<std::string> messages;
    // The socket queues only a few datagrams, and the notifier drops what does not fit.
    world.onPause = [&] {
        for (std::string &message : receiver.Received())
            messages.push_back(std::move(message));
    };
    try {
        StartTask();
    } catch (const StopLoop &) {
    }
    world.onPause();

    std::string shape;
    for (size_t i = 2; i < messages.size(); ++i)
        shape += messages[i] == "WATCHDOG=1" ? 'W' : messages[i].rfind("STATUS=Restarted ", 0) == 0 ? 'R' : '?';
    // The cycle's keep-alive, the status, one for each pause of the wait and one for the pause
    // after SIGKILL, then the status naming the kill.
    EXPECT_EQ(shape, "WR" + std::string(kStopTimeoutSeconds, 'W') + "R");
    EXPECT_NE(messages.back().find(
                  "(service not found; did not end on SIGTERM, killed after " + std::to_string(kStopTimeoutSeconds) + " s); 1 restart(s) since "),
        std::string::npos)
        << messages.back();

    std::vector<std::string> priorities;
    std::istringstream journal(ReadFile(Path()));
    for (std::string line; std::getline(journal, line);)
        priorities.push_back(line.substr(0, 3) + line.substr(line.find(") ") + 2, 20));
    EXPECT_EQ(priorities, (std::vector<std::string> {"<4>service not found!", "<4>run service, index =",
                              "<4>service did not end ", "<3>service survived SIG"}));
}

} // namespace
