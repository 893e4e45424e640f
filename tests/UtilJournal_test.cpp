// The journal's native protocol: the encoder's bytes, and the decisions of the loop as the entries
// a datagram socket of the test's own receives in the journal's place.
#include "UtilJournal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Build.h"
#include "Deaths.h"
#include "JournalDecoder.h"
#include "main.h"
#include "TestSupport.h"
#include "UtilLog.h"
#include "UtilNotify.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Two kinds of test share this code. The encoder test compares the bytes of an entry with bytes
// written out by hand, then decodes them and expects the same fields in the same order. The
// JournalEntries tests put a JournalReceiver in the journal's place, write log lines directly or
// run the real loop in a FakeWorld, and compare the received entries with the log files and with
// standard error. The receiver must be in place before logging is enabled, and its socket must be
// drained while the loop runs, as it queues only a few entries.
TEST(JournalEncoder, FieldsAreLinesAndValuesWithLineEndsAreCounted)
{
    // A value without a line end is written as NAME=value. One with a line end has its name alone
    // on a line, then its length as eight bytes, lowest first, then the value and a closing line
    // end. So 300 letters and a line end count 301, which is 0x12d, written 2d 01 and six zero
    // bytes. A zero byte alone does not call for the counted form.
    const struct {
        const char *name;
        JournalFields fields;
        // A std::string, with the s suffix on the literals that hold zero bytes: converted from a
        // plain literal, the expected bytes would end at the first zero.
        std::string bytes;
    } cases[] = {
        {"plain", {{"MESSAGE", "service not found!"}, {"PRIORITY", "4"}}, "MESSAGE=service not found!\nPRIORITY=4\n"},
        {"empty value", {{"WATCHDOG_SERVICE_PIDS", ""}}, "WATCHDOG_SERVICE_PIDS=\n"},
        {"line end", {{"MESSAGE", "a\nb"}}, "MESSAGE\n\x03\0\0\0\0\0\0\0a\nb\n"s},
        {"line end only", {{"MESSAGE", "\n"}}, "MESSAGE\n\x01\0\0\0\0\0\0\0\n\n"s},
        {"zero byte", {{"MESSAGE", QByteArray("a\0b", 3)}}, "MESSAGE=a\0b\n"s},
        {"long with a line end", {{"M", QByteArray(300, 'x') + "\n"}}, "M\n\x2d\x01\0\0\0\0\0\0"s + std::string(300, 'x') + "\n\n"},
        {"none", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray entry = EncodeJournalEntry(c.fields);
        EXPECT_EQ(entry.toStdString(), c.bytes);
        // Reading the entry back shows that the length is the right one for a reader too: a wrong
        // count would cut the value or swallow the field after it.
        DecodedFields decoded;
        ASSERT_TRUE(DecodeJournalEntry(entry.toStdString(), &decoded));
        // Fatal, because the loop below indexes both lists by the decoded one's size.
        ASSERT_EQ(decoded.size(), c.fields.size());
        for (size_t i = 0; i < decoded.size(); ++i) {
            EXPECT_EQ(decoded[i].first, c.fields[i].first);
            EXPECT_EQ(decoded[i].second, c.fields[i].second.toStdString());
        }
    }
}

// The journal in place (JournalReceiver): every log line should arrive as an entry, and nothing
// on standard error.
class JournalEntries : public ::testing::Test {
protected:
    void SetUp() override
    {
        CleanRoot();
        // An array and not a pointer to a literal, since mkdtemp writes the name it chose over the
        // six X's.
        char dir[] = "/tmp/korvelW618-journal-XXXXXX";
        // A failure here leaves m_dir empty and m_journal null. The test body is then skipped, but
        // TearDown still runs and has to cope with both.
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_journal = std::make_unique<JournalReceiver>();
        m_socket = m_journal->Socket();
        // Last, so that the first line logged already finds the receiver's socket and the
        // redirected standard error.
        SetLogEnable(true);
    }
    void TearDown() override
    {
        // Logging ends before the receiver goes, so no line is written while its socket and
        // standard error are being put away.
        SetLogEnable(false);
        m_journal.reset();
        // With an error code remove_all reports a failure instead of throwing, so a directory that
        // cannot be removed does not fail the test.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Every entry received so far, each as a map of its fields (the last of a name wins).
    std::vector<std::map<std::string, std::string>> Entries() { return m_journal->Entries(); }
    std::string StandardError() const { return m_journal->StandardError(); }

    // The loop until it starts the service that many times, entries drained at each pause (the socket queues
    // only a few).
    void RunLoop(FakeWorld &world, int starts = 1)
    {
        // The capture copies the hook a case has already arranged before the assignment replaces
        // it, and the new hook runs that one first. The OOM case depends on this: its own hook
        // raises the kill count at each pause.
        world.onPause = [this, arranged = world.onPause] {
            if (arranged)
                arranged();
            // Called for its draining alone: the receiver keeps what it read, and the returned
            // copy is dropped.
            Entries();
        };
        world.stopAtStart = starts;
        // Only StopLoop, the planned way out, is caught. LoopRanAway passes through and fails the
        // test with its message. The restart's line is logged before the start command that ends
        // the loop, so its entry is there to be read afterwards.
        try {
            StartTask();
        } catch (const StopLoop &) {
        }
    }

    std::string m_dir;
    std::unique_ptr<JournalReceiver> m_journal;
    int m_socket = -1;
};

TEST_F(JournalEntries, EachLineIsAnEntryWithItsCallSite)
{
    WriteStringLogAt(LOG_WARNING, "src/main.cpp", 7, "CheckIsRunning", "service not found!");
    const std::vector<std::string> lines = LogLines();
    const auto entries = Entries();
    // Both sizes are fatal checks, as the comparison below reads the first element of each.
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(lines.size(), 1u);
    // The whole map is compared, so an extra field fails as well as a wrong one; a plain line has
    // no MESSAGE_ID, for example. MESSAGE is the log file's line in full, with its time stamp and
    // call site. Priority 4 is LOG_WARNING and facility 3 is the daemon facility.
    EXPECT_EQ(entries[0], (std::map<std::string, std::string> {{"MESSAGE", lines[0]}, {"PRIORITY", "4"},
                              {"SYSLOG_FACILITY", "3"}, {"SYSLOG_IDENTIFIER", kWatchdogName},
                              {"CODE_FILE", "src/main.cpp"}, {"CODE_LINE", "7"}, {"CODE_FUNC", "CheckIsRunning"}}));
    EXPECT_EQ(StandardError(), "");
}

TEST_F(JournalEntries, WithoutTheSocketTheLineGoesToStandardError)
{
    // No socket exists at this path, so sending fails and the line has to take the other way out,
    // while the receiver's standard error stays redirected.
    g_pszJournalSocket = "/nonexistent/socket";
    WriteStringLogAt(LOG_WARNING, "src/main.cpp", 7, "CheckIsRunning", "service not found!");
    EXPECT_TRUE(Entries().empty());
    // The prefix <4> is how a line on standard error tells systemd its priority, which a socket
    // entry has in its PRIORITY field. The rest is the log file's line unchanged.
    EXPECT_EQ(StandardError(), "<4>" + LogLines().at(0) + "\n");
}

// A journal that stops reading: once its socket's queue is full, each line goes to standard error
// at once, and the loop is never held up until systemd replaces the watchdog. The lines are written
// by a child, so that one stalled is seen and ended.
TEST_F(JournalEntries, AJournalThatStopsReadingHoldsNothingUp)
{
    const int small = 1;
    ASSERT_EQ(setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0); // the kernel's least
    // The child inherits the log settings and the redirected standard error, so what it writes can
    // be read here once it has ended.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Far more entries than the queue holds, and neither process drains the socket meanwhile,
        // so most of these calls meet a full queue.
        for (int i = 0; i < 1000; ++i)
            WriteStringLogAt(LOG_WARNING, "src/main.cpp", 7, "CheckIsRunning", "service not found!");
        // Leaves without running destructors or the rest of the test run, which would otherwise
        // clean up the parent's directories and report results a second time.
        _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t ended = 0;
    int status = 0;
    // With WNOHANG waitpid answers 0 while the child still runs. The loop therefore ends on the
    // child's PID, on an error (-1) or at the deadline, and only the PID passes the assertion
    // below.
    while ((ended = waitpid(writer, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A stalled writer is killed and reaped before the assertion leaves the test, so that it does
    // not outlive it.
    if (ended == 0) {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    ASSERT_EQ(ended, writer) << "a line waited for a journal that does not read";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The log file gets every line whichever way its entry went: the fallback concerns the journal
    // only.
    EXPECT_EQ(LogLines().size(), 1000u);
    // One line is enough, since how many fit in the queue before the first falls back is up to the
    // kernel.
    EXPECT_NE(StandardError().find("<4>"), std::string::npos) << "no line fell back to standard error";
}

// A death names the build of the instance that died, though the service's file was upgraded
// meanwhile and the next instance runs another; and that one's death names its own.
TEST_F(JournalEntries, EachDeathNamesTheBuildThatDied)
{
    // The service's file is a copy of /bin/false while the first instance runs /bin/true. A build
    // read from the file at the time of death would therefore be the wrong one for 4242.
    const std::string service = m_dir + "/korvelW618Service";
    fs::copy_file("/bin/false", service);
    g_pszServiceExecutable = service.c_str();
    g_pszPackageQuery = "/bin/false"; // no package owns it
    FakeWorld world;
    world.instancePid = 4242;
    // 4243 is the PID the fake /proc tree lists after the first start command, so the two
    // instances run different builds.
    world.instanceExe = [](int pid) { return std::string(pid == 4242 ? "/bin/true" : "/bin/false"); };
    // 3 << 8 is the wait status of an exit with status 3. The first instance is reaped at check 2
    // and restarted, check 3 sees its successor running, and that one is reaped at check 4; the
    // second start then ends the loop.
    world.ending = {{2, 4242, 3 << 8, ""}, {4, 4243, 3 << 8, ""}};
    RunLoop(world, 2);
    // The first pointer refers to the local string's buffer, which is gone once this test returns;
    // both are set back for the tests that follow.
    g_pszServiceExecutable = kServicePath;
    g_pszPackageQuery = "dpkg-query";
    // A death without a build is kept as "(none)", so that it shows up as a mismatch and not as a
    // shorter list.
    std::vector<std::string> builds;
    for (const auto &entry : Entries())
        if (entry.count("WATCHDOG_DEATH") != 0)
            builds.push_back(entry.count("WATCHDOG_SERVICE_BUILD_ID") != 0 ? entry.at("WATCHDOG_SERVICE_BUILD_ID") : "(none)");
    EXPECT_EQ(builds, (std::vector<std::string> {BuildIdOf("/bin/true").toStdString(), BuildIdOf("/bin/false").toStdString()}));
}

// The fields every entry carries, whatever its line; an event's own are the rest.
const std::set<std::string> kLineFields = {"MESSAGE", "PRIORITY", "SYSLOG_FACILITY", "SYSLOG_IDENTIFIER", "CODE_FILE",
    "CODE_LINE", "CODE_FUNC"};

// A value of the capture's own, read from its line ("hang captured in ...: signature S (W), report
// R") rather than known before the loop runs.
const char kCapturedSignature[] = "(the captured signature)";
// Stands for the second group of the line's pattern, the words in parentheses.
const char kCapturedWhere[] = "(the captured words)";
// Stands for the third group, the report's name at the end of the line.
const char kCapturedReport[] = "(the captured report)";

// One decision each, and every field of its event: none missing, none more, none given another's
// value.
TEST_F(JournalEntries, DecisionsCarryTheirEventFields)
{
    // Each case arranges a world, names the start of the one line that is its event and lists that
    // event's fields. PRIORITY is listed although every entry carries it, because its value
    // differs from event to event.
    const struct {
        const char *name;
        std::function<void(FakeWorld &)> arrange;
        const char *message; // the line whose entry is the event
        std::map<std::string, std::string> fields;
        int starts = 1; // the loop is left at this start command
    } cases[] = {
        {"service not found", [](FakeWorld &w) { w.snapshot = [](int) { return std::string(); }; },
            "run service, index = ",
            {{"MESSAGE_ID", kEventServiceNotFound}, {"PRIORITY", "4"}, {"WATCHDOG_REASON", "service not found"},
                {"WATCHDOG_CYCLE", "1"}, {"WATCHDOG_RESTARTS", "1"}}},
        {"service not found: seen running, not this watchdog's child",
            [](FakeWorld &w) { w.snapshot = [](int n) { return n == 1 ? std::string(kListedLine) : std::string(); }; },
            "run service, index = ",
            {{"MESSAGE_ID", kEventServiceNotFound}, {"PRIORITY", "4"}, {"WATCHDOG_REASON", "service not found"},
                {"WATCHDOG_CYCLE", "2"}, {"WATCHDOG_RESTARTS", "1"},
                {"WATCHDOG_DEATH", "unknown: not this watchdog's child (started before it)"}}},
        // Each dies after the first check, still listed as a zombie by the second.
        {"service not found: it exited",
            [](FakeWorld &w) { w.ending = {{2, 4242, 3 << 8, ""}}; }, "run service, index = ",
            {{"MESSAGE_ID", kEventServiceNotFound}, {"PRIORITY", "4"}, {"WATCHDOG_REASON", "service not found"},
                {"WATCHDOG_CYCLE", "2"}, {"WATCHDOG_RESTARTS", "1"}, {"WATCHDOG_DEATH", "exit status 3"},
                {"WATCHDOG_EXIT_PID", "4242"}, {"WATCHDOG_EXIT_STATUS", "3"}}},
        {"service not found: it crashed",
            [](FakeWorld &w) { w.ending = {{2, 4242, SIGSEGV | 0x80, ""}}; }, "run service, index = ",
            {{"MESSAGE_ID", kEventServiceNotFound}, {"PRIORITY", "4"}, {"WATCHDOG_REASON", "service not found"},
                {"WATCHDOG_CYCLE", "2"}, {"WATCHDOG_RESTARTS", "1"}, {"WATCHDOG_DEATH", "SIGSEGV, core dumped"},
                {"WATCHDOG_EXIT_PID", "4242"}, {"WATCHDOG_EXIT_SIGNAL", "SIGSEGV"}, {"WATCHDOG_CORE_DUMPED", "yes"}}},
        {"service not found: the kernel's OOM killer chose it",
            [](FakeWorld &w) {
                // A bare signal number is the wait status of a process killed by that signal
                // without a core dump.
                w.ending = {{2, 4242, SIGKILL, ""}};
                // Built here and not before the loop over the cases, because the root is cleaned
                // before each case is arranged.
                const std::string group = std::string(kPackageRoot) + "cgroup/system.slice/w.service";
                std::filesystem::create_directories(group);
                std::filesystem::create_directories(FakeProcDir() + "/self");
                WriteFile(FakeProcDir() + "/self/cgroup", "0::/system.slice/w.service\n");
                WriteFile(group + "/memory.events", "low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\n");
                BecomeSubreaper(); // where the count is read first
                // The count rises from 1 to 2 at the pause between the first check and the death
                // at the second. That rise is what turns a plain SIGKILL into one by the OOM
                // killer. The path is captured by value, as the hook runs after this function has
                // returned.
                w.onPause = [group] { WriteFile(group + "/memory.events", "low 0\nhigh 0\nmax 9\noom 2\noom_kill 2\n"); };
            },
            "run service, index = ",
            {{"MESSAGE_ID", kEventServiceNotFound}, {"PRIORITY", "4"}, {"WATCHDOG_REASON", "service not found"},
                {"WATCHDOG_CYCLE", "2"}, {"WATCHDOG_RESTARTS", "1"}, {"WATCHDOG_DEATH", "SIGKILL, OOM killer"},
                {"WATCHDOG_EXIT_PID", "4242"}, {"WATCHDOG_EXIT_SIGNAL", "SIGKILL"}, {"WATCHDOG_CORE_DUMPED", "no"},
                {"WATCHDOG_OOM_KILL", "yes"}}},
        {"heartbeat timeout, no live instance to capture",
            [](FakeWorld &w) {
                // Two instances are listed by ps while the fake /proc tree holds none, so there
                // are PIDs to report, in the order of ps's lines, but nothing to capture.
                w.snapshot = [](int) { return std::string("  4242 ? 00:00:01 korvelW618Servi\n 77 ? 0:0:0 korvelW618Servi\n"); };
                w.fakeClock = true;
                // Touched at check 1 only. Each pause is one second, so the heartbeat is 10 s old
                // after ten pauses, at check 11: hence cycle 11 and age 10 below.
                w.touches = [](int n) { return n == 1; };
            },
            "run service, index = ",
            {{"MESSAGE_ID", kEventHeartbeatTimeout}, {"PRIORITY", "4"}, {"WATCHDOG_REASON", "heartbeat timeout"},
                {"WATCHDOG_CYCLE", "11"}, {"WATCHDOG_RESTARTS", "1"}, {"WATCHDOG_HEARTBEAT_AGE_SEC", "10"},
                {"WATCHDOG_SERVICE_PIDS", "4242 77"}}},
        {"heartbeat missing, the hang captured",
            [](FakeWorld &w) {
                // With no heartbeat file at all the timeout comes in the first cycle, and the
                // event has no age field because there is no stamp to measure from.
                w.heartbeat = false;
                w.instancePid = 4242;
            },
            "run service, index = ",
            {{"MESSAGE_ID", kEventHeartbeatTimeout}, {"PRIORITY", "4"}, {"WATCHDOG_REASON", "heartbeat timeout"},
                {"WATCHDOG_CYCLE", "1"}, {"WATCHDOG_RESTARTS", "1"}, {"WATCHDOG_SERVICE_PIDS", "4242"},
                {"WATCHDOG_SERVICE_BUILD_ID", "none"}, // the instance's executable, which this world has not
                {"WATCHDOG_HANG_SIGNATURE", kCapturedSignature}, {"WATCHDOG_HANG_WHERE", kCapturedWhere},
                {"WATCHDOG_HANG_REPORT", kCapturedReport},
                {"WATCHDOG_HANG_THREADS", "korvelW618Servi: S, system call clock_nanosleep, wait channel hrtimer_nanosleep\n"}}},
        // The instance ran from before this watchdog started (it was restarted, the service kept):
        // the restart names the build noted while it ran.
        {"hourly restart",
            [](FakeWorld &w) {
                // The heartbeat goes on by default and the instance stays listed, so nothing
                // restarts the service before cycle 3600.
                w.instancePid = 4242;
                w.instanceExe = [](int) { return std::string("/bin/true"); };
            },
            "run service, index = 3600",
            {{"MESSAGE_ID", kEventHourlyRestart}, {"PRIORITY", "5"}, {"WATCHDOG_REASON", "hourly restart"},
                {"WATCHDOG_CYCLE", "3600"}, {"WATCHDOG_RESTARTS", "1"},
                {"WATCHDOG_SERVICE_BUILD_ID", BuildIdOf("/bin/true").toStdString()}}},
        {"restart loop", [](FakeWorld &w) { w.snapshot = [](int) { return std::string(); }; },
            "service keeps failing: ",
            {{"MESSAGE_ID", kEventRestartLoop}, {"PRIORITY", "3"}, {"WATCHDOG_REASON", "service not found"},
                {"WATCHDOG_RESTARTS", std::to_string(kRestartLoopCount)},
                {"WATCHDOG_RESTARTS_IN_WINDOW", std::to_string(kRestartLoopCount)},
                {"WATCHDOG_WINDOW_MIN", std::to_string(kRestartLoopMinutes)}},
            kRestartLoopCount},
        {"killed after the stop timeout",
            [](FakeWorld &w) {
                // Nothing listed by ps leads straight to a restart, whose killall then finds the
                // two instances below.
                w.snapshot = [](int) { return std::string(); };
                // One stopped and one sleeping, neither ending on SIGTERM however long the loop
                // waits (-1), both gone after SIGKILL (0).
                w.lingering = {{4242, 'T', -1, 0}, {4243, 'S', -1, 0}};
            },
            "service did not end on SIGTERM",
            {{"MESSAGE_ID", kEventKilled}, {"PRIORITY", "4"}, {"WATCHDOG_SERVICE_PIDS", "(4242 and 4243)"},
                {"WATCHDOG_STOP_WAITED_SEC", std::to_string(kStopTimeoutSeconds)}}},
        {"ps cannot run: judged from /proc",
            [](FakeWorld &w) {
                w.snapshot = [](int) { return std::string(); };
                w.instancePid = 4242;
                // Only the first presence check fails; the counter advances on P alone. The
                // service is then found in /proc and left running, and the empty snapshot of the
                // second check brings the restart that ends the loop.
                w.cannotRun = [checks = 0](char command) mutable { return command == 'P' && ++checks == 1; };
            },
            "cannot run ps -A: ",
            {{"MESSAGE_ID", kEventCommandNotRun}, {"PRIORITY", "3"}, {"WATCHDOG_COMMAND", "ps -A"},
                {"WATCHDOG_COMMAND_ERROR", "Resource temporarily unavailable"}, {"WATCHDOG_SERVICE_PIDS", "4242"}}},
        {"killall cannot run: signalled by PID",
            [](FakeWorld &w) {
                w.snapshot = [](int) { return std::string(); };
                // Ends one pause after it is signalled, so no SIGKILL is needed and the case stays
                // with the failed killall.
                w.lingering = {{4242, 'S', 1, 0}};
                w.cannotRun = [](char command) { return command == 'K'; };
            },
            "cannot run killall: ",
            {{"MESSAGE_ID", kEventCommandNotRun}, {"PRIORITY", "3"}, {"WATCHDOG_COMMAND", "killall"},
                {"WATCHDOG_COMMAND_ERROR", "Resource temporarily unavailable"}, {"WATCHDOG_SIGNALLED_PIDS", "4242"}}},
        {"clock step",
            [](FakeWorld &w) {
                w.fakeClock = true;
                w.stepAtPause = 2;
                w.stepMs = -3600000;
                // The last touch is at check 2, just before the pause that steps the clock. The
                // service then counts as hung, and its restart is what ends the loop.
                w.touches = [](int n) { return n < 3; };
            },
            "wall clock stepped back by 3600.000 s",
            {{"MESSAGE_ID", kEventClockStep}, {"PRIORITY", "5"}, {"WATCHDOG_CLOCK_STEP_MSEC", "-3600000"}}},
    };
    // The words in the middle may hold parentheses of their own, so that group is greedy and ends
    // at the last parenthesis before the report.
    const std::regex captured(R"(hang captured in \d+\.\d\d s: signature ([0-9a-f]{16}) \((.*)\), report (\S+))");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        SetLogEnable(true);
        // Together with the cleaned root this starts each case with no lines and no entries, which
        // the count comparison below relies on.
        m_journal->Clear();
        FakeWorld world;
        // Before RunLoop, which wraps whatever pause hook the case has set.
        c.arrange(world);
        RunLoop(world, c.starts);

        const auto entries = Entries();
        ASSERT_EQ(entries.size(), LogLines().size()) << "an entry for each line";
        // Maps each placeholder to the value in the log's own line, and stays empty where no hang
        // was captured.
        std::map<std::string, std::string> capture;
        for (const std::string &message : LogMessages()) {
            std::smatch match;
            if (std::regex_match(message, match, captured))
                capture = {{kCapturedSignature, match[1]}, {kCapturedWhere, match[2]}, {kCapturedReport, match[3]}};
        }
        int events = 0;
        for (const auto &entry : entries) {
            // Cuts the time stamp and call site at the first closing parenthesis and space, so
            // parentheses later in the message stay.
            const std::string message = entry.at("MESSAGE").substr(entry.at("MESSAGE").find(") ") + 2);
            // rfind from position 0 can match only at the start, which makes it a test for a
            // prefix.
            if (message.rfind(c.message, 0) != 0) {
                // Only the restarts and a crash's evidence are events too; the checks' own lines are not.
                EXPECT_EQ(entry.count("MESSAGE_ID"),
                    message.rfind("run service, index = ", 0) == 0 || message.rfind("crash ", 0) == 0 ? 1u : 0u)
                    << message;
                continue;
            }
            ++events;
            for (const auto &field : entry)
                if (kLineFields.count(field.first) == 0) {
                    // Catches fields too many; the loop after it catches those missing or with a
                    // wrong value.
                    EXPECT_EQ(c.fields.count(field.first), 1u) << "an unexpected field " << field.first;
                }
            for (const auto &field : c.fields) {
                const std::string value = entry.count(field.first) ? entry.at(field.first) : "(none)";
                // Where no capture line was logged the placeholder is not found here, and the
                // plain comparison below fails against its text.
                if (capture.count(field.second) != 0) {
                    EXPECT_EQ(value, capture.at(field.second)) << field.first;
                } else if (field.second == "(4242 and 4243)") {
                    EXPECT_TRUE(value == "4242 4243" || value == "4243 4242") << value; // in the directory's order
                } else {
                    EXPECT_EQ(value, field.second) << field.first;
                }
            }
        }
        // None would mean the line never came, so that no field was compared; more than one, that
        // the loop ran past the decision or repeated it.
        EXPECT_EQ(events, 1);
        EXPECT_EQ(c.fields.count("WATCHDOG_HANG_SIGNATURE") == 0, capture.empty()) << "a capture where none was meant";
        // Nothing fell back to standard error, so every entry went through the socket.
        EXPECT_EQ(StandardError(), "");
    }
}

} // namespace
