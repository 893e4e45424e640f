#include "main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include <QDateTime>

#include "LoopTest.h"
#include "TestSupport.h"
#include "UtilCommand.h"
#include "UtilLog.h"

namespace fs = std::filesystem;

namespace {

// Adds nothing to LoopTest; it only gives these tests a suite name of their own.
class SupervisionTest : public LoopTest {};

// The terminating zero needs a byte too, so kCommandBufferSize - 1 characters are the longest text
// that fits and kCommandBufferSize characters already fail. A refused command must leave an empty
// string, not a cut one that a shell could still run.
TEST(FormatCommand, RunsNothingThatDoesNotFitWhole)
{
    // One buffer serves all lengths on purpose: the call that fits exactly fills it, and the next,
    // refused one must empty it again, so leftovers of an earlier command would show.
    char buffer[kCommandBufferSize];
    for (int length : {0, kCommandBufferSize - 1, kCommandBufferSize, kCommandBufferSize + 100}) {
        SCOPED_TRACE(length);
        const std::string argument(length, 'a');
        const bool fits = FormatCommand(buffer, "%s", argument.c_str());
        EXPECT_EQ(fits, length < kCommandBufferSize);
        EXPECT_EQ(std::string(buffer), fits ? argument : "");
    }
}

// What "ps -A | grep" left in the snapshot, and whether that lists the service.
TEST_F(SupervisionTest, PresenceCheckReadsTheFourthFieldOfEachLine)
{
    using namespace std::string_literals;
    // The name compared is korvelW618Servi, the first 15 characters of korvelW618Service, since ps
    // shows no more of a process name. Only blanks separate fields: in "tab before the name" the
    // time and the name are one field, which leaves three. A zero byte ends the line, so what
    // follows it neither spoils a match nor makes one. Texts with a zero byte inside need the s
    // suffix; as plain literals they would be cut there when converted to std::string.
    const struct {
        const char *name;
        std::string snapshot;
        bool running;
    } cases[] = {
        {"listed once", kListedLine, true},
        {"listed twice", kListedLine + "  4243 ?        00:00:00 korvelW618Servi\n"s, true},
        {"other letter case", "4242 ? 00:00:01 KORVELw618servi\n", true},
        {"runs of blanks, no line end", "   4242    ?   00:00:01    korvelW618Servi", true},
        {"further words after the name", "4242 ? 00:00:01 korvelW618Servi --flag x\n", true},
        {"trailing tab", "4242 ? 00:00:01 korvelW618Servi\t\n", true},
        {"carriage return", "4242 ? 00:00:01 korvelW618Servi\r\n", true},
        {"carriage return inside the name", "4242 ? 00:00:01 korvel\rW618Servi\n", false},
        {"bytes after a zero byte", "4242 ? 00:00:01 korvelW618Servi\0junk\n"s, true},
        {"very long line", "4242 ? 00:00:01 korvelW618Servi " + std::string(200000, 'y') + "\n", true},
        {"match after other lines", "1 ? 00:00:00 bash\n\n\xff\xfe\n" + std::string(kListedLine), true},
        {"empty snapshot", "", false},
        {"prefix before the name", "4242 ? 00:00:01 xkorvelW618Servi\n", false},
        {"suffix after the name", "4242 ? 00:00:01 korvelW618Servic\n", false},
        {"fewer than four fields", "4242 ? korvelW618Servi\n", false},
        {"tabs do not separate", "4242\t?\t00:00:01\tkorvelW618Servi\n", false},
        {"tab before the name", "4242 ? 00:00:01\tkorvelW618Servi\n", false},
        {"name after a zero byte", "4242 ? 00:00:01 \0korvelW618Servi\n"s, false},
        {"byte above 127 in the name", "4242 ? 00:00:01 korvelW618Servi\xe9\n", false},
        {"name in the wrong field", "korvelW618Servi ? 00:00:01 other\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        SetLogEnable(true);
        FakeWorld world;
        // The callback is given the number of the presence check, counted from 1 and again from 1
        // after each start; here the answer is the same for all of them.
        world.snapshot = [&c](int) { return c.snapshot; };
        EXPECT_EQ(CheckIsRunning(), c.running);
        // A service that is found leaves no line at all, so the log stays empty in a healthy
        // cycle.
        EXPECT_EQ(LogMessages(), c.running ? std::vector<std::string>{}
                                           : std::vector<std::string>{"service not found!"});
        EXPECT_TRUE(ScratchFileNames().empty()) << "snapshot file left behind";
        ASSERT_EQ(world.commands.size(), 1u);
        // The pattern must match the whole command. The 14 digits are the time down to the second,
        // and grep gets the shortened name, because the full one would never match what ps prints.
        EXPECT_TRUE(std::regex_match(world.commands[0],
            std::regex("ps -A \\| grep korvelW618Servi > " + std::string(kScratchDir) + "wd_pslist\\.\\d{14}")))
            << world.commands[0];
    }
}

// Checks the time in the file name against stamps computed from a fixed offset, not through the
// formatting under test. The clock is read before and after the check, because the second may tick
// over in between; a stamp from either end or between them is accepted.
TEST_F(SupervisionTest, SnapshotNameShowsLocalTime)
{
    // In a POSIX zone string the sign is reversed: XST-5:30 lies 5 hours 30 minutes east of UTC,
    // hence the positive 5 * 3600 + 30 * 60 = 19800 seconds below.
    ScopedTimeZone zone("XST-5:30");
    FakeWorld world;
    const time_t before = RealtimeSeconds();
    EXPECT_TRUE(CheckIsRunning());
    const time_t after = RealtimeSeconds();
    ASSERT_EQ(world.commands.size(), 1u);
    const std::string &command = world.commands[0];
    // The snapshot path is the last thing in the command, so its final 24 characters, 10 for the
    // prefix with its dot and 14 for the digits, are the file name.
    const std::string name = command.substr(command.size() - std::string("wd_pslist.yyyyMMddhhmmss").size());
    const std::vector<std::string> names = ZoneStamps(before, after, 5 * 3600 + 30 * 60, "wd_pslist.%Y%m%d%H%M%S");
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << command;
}

// A snapshot that could not be taken whole tells nothing of the service: where the pipeline
// answered 2 (grep could not write it, on a full file system; dash could not fork it or make its
// redirection, into a plain file in place of the scratch directory), or where no snapshot is there
// as a file whatever it answered (bash answers 1 for a redirection it could not make, as grep does
// for no line), the service is judged from /proc. Where a snapshot was written and the pipeline
// answered grep's 1, or 127 for a grep missing, it is not listed.
TEST_F(SupervisionTest, PresenceCheckWithoutAWholeSnapshot)
{
    const std::string judged = "cannot run ps -A: the snapshot was not written whole (status 2";
    const std::string instance = "; judged from /proc instead: pid 4242 sleeping (S) in hrtimer_nanosleep";
    const struct {
        const char *name;
        bool scratchIsPlainFile;
        int shellStatus; // the shell could not fork: that status, nothing written
        int presenceStatus; // the pipeline ran and wrote, then answered this
        int instancePid;
        std::vector<std::string> lines;
    } cases[] = {
        {"grep selected nothing", false, 0, 1, 4242, {"service not found!"}},
        {"grep missing", false, 0, 127, 4242, {"service not found!"}},
        {"grep could not write", false, 0, 2, 4242, {judged + ")" + instance}},
        {"grep could not write, no instance", false, 0, 2, 0,
            {judged + "); judged from /proc instead: no instance", "service not found!"}},
        {"the shell could not fork", false, 2, 0, 4242, {judged + ")" + instance}},
        {"a plain file in place of the scratch directory", true, 2, 0, 4242,
            {judged + ", " + kScratchDir + " is no directory)" + instance}},
        {"a plain file there, the shell answering 1 as bash does", true, 0, 1, 4242,
            {"cannot run ps -A: the snapshot was not written (none after status 1, " + std::string(kScratchDir)
                + " is no directory)" + instance}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        SetLogEnable(true);
        if (c.scratchIsPlainFile)
            WriteFile(fs::path(kScratchDir).parent_path(), "not a directory");
        FakeWorld world;
        world.instancePid = c.instancePid;
        world.snapshot = [](int) { return std::string(); };
        world.cannotRun = [&c](char) { return c.shellStatus != 0; };
        world.shellStatus = c.shellStatus;
        world.presenceStatus = c.presenceStatus;
        Presence seen;
        EXPECT_EQ(CheckIsRunning(&seen), c.lines.back() != "service not found!");
        EXPECT_EQ(seen.fromProc, c.lines.front() != "service not found!");
        EXPECT_EQ(LogMessages(), c.lines);
        EXPECT_EQ(fs::is_directory(kScratchDir), !c.scratchIsPlainFile);
        EXPECT_TRUE(ScratchFileNames().empty());
    }
    // A shell that ran and wrote nothing at all: no snapshot, judged from /proc.
    CleanRoot();
    SetLogEnable(true);
    {
        FakeWorld world;
        g_pfnSystem = [](const char *) { return 0; };
        EXPECT_FALSE(CheckIsRunning());
        EXPECT_EQ(LogMessages(),
            std::vector<std::string>({"cannot run ps -A: the snapshot was not written (none after status 0); judged from "
                                      "/proc instead: no instance",
                "service not found!"}));
    }
    // A directory where the snapshot goes: judged from /proc.
    CleanRoot();
    SetLogEnable(true);
    FakeWorld world;
    world.instancePid = 4242;
    fs::create_directories(FakeProcDir() + "/4242");
    WriteFile(FakeProcDir() + "/4242/stat", "4242 (korvelW618Servi) S 1 4242 4242 0 -1\n");
    g_pfnSystem = [](const char *command) {
        const std::string text = command;
        fs::create_directories(text.substr(text.find(" > ") + 3));
        return 0;
    };
    Presence seen;
    EXPECT_TRUE(CheckIsRunning(&seen));
    EXPECT_TRUE(seen.fromProc);
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("cannot run ps -A: the snapshot was not written (no regular file after status 0); judged "
                                "from /proc instead: pid 4242",
                  0),
        0u)
        << messages[0];
}

// An instance reaped is not running only in the snapshot taken just before: where that check was
// judged from /proc, and a later snapshot lists a live successor under the PID (after the PIDs
// wrapped), the successor is running.
TEST_F(SupervisionTest, AnInstanceReapedLongAgoDropsNoSuccessorUnderItsPid)
{
    CleanRoot();
    SetLogEnable(true);
    FakeWorld world;
    world.instancePid = 4242;
    world.ending = {{1, 4242, SIGKILL, ""}};
    bool cannotRun = true;
    world.shellStatus = 2;
    world.cannotRun = [&cannotRun](char) { return cannotRun; };
    Presence seen;
    (void)CheckIsRunning(&seen); // the death reaped after a snapshot that was not written
    EXPECT_TRUE(seen.fromProc);
    cannotRun = false;
    for (int check = 0; check < 2; ++check) {
        SCOPED_TRACE(check);
        EXPECT_TRUE(CheckIsRunning(&seen));
        EXPECT_FALSE(seen.fromProc);
        EXPECT_EQ(seen.pids, "4242");
    }
}

namespace {

// The command run by shell as system() runs it by /bin/sh: its status as waitpid gives it.
int RunInShell(const char *shell, const char *command)
{
    const pid_t child = fork();
    if (child == 0) {
        const int quiet = open("/dev/null", O_WRONLY); // its complaint about the redirection
        if (quiet >= 0)
            (void)dup2(quiet, STDERR_FILENO);
        execl(shell, shell, "-c", command, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = -1;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 ? status : -1;
}

} // namespace

// The presence check with the real pipeline, whichever shell /bin/sh is: where its redirection
// cannot be made (a plain file in place of the scratch directory), dash answers 2 and bash 1, and
// either way the running service is judged from /proc, never restarted for want of a file.
TEST_F(SupervisionTest, PresenceCheckThroughDashAndBash)
{
    static const char *shell = nullptr;
    for (const char *each : {"/bin/dash", "/bin/bash"}) {
        SCOPED_TRACE(each);
        ASSERT_EQ(access(each, X_OK), 0) << "no " << each << " here";
        CleanRoot();
        SetLogEnable(true);
        WriteFile(fs::path(kScratchDir).parent_path(), "not a directory");
        FakeWorld world;
        fs::create_directories(FakeProcDir() + "/4242");
        WriteFile(FakeProcDir() + "/4242/stat", "4242 (korvelW618Servi) S 1 4242 4242 0 -1\n");
        shell = each;
        g_pfnSystem = [](const char *command) { return RunInShell(shell, command); };
        Presence seen;
        EXPECT_TRUE(CheckIsRunning(&seen));
        EXPECT_TRUE(seen.fromProc);
        const std::vector<std::string> messages = LogMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind("cannot run ps -A: the snapshot was not written", 0), 0u) << messages[0];
        EXPECT_NE(messages[0].find("judged from /proc instead: pid 4242"), std::string::npos) << messages[0];
    }
}

// Modification times relative to the current whole second, in milliseconds.
TEST_F(SupervisionTest, HeartbeatAgeCountsWholeSeconds)
{
    // The age is the difference of whole seconds, and 10 is already too old. Example: an offset of
    // -9100 ms puts the file into the second that began 10 seconds before the current one, so the
    // age is 10 and the file stale, although only 9.1 to 9.6 seconds have passed. A time in the
    // future gives a negative age and counts as fresh.
    const struct {
        const char *name;
        long long offsetMs; // from the start of the current second; nothing for a missing file
        bool exists;
        bool fresh;
    } cases[] = {
        {"9 seconds", -9000, true, true},
        {"10 seconds", -10000, true, false},
        {"9.1 to 9.6 seconds, 10 whole", -10000 + 900, true, false},
        {"long ago", -86400000, true, false},
        {"in the future", 100000, true, true},
        {"missing", 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The file is stamped relative to the second the check runs in: a case whose second ticked
        // over before the check was done (a loaded machine) proves nothing, and is tried again.
        bool fresh = false;
        // Declared outside the attempts, as fresh is, so that the results of the attempt that
        // counted are still there after the loop.
        std::vector<std::string> messages;
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 10) << "the second ticked over during the check every time";
            CleanRoot();
            SetLogEnable(true);
            fs::create_directories(fs::path(kHeartbeatPath).parent_path());
            // Start early in a second, so that the check below still runs in the same second.
            const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + 2000;
            // Waits for the first half of a second, which leaves the check at least about 500 ms.
            // The deadline ends the wait after two seconds at the latest if the process is never
            // scheduled at a good moment; the test after the check then decides.
            while (QDateTime::currentMSecsSinceEpoch() % 1000 >= 500 && QDateTime::currentMSecsSinceEpoch() < deadline)
                ;
            const qint64 second = QDateTime::currentMSecsSinceEpoch() / 1000 * 1000;
            if (c.exists) {
                WriteFile(kHeartbeatPath, "");
                SetModificationTime(kHeartbeatPath, second + c.offsetMs);
            }
            fresh = CheckServiceHeartbeat();
            messages = LogMessages();
            // The result counts only if the second used for the stamp is still running. Otherwise
            // the age may have grown by one, and a file of 9 seconds would rightly be judged
            // stale.
            if (QDateTime::currentMSecsSinceEpoch() < second + 1000)
                break;
        }
        EXPECT_EQ(fresh, c.fresh);
        EXPECT_EQ(messages, c.fresh ? std::vector<std::string>{} : std::vector<std::string>{"heartbeat timeout!"});
        EXPECT_EQ(fs::exists(kHeartbeatPath), c.exists) << "the check must never create the file";
    }
}

// Only the modification time counts: reading a stale file refreshes its access time, and that
// must not make it fresh.
TEST_F(SupervisionTest, HeartbeatIsJudgedByItsModificationTimeAlone)
{
    // The two rows are opposites: the first would pass as fresh if the access time counted, the
    // second would be stale. The gaps of 60 and 3600 seconds are far from the limit of 10, so a
    // ticking second does not matter here.
    const struct {
        const char *name;
        long long modifiedAgo, accessedAgo; // seconds
        bool fresh;
    } cases[] = {{"stale, read just now", 60, 0, false}, {"fresh, not read for long", 0, 3600, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        SetLogEnable(true);
        fs::create_directories(fs::path(kHeartbeatPath).parent_path());
        WriteFile(kHeartbeatPath, "");
        const long long now = QDateTime::currentMSecsSinceEpoch();
        // utimensat() takes the access time first and the modification time second; swapped, both
        // cases would test the reverse.
        const timespec times[2] = {InstantOf(now - c.accessedAgo * 1000), InstantOf(now - c.modifiedAgo * 1000)};
        ASSERT_EQ(utimensat(AT_FDCWD, kHeartbeatPath, times, 0), 0);
        EXPECT_EQ(CheckServiceHeartbeat(), c.fresh);
    }
}

// Times past January 2038 need a 64-bit time_t, on 32-bit ARM too: there a 32-bit stat() fails
// with EOVERFLOW and the service would count as hung until the next restart.
TEST_F(SupervisionTest, HeartbeatTimesPast2038AreRead)
{
    static_assert(sizeof(time_t) >= 8, "time_t must have 64 bits");
    fs::create_directories(fs::path(kHeartbeatPath).parent_path());
    WriteFile(kHeartbeatPath, "");
    // In seconds this is 2224929600, above 2147483647, the largest value a signed 32-bit time can
    // hold.
    SetModificationTime(kHeartbeatPath, 2224929600000); // 2040-07-03, in the future: fresh
    struct stat status;
    ASSERT_EQ(stat(kHeartbeatPath, &status), 0);
    // Makes sure first that the file system kept the late time. If it had stored a smaller one,
    // the check below would be judging another time than the one meant.
    ASSERT_EQ(static_cast<long long>(status.st_mtim.tv_sec), 2224929600LL);
    EXPECT_TRUE(CheckServiceHeartbeat());
    EXPECT_TRUE(LogMessages().empty());
}

// With the heartbeat off, a check of it would log a timeout. That no such line appears shows that
// an absent service goes straight to the restart.
TEST_F(SupervisionTest, AbsentServiceIsKilledAndStartedWithoutHeartbeatCheck)
{
    FakeWorld world;
    world.snapshot = [](int) { return std::string(); };
    world.heartbeat = false;
    world.stopAtStart = 2;
    RunLoop();

    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "service not found!");
    EXPECT_TRUE(std::regex_match(messages[1], std::regex("run service, index = [1-9][0-9]*")));
    EXPECT_EQ(messages[2], "service not found!");
    EXPECT_EQ(messages[3], "run service, index = 1");
    // P is the presence check, K the killall, S a pause and N the start; X is the killall -KILL. A
    // small letter is the same command when it could not be run, and T and L are SIGTERM and
    // SIGKILL sent by PID. So this reads: check, kill, pause, start, the pause between cycles, and
    // the same again up to the second start.
    EXPECT_EQ(world.trace, "PKSNSPKSN");
    // The kill and the start use the full service name, unlike the presence check, which has to
    // search for the shortened one.
    EXPECT_EQ(world.commands.at(1), "killall korvelW618Service");
    EXPECT_EQ(world.commands.at(2), "nohup " + std::string(kPackageRoot) + "bin/korvelW618Service &> /dev/null &");
}

// How an instance ended, said in the log when the watchdog reaps it, before the check's own line
// and the restart's, which stay as they are; its zombie, still listed by ps, is not running. What
// the restart procedure itself ended (a hung instance) is no death; the same words said once a
// minute at most.
TEST_F(SupervisionTest, EachDeathIsSaidOnceReapedAndTheRestartsOwnKillsAreNot)
{
    // Static, so that the lambdas in the table can use it without capturing it.
    static const auto Listed = [](int pid) { return "  " + std::to_string(pid) + " ?        00:00:01 korvelW618Servi\n"; };
    // Each entry of ending gives the presence check at which the process is found dead, its pid,
    // its wait status and its name where that is not the service's. In a wait status the exit code
    // sits in the upper byte, so 3 << 8 is an exit with 3; a bare signal number is a death by that
    // signal, and 0x80 added to it means a core was dumped.
    const struct {
        const char *name;
        std::function<void(FakeWorld &)> arrange;
        std::vector<std::string> messages;
    } cases[] = {
        {"an exit, its zombie listed", [](FakeWorld &w) { w.ending = {{2, 4242, 3 << 8, ""}}; },
            {"service ended: pid 4242 exited with status 3", "service not found!", "run service, index = 2"}},
        {"a crash", [](FakeWorld &w) { w.ending = {{2, 4242, SIGSEGV | 0x80, ""}}; },
            {"service ended: pid 4242 killed by SIGSEGV, core dumped", "service not found!", "run service, index = 2"}},
        {"killed from outside, gone from the next snapshot",
            [](FakeWorld &w) {
                w.ending = {{2, 4242, SIGKILL, ""}};
                // Listed in the first check and gone in the second. The death must be said even
                // though ps no longer shows a zombie.
                w.snapshot = [](int n) { return n == 1 ? std::string(kListedLine) : std::string(); };
            },
            {"service ended: pid 4242 killed by SIGKILL", "service not found!", "run service, index = 2"}},
        {"the start command's nohup could not run it",
            [](FakeWorld &w) {
                w.snapshot = [](int) { return std::string(); };
                w.ending = {{1, 99, 127 << 8, "nohup"}};
            },
            {"service not started: the start command's nohup (pid 99) exited with status 127", "service not found!",
                "run service, index = 1"}},
        {"hung, ended by the restart procedure",
            [](FakeWorld &w) {
                w.heartbeat = false;
                w.instancePid = 4242;
                // Evaluated at each check, so the listing shows the pid the world has at that
                // moment and not the one set here.
                w.snapshot = [&w](int) { return Listed(w.instancePid); };
                w.stopAtStart = 2;
            },
            {"heartbeat timeout!", "hang captured", "run service, index = 1", "heartbeat timeout!", "hang captured",
                "run service, index = 1"}},
        {"the same death again within a minute",
            [](FakeWorld &w) {
                // The checks here are counted over the whole run: the fourth is the second one
                // after the restart, hence index = 2 both times. The second death has another pid
                // and its line is still left out, so a new pid alone does not make it a new
                // message.
                w.ending = {{2, 4242, 3 << 8, ""}, {4, 4243, 3 << 8, ""}};
                w.snapshot = [&w](int) { return Listed(4242 + w.startsSeen); };
                w.stopAtStart = 2;
            },
            {"service ended: pid 4242 exited with status 3", "service not found!", "run service, index = 2",
                "service not found!", "run service, index = 2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        SetLogEnable(true);
        FakeWorld world;
        world.stopAtStart = 1;
        // Comes after the default for stopAtStart, so that a case can raise it to 2.
        c.arrange(world);
        RunLoop();
        std::vector<std::string> messages = LogMessages();
        // The rest of such a line differs from run to run, so only its beginning is compared.
        for (std::string &message : messages)
            if (message.rfind("hang captured", 0) == 0)
                message = "hang captured";
        EXPECT_EQ(messages, c.messages);
    }
}

// What the restart procedure does with instances that a "killall" leaves behind: waits for them
// about once a second, up to the stop timeout counted from the request, then kills them. Where
// killall cannot run (no process can be forked), the watchdog sends the signals itself, by PID.
TEST_F(SupervisionTest, OldInstanceIsWaitedForThenKilledBeforeItsSuccessorStarts)
{
    // One pause per second of the timeout. Cases where killall cannot run use substr(2) to drop
    // the leading PK and put PkT in its place.
    const std::string waitedOut = "PK" + Repeat("S", kStopTimeoutSeconds);
    const std::string killed = "service did not end on SIGTERM, killed after " + std::to_string(kStopTimeoutSeconds)
        + " s: ";
    const std::string noKillall = "cannot run killall: Resource temporarily unavailable; sent SIGTERM itself to pid 4242";
    const struct {
        const char *name;
        // Each entry holds the pid, the state letter, the number of pauses after which it ends by
        // itself (-1 for never), the state SIGKILL leaves it in (0 for gone) and the kernel
        // function it waits in. So {4242, 'T', -1, 'Z', ...} ignores SIGTERM and is a zombie once
        // killed, which counts as ended, while 'D' there means it survived. A function of "0" or
        // none is left out of the log line.
        std::vector<Lingering> lingering;
        std::string trace;
        std::vector<std::string> after; // log lines after "run service"
        // Rows that stop after the log lines keep these defaults: killall runs.
        bool killallRuns = true;
        int shellStatus = 0; // where killall cannot run: 0, the shell could not be started
    } cases[] = {
        {"ends at once", {}, "PKSN", {}},
        {"ends within the first pause", {{4242, 'S', 1, 0}}, "PKSN", {}},
        {"a zombie is gone", {{4242, 'Z', -1, 0}}, "PKSN", {}},
        {"ends after 3 pauses", {{4242, 'S', 3, 0}}, "PKSSSN", {}},
        {"ends in the last pause", {{4242, 'S', kStopTimeoutSeconds, 0}}, waitedOut + "N", {}},
        {"deaf to SIGTERM", {{4242, 'S', -1, 0, "do_sys_poll"}}, waitedOut + "XSN",
            {killed + "pid 4242 sleeping (S) in do_sys_poll"}},
        {"ends a pause too late", {{4242, 'R', kStopTimeoutSeconds + 1, 0, "0"}}, waitedOut + "XSN",
            {killed + "pid 4242 running (R)"}},
        {"stopped, a zombie once killed", {{4242, 'T', -1, 'Z', "do_signal_stop"}}, waitedOut + "XSN",
            {killed + "pid 4242 stopped (T) in do_signal_stop"}},
        {"one of two ends", {{4242, 'S', 2, 0}, {4243, 'T', -1, 0}}, waitedOut + "XSN",
            {killed + "pid 4243 stopped (T)"}},
        {"stuck in the kernel", {{4242, 'D', -1, 'D', "nfs_wait_bit\n"}}, waitedOut + "XSN",
            {killed + "pid 4242 uninterruptible (D) in nfs_wait_bit",
                "service survived SIGKILL: pid 4242 uninterruptible (D) in nfs_wait_bit"}},
        {"no killall, ends on SIGTERM", {{4242, 'S', 1, 0}}, "PkTSN", {noKillall}, false},
        {"no killall, the shell could not fork", {{4242, 'S', 1, 0}}, "PkTSN",
            {"cannot run killall: the shell could not run it (status 2); sent SIGTERM itself to pid 4242"}, false, 2},
        {"no killall, deaf to SIGTERM", {{4242, 'S', -1, 0}}, "PkT" + waitedOut.substr(2) + "xLSN",
            {noKillall, killed + "pid 4242 sleeping (S)",
                "cannot run killall -KILL: Resource temporarily unavailable; sent SIGKILL itself to pid 4242"},
            false},
        {"no killall, stuck in the kernel", {{4242, 'D', -1, 'D'}}, "PkT" + waitedOut.substr(2) + "xLSN",
            {noKillall, killed + "pid 4242 uninterruptible (D)",
                "cannot run killall -KILL: Resource temporarily unavailable; sent SIGKILL itself to pid 4242",
                "service survived SIGKILL: pid 4242 uninterruptible (D)"},
            false},
        {"no killall, nothing to signal", {}, "PkSN",
            {"cannot run killall: Resource temporarily unavailable; no instance of the watchdog's user to send SIGTERM to"},
            false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        SetLogEnable(true);
        FakeWorld world;
        // The service is never listed, so the first check leads to the restart whatever still
        // lingers; the lingering instances come from /proc, not from ps.
        world.snapshot = [](int) { return std::string(); };
        world.lingering = c.lingering;
        // Only the two kills fail. The check and the start still run, so their letters stay
        // capital in the trace.
        world.cannotRun = [&c](char command) { return !c.killallRuns && (command == 'K' || command == 'X'); };
        world.shellStatus = c.shellStatus;
        world.stopAtStart = 1;
        RunLoop();

        EXPECT_EQ(world.trace, c.trace);
        std::vector<std::string> expected = {"service not found!", "run service, index = 1"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(LogMessages(), expected);
        const std::string forceKill = "killall -KILL korvelW618Service";
        // A command that could not be run is recorded in commands as well, so the small x counts
        // like the capital one. Nothing may be killed by force unless the wait ran out, and then
        // only once.
        EXPECT_EQ(std::count(world.commands.begin(), world.commands.end(), forceKill),
            world.trace.find_first_of("Xx") != std::string::npos ? 1 : 0);
    }
}

// The file is exactly 10 seconds old and nothing renews it, so it is still stale in the first
// cycle after the restart. A start gives no period of grace: the next check restarts again at
// once, with index = 1.
TEST_F(SupervisionTest, StaleHeartbeatAfterRestartRestartsAgain)
{
    FakeWorld world;
    world.heartbeat = false;
    world.stopAtStart = 2;
    fs::create_directories(fs::path(kHeartbeatPath).parent_path());
    WriteFile(kHeartbeatPath, "");
    SetModificationTime(kHeartbeatPath, (QDateTime::currentMSecsSinceEpoch() / 1000 - 10) * 1000);
    RunLoop();

    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0], "heartbeat timeout!");
    EXPECT_EQ(messages[1], kNoCapture);
    EXPECT_EQ(messages[3], "heartbeat timeout!");
    EXPECT_EQ(messages[5], "run service, index = 1");
    EXPECT_EQ(world.trace, "PKSNSPKSN");
}

TEST_F(SupervisionTest, ForcedRestartComesInCycle3600WithoutChecks)
{
    FakeWorld world;
    // Absent only until the first start. That start sets the cycle count to a known beginning;
    // from then on the service is healthy and only the count can cause a restart.
    world.snapshot = [&world](int) { return world.startsSeen == 0 ? std::string() : kListedLine; };
    world.stopAtStart = 2;
    RunLoop();

    const size_t firstStart = world.trace.find('N');
    ASSERT_NE(firstStart, std::string::npos);
    // After the start come its pause, kCycleLimit - 1 cycles of check and pause, and then the last
    // cycle, which begins with K instead of P: the forced restart takes the place of the check.
    EXPECT_EQ(world.trace.substr(firstStart + 1), "S" + Repeat("PS", kCycleLimit - 1) + "KSN");
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], "run service, index = 3600");
}

TEST_F(SupervisionTest, FailedCheckInCycle42PostponesTheForcedRestart)
{
    FakeWorld world;
    world.snapshot = [&world](int n) {
        // The number n begins again after each start, so without the condition on startsSeen the
        // check would fail in cycle 42 after the second start too, and the forced restart would
        // never be reached.
        return world.startsSeen == 0 || (world.startsSeen == 1 && n == 42) ? std::string() : kListedLine;
    };
    world.stopAtStart = 3;
    RunLoop();

    const size_t firstStart = world.trace.find('N');
    ASSERT_NE(firstStart, std::string::npos);
    // 41 good cycles, then the failed check with its restart, then a full kCycleLimit cycles once
    // more. Without a new count the forced restart would come after only 3600 - 42 = 3558 further
    // cycles.
    EXPECT_EQ(world.trace.substr(firstStart + 1),
        "S" + Repeat("PS", 41) + "PKSNS" + Repeat("PS", kCycleLimit - 1) + "KSN");
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[2], "service not found!");
    EXPECT_EQ(messages[3], "run service, index = 42");
    EXPECT_EQ(messages[4], "run service, index = 3600");
}

} // namespace

namespace {

// What system() answers, and whether that says the shell could not run the command at all.
TEST(CommandNotRun, ToldFromWhatTheCommandAnswered)
{
    // system() answers with a wait status, which carries the exit code in its upper byte.
    const int exited127 = 127 << 8;
    // An errno always means no shell ran, and it is what tells glibc's 127 from a shell that found
    // no such command. Without one, the last argument decides which statuses count: None ignores
    // them, as a pipeline's grep may answer 2 or 127 itself; OwnFailures takes 2, 126 and 127 but
    // not killall's 1 for nothing found; AnyFailure is for a start sent to the background, which
    // answers 0 once forked. A shell killed by a signal did run.
    const struct {
        const char *name;
        int status;
        int error;
        ShellStatuses statuses;
        std::string reason;
    } cases[] = {
        {"no shell: system() failed", -1, EAGAIN, ShellStatuses::None, "Resource temporarily unavailable"},
        {"no shell: glibc's 127 with errno", exited127, EAGAIN, ShellStatuses::OwnFailures, "Resource temporarily unavailable"},
        {"no shell, the pipeline", exited127, ENOMEM, ShellStatuses::None, "Cannot allocate memory"},
        {"ran, found nothing to kill", 1 << 8, 0, ShellStatuses::OwnFailures, ""},
        {"ran and killed", 0, 0, ShellStatuses::OwnFailures, ""},
        {"shell could not fork", 2 << 8, 0, ShellStatuses::OwnFailures, "the shell could not run it (status 2)"},
        {"command missing", exited127, 0, ShellStatuses::OwnFailures, "the shell could not run it (status 127)"},
        {"command not executable", 126 << 8, 0, ShellStatuses::OwnFailures, "the shell could not run it (status 126)"},
        {"the pipeline's own status", 2 << 8, 0, ShellStatuses::None, ""},
        {"the pipeline's grep missing", exited127, 0, ShellStatuses::None, ""},
        {"a start the shell could not fork", 2 << 8, 0, ShellStatuses::AnyFailure, "the shell could not run it (status 2)"},
        {"a start sent to the background", 0, 0, ShellStatuses::AnyFailure, ""},
        {"the shell killed by a signal", SIGKILL, 0, ShellStatuses::AnyFailure, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CommandNotRun(c.status, c.error, c.statuses).toStdString(), c.reason);
    }
    // The name used in log lines is the program with its options, without the arguments to be
    // filled in and without the rest of a pipeline.
    EXPECT_EQ(CommandName(kPresenceCommand), "ps -A");
    EXPECT_EQ(CommandName(kForceKillCommand), "killall -KILL");
    EXPECT_EQ(CommandName(kStartCommand), "nohup");
}

// At the unit's task limit nothing can be forked: the presence check judges from /proc, the
// restart signals the instance by PID, which frees what it held, and the start then runs. The
// same commands and lines as ever wherever the shell runs (the tests above).
TEST_F(SupervisionTest, HungAtTheTaskLimitIsSignalledByPidAndStartedAgain)
{
    FakeWorld world;
    world.instancePid = 4242;
    world.heartbeat = false;
    // Every command fails until a signal has been sent, as if the ended instance had given back
    // the tasks it held. This is why p and k are small in the trace and N is capital.
    world.cannotRun = [&world](char) { return world.signalled.empty(); };
    world.stopAtStart = 1;
    RunLoop();

    EXPECT_EQ(world.trace, "pkTSN");
    EXPECT_EQ(world.signalled, std::vector<std::string>{"TERM 4242"});
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "cannot run ps -A: Resource temporarily unavailable; judged from /proc instead: "
                           "pid 4242 sleeping (S) in hrtimer_nanosleep");
    EXPECT_EQ(messages[1], "heartbeat timeout!");
    EXPECT_EQ(messages[2].rfind("hang captured in ", 0), 0u) << messages[2];
    EXPECT_EQ(messages[3], "run service, index = 1");
    EXPECT_EQ(messages[4], "cannot run killall: Resource temporarily unavailable; sent SIGTERM itself to pid 4242");
}

// Where killall cannot run, only what it would have reached is signalled by PID: never another
// user's program under the name, nor another program of the watchdog's user whose name begins
// with the service's (the process table cuts both to the same 15 characters). Neither is waited
// for, nor said to have survived.
TEST_F(SupervisionTest, WithoutKillallOnlyTheServiceIsSignalled)
{
    const std::string sent = "cannot run killall: Resource temporarily unavailable; sent SIGTERM itself to pid 4242";
    const struct {
        const char *name;
        bool own;
        std::string command;
        std::string line;
    } cases[] = {
        {"another user's program under the name", false, kServicePath, sent + ", not to 1 of other users"},
        {"another program whose name begins so", true, std::string(kPackageRoot) + "bin/korvelW618ServiceUpdater", sent},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        SetLogEnable(true);
        FakeWorld world;
        world.instancePid = 4242;
        world.strangerPid = 7777;
        world.strangerOwn = c.own;
        world.strangerCommand = c.command;
        world.snapshot = [](int) { return std::string(); };
        world.cannotRun = [](char command) { return command == 'K' || command == 'X'; };
        world.stopAtStart = 1;
        RunLoop();
        EXPECT_EQ(world.trace, "PkTSN");
        EXPECT_EQ(world.signalled, std::vector<std::string>{"TERM 4242"});
        const std::vector<std::string> messages = LogMessages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.line), 1) << ::testing::PrintToString(messages);
        for (const std::string &message : messages) {
            EXPECT_EQ(message.rfind("service did not end", 0), std::string::npos) << message;
            EXPECT_EQ(message.rfind("service survived", 0), std::string::npos) << message;
        }
    }
}

// Where killall runs, the restart waits only for what it reaches: another program whose name
// begins with the service's is not waited for, killed or said to have survived.
TEST_F(SupervisionTest, AnotherProgramUnderTheCutNameIsNotWaitedFor)
{
    FakeWorld world;
    world.instancePid = 4242;
    world.strangerPid = 7777;
    world.strangerOwn = true;
    world.strangerCommand = std::string(kPackageRoot) + "bin/korvelW618ServiceUpdater";
    world.heartbeat = false;
    world.stopAtStart = 1;
    // killall ends the instance; the program beside it stays.
    world.onPause = [&world] {
        const fs::path stranger = fs::path(FakeProcDir()) / "7777";
        if (!fs::exists(stranger / "stat")) {
            WriteFile(stranger / "stat", "7777 (korvelW618Servi) S 1 4242 4242 0 -1\n");
            WriteFile(stranger / "cmdline", world.strangerCommand + '\0');
        }
    };
    RunLoop();
    EXPECT_EQ(world.trace, "PKSN");
}

// A start whose shell failed after it had sent the service to the background is not tried again:
// an instance runs, and a second would run beside it.
TEST_F(SupervisionTest, StartIsNotTriedAgainOnceAnInstanceRuns)
{
    FakeWorld world;
    world.instancePid = 4242;
    world.snapshot = [](int) { return std::string(); };
    world.cannotRun = [](char command) { return command == 'N'; };
    world.startsAnyway = true;
    world.stopAtSleep = 3;
    RunLoop();
    EXPECT_EQ(world.trace, "PKSnSS");
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], "cannot run nohup: Resource temporarily unavailable; not tried again: an instance runs, "
                           "pid 4243 sleeping (S) in hrtimer_nanosleep");
}

// An instance that crashes while the restart procedure stops it (on SIGTERM) has died: said, and
// its crash captured, though the restart it was stopped for was owed to something else; the next
// restart's event does not take it for that instance's death.
TEST_F(SupervisionTest, CrashWhileBeingStoppedIsSaidAndCaptured)
{
    FakeWorld world;
    world.instancePid = 4242;
    world.heartbeat = false;
    world.termStatus = SIGSEGV | 0x80;
    fs::create_directories(std::string(kPackageRoot) + "cores");
    world.stopAtSleep = 4; // the pause after the second start
    RunLoop();
    std::vector<std::string> messages = LogMessages();
    for (std::string &message : messages)
        if (message.rfind("hang captured", 0) == 0)
            message = "hang captured";
    EXPECT_EQ(messages,
        (std::vector<std::string> {"heartbeat timeout!", "hang captured", "run service, index = 1",
            "service ended: pid 4242 killed by SIGSEGV, core dumped while it was being stopped",
            "crash of pid 4242 (SIGSEGV) not captured: no core read: " + std::string(kPackageRoot)
                + "cores/core.4242: No such file or directory",
            "heartbeat timeout!", "hang captured", "run service, index = 1"}));
}

// A dead instance that no one reaps (no subreaper, a PID 1 that does not reap) stays a zombie that
// ps -A lists under the service's name: it is not running.
TEST_F(SupervisionTest, ZombieNobodyReapsIsNotRunning)
{
    FakeWorld world;
    world.stopAtStart = 1;
    fs::create_directories(FakeProcDir() + "/4242");
    WriteFile(FakeProcDir() + "/4242/stat", "4242 (korvelW618Servi) Z 1 4242 4242 0 -1\n");
    RunLoop();
    EXPECT_EQ(world.trace, "PKSN");
    EXPECT_EQ(LogMessages(), (std::vector<std::string> {"service not found!", "run service, index = 1"}));
}

// A start the shell could not run is tried again after a pause, up to its limit; then the next
// cycle's checks take over. The same command's failure is said once a minute at most.
TEST_F(SupervisionTest, StartThatCannotRunIsTriedAgain)
{
    const struct {
        const char *name;
        int failures;
        // A small n is an attempt that failed, each followed by a pause. After kStartAttempts of
        // them the loop goes back to P and K, so a start that never works does not keep the checks
        // from running.
        std::string trace; // from the restart on
    } cases[] = {
        {"runs the third time", 2, "PKSnSnSN"},
        {"never runs", 1000, "PKS" + Repeat("nS", kStartAttempts) + "PKS" + Repeat("nS", kStartAttempts - 1) + "n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        SetLogEnable(true);
        FakeWorld world;
        world.snapshot = [](int) { return std::string(); };
        int failures = 0;
        // The count goes up only for the start command, since && does not evaluate its right side
        // for the others. With 2 failures the third attempt runs.
        world.cannotRun = [&](char command) { return command == 'N' && ++failures <= c.failures; };
        world.stopAtStart = 1;
        // In the second case no start ever succeeds, so stopAtStart alone would not end the loop.
        // One pause more than the expected trace holds lets all of it happen first; what may come
        // after it is cut off in the comparison.
        world.stopAtSleep = static_cast<int>(std::count(c.trace.begin(), c.trace.end(), 'S')) + 1;
        RunLoop();
        EXPECT_EQ(world.trace.substr(0, c.trace.size()), c.trace);
        const std::vector<std::string> messages = LogMessages();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages[2], "cannot run nohup: Resource temporarily unavailable; tried again after a pause");
        // Exactly one line although several attempts failed, in the second case even across two
        // restarts.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                      [](const std::string &m) { return m.rfind("cannot run", 0) == 0; }),
            1);
    }
}

// A presence check that cannot run in every cycle for two minutes, the service healthy: judged
// from /proc each time, said three times, each later line counting those left out; no restart.
TEST_F(SupervisionTest, CommandThatCannotRunIsSaidOnceAMinute)
{
    FakeWorld world;
    // Time moves with the pauses and not with the real clock, so two minutes of cycles take no
    // time and the number of lines does not depend on the machine.
    world.fakeClock = true;
    world.instancePid = 4242;
    world.cannotRun = [](char command) { return command == 'P'; };
    world.stopAtSleep = 130;
    RunLoop();
    EXPECT_EQ(world.trace, Repeat("pS", 130));
    const std::string line = "cannot run ps -A: Resource temporarily unavailable; judged from /proc instead: "
                             "pid 4242 sleeping (S) in hrtimer_nanosleep";
    // With one check a second, lines come at seconds 0, 60 and 120. Between two of them lie 59
    // checks that said nothing, which is kCommandReportSeconds - 1.
    const std::string leftOut = " (" + std::to_string(kCommandReportSeconds - 1) + " more times since the last such line)";
    EXPECT_EQ(LogMessages(), (std::vector<std::string>{line, line + leftOut, line + leftOut}));
}

} // namespace
