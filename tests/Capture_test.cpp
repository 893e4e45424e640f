// The capture of a hung instance: eu-stack's output read without its addresses, the signature,
// and, in the loop, the one line and the report a hang adds, within the reports' bound on disk.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HangReport.h"
#include "HangSignature.h"
#include "LoopTest.h"
#include "StackTool.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace fs = std::filesystem;

namespace {

// As eu-stack -b -m printed it for a process of two threads, one frame without a symbol, and a
// complaint: every absolute address must be gone from what is parsed.
const char kStackOutput[] = R"(PID 26988 - process
TID 26988:
#0  0x00007f3dce2a4b36 __futex_abstimed_wait_common - /usr/lib/x86_64-linux-gnu/libc.so.6
    [f87f3a7b85ecfce76226e7540bdc6dff59f799d7]@0x7f3dce21f000+0x85b36
#1  0x0000555b12d5414c main - /opt/korvel/w618/bin/korvelW618Service
    [4d4cbbbb5e1231efd88e4940a4c25d82d8f84c77]@0x555b12d53000+0x114b
TID 26990:
#0  0x00007f3dce2f2532 pause - /usr/lib/x86_64-linux-gnu/libc.so.6
    [f87f3a7b85ecfce76226e7540bdc6dff59f799d7]@0x7f3dce21f000+0xd3532
#1  0x0000555b12d542bd WaitForPrinter() - /opt/korvel/w618/bin/korvelW618Service
    [4d4cbbbb5e1231efd88e4940a4c25d82d8f84c77]@0x555b12d53000+0x12bc
#2  0x00007f3dce4d44a3 - /usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30
    [289ee39f8c07bd4fa48102dfeeb7e6f9c76158b4]@0x7f3dce400000+0xd44a2
eu-stack: dwfl_thread_getframes tid 26990 at 0x7f3dce32800c in /usr/lib/x86_64-linux-gnu/libc.so.6: no matching address range
)";

TEST(StackToolOutput, FramesAreModuleBuildIdAndOffsetWithoutAddresses)
{
    QByteArray notes;
    const QList<ThreadFrames> threads = ParseStackToolOutput(kStackOutput, &notes);
    ASSERT_EQ(threads.size(), 2);
    EXPECT_EQ(threads[0].tid, "26988");
    EXPECT_EQ(threads[1].tid, "26990");
    ASSERT_EQ(threads[0].frames.size(), 2);
    ASSERT_EQ(threads[1].frames.size(), 3);
    const StackFrame &own = threads[1].frames[1];
    EXPECT_EQ(own.module, "/opt/korvel/w618/bin/korvelW618Service");
    EXPECT_EQ(own.buildId, "4d4cbbbb5e1231efd88e4940a4c25d82d8f84c77");
    EXPECT_EQ(own.offset, "0x12bc");
    EXPECT_EQ(own.function, "WaitForPrinter()");
    EXPECT_EQ(threads[1].frames[2].function, "");
    EXPECT_EQ(threads[1].frames[2].module, "/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30");

    std::string all = notes.toStdString();
    for (const ThreadFrames &thread : threads)
        for (const StackFrame &frame : thread.frames)
            all += " " + (frame.module + " " + frame.buildId + " " + frame.offset + " " + frame.function).toStdString();
    EXPECT_FALSE(std::regex_search(all, std::regex("0x[0-9a-f]{7,}|7f3dce|555b12"))) << all;
    EXPECT_NE(notes.indexOf("no matching address range"), -1) << notes.constData();
}

// systemd-coredump's stack trace, as its journal entry writes it in systemd 252 and later: the
// frames eu-stack would give of the same core (C++ names demangled, a caller's offset that of its call).
TEST(StackToolOutput, SystemdCoredumpsTraceIsReadAsEuStacksFrames)
{
    for (const char *module : {"Module korvelW618Service with build-id 7faf0102\n", "Module korvelW618Service, build-id=7faf0102\n"}) {
        SCOPED_TRACE(module);
        const QList<ThreadFrames> threads = ParseCoredumpMessage(QByteArray("Process 4242 (korvelW618Servi) of user 0 dumped core.\n\n")
            + module + "Module libc.so.6 from deb glibc-2.36-9+deb12u13.amd64\n"
              "Stack trace of thread 4242:\n"
              "#0  0x000055608e6de377 _Z18ParsePrinterStatusv (korvelW618Service + 0x1377)\n"
              "#1  0x000055608e6de216 main (korvelW618Service + 0x1216)\n"
              "#2  0x00007f9f6e84524a n/a (libc.so.6 + 0x2724a)\n\n"
              "Stack trace of thread 4243:\n"
              "#0  0x00007f9f6e8f1d8a __sleep (libc.so.6 + 0xd3d8a)\n");
        ASSERT_EQ(threads.size(), 2);
        EXPECT_EQ(threads[0].tid, "4242");
        ASSERT_EQ(threads[0].frames.size(), 3);
        const StackFrame &top = threads[0].frames[0], &caller = threads[0].frames[1], &libc = threads[0].frames[2];
        EXPECT_EQ(top.function, "ParsePrinterStatus()");
        EXPECT_EQ(top.module, "korvelW618Service");
        EXPECT_EQ(top.buildId, "7faf0102");
        EXPECT_EQ(top.offset, "0x1377");
        EXPECT_EQ(caller.function, "main");
        EXPECT_EQ(caller.offset, "0x1215");
        EXPECT_EQ(libc.function, "");
        EXPECT_EQ(libc.buildId, "");
        EXPECT_EQ(threads[1].frames.value(0).offset, "0xd3d8a");
    }
}

TEST(HangSignatureTest, SameKeysInAnyOrderAndNumberGiveOneSignature)
{
    const QByteArray one = HangSignature({"4d4c+0x12bc", "4d4c+0x114b"});
    EXPECT_TRUE(std::regex_match(one.toStdString(), std::regex("[0-9a-f]{16}"))) << one.constData();
    EXPECT_EQ(HangSignature({"4d4c+0x114b", "4d4c+0x12bc", "4d4c+0x12bc"}), one);
    for (const QList<QByteArray> &other : {QList<QByteArray>{"4d4c+0x12bc"}, QList<QByteArray>{"4d4c+0x12bd", "4d4c+0x114b"},
             QList<QByteArray>{"4d4d+0x12bc", "4d4c+0x114b"}, QList<QByteArray>{"read in pipe_read"}})
        EXPECT_NE(HangSignature(other), one) << other.join(", ").constData();
}

// A thread's key: the functions where the service's own frames have names, the same in every build
// of the same source (other build-ids and offsets, names from debug data or the symbol table, the
// standard library's frames inlined or not, a tail call); build-id and offset where they have none.
TEST(HangSignatureTest, KeyNamesTheFunctionsWhereTheyAreNamedElseTheBuildAndOffset)
{
    const QByteArray service = "/opt/korvel/w618/bin/korvelW618Service";
    const QByteArray libc = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    const StackFrame sleepFrame {libc, "93ac", "0xd3d89", "__sleep"};
    const auto own = [&](const char *buildId, const char *offset, const char *function) {
        return StackFrame {service, buildId, offset, function};
    };
    const struct {
        const char *name;
        QList<StackFrame> frames;
        const char *key;
    } cases[] = {
        {"named, one build", {sleepFrame, own("4d4c", "0x12bc", "WaitForPrinter()"), own("4d4c", "0x1169", "main")},
            "korvelW618Service WaitForPrinter < main"},
        {"named, another build, names from debug data",
            {sleepFrame, own("98ca", "0x1061", "WaitForPrinter"), own("98ca", "0x1061", "main")},
            "korvelW618Service WaitForPrinter < main"},
        {"the caller's caller left out",
            {own("4d4c", "0x12bc", "Inner()"), own("4d4c", "0x1151", "WaitForPrinter()"), own("4d4c", "0x115d", "Outer()")},
            "korvelW618Service Inner < WaitForPrinter"},
        {"the standard library's frames, as without optimisation",
            {sleepFrame, own("4d4c", "0x17ab", "WaitForPrinter()"),
                own("4d4c", "0x31ff", "void std::__invoke_impl<void, void (*)()>(std::__invoke_other, void (*&&)())"),
                own("4d4c", "0x3138", "std::thread::_Invoker<std::tuple<void (*)()> >::operator()()"),
                {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", "289e", "0xd44a2", ""}},
            "korvelW618Service WaitForPrinter"},
        {"the standard library's frames gone in a tail call",
            {sleepFrame, own("98ca", "0x1bd2", "WaitForPrinter()"), {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", "289e", "0xd44a2", ""}},
            "korvelW618Service WaitForPrinter"},
        {"a method, its qualifiers left out",
            {own("4d4c", "0x2000", "Spool::Flush(int) const"), own("4d4c", "0x2100", "main::{lambda()#1}::operator()() const")},
            "korvelW618Service Spool::Flush < main::{lambda()#1}::operator()"},
        {"the GNU extensions' templates, as the standard library's",
            {own("4d4c", "0x17ab", "WaitForPrinter()"),
                own("4d4c", "0x31ff", "bool __gnu_cxx::__ops::_Iter_pred<bool (*)(int)>::operator()<int*>(int*)"),
                own("4d4c", "0x1169", "main")},
            "korvelW618Service WaitForPrinter < main"},
        {"hung in main: its caller is the C library's, not the service's",
            {sleepFrame, own("4d4c", "0x1169", "main"), {libc, "93ac", "0x271ca", "__libc_start_call_main"}},
            "korvelW618Service main"},
        {"an abort: the C library's failure machinery left out",
            {{libc, "93ac", "0x8aeec", "__pthread_kill_implementation"}, {libc, "93ac", "0x3bfb1", "__GI_raise"},
                {libc, "93ac", "0x26471", "__GI_abort"}, own("4d4c", "0x117d", "CheckPrinterConfig()"),
                own("4d4c", "0x1182", "main")},
            "korvelW618Service CheckPrinterConfig < main"},
        {"a failed assertion, linked statically",
            {own("4d4c", "0x9000", "raise"), own("4d4c", "0x9100", "abort"), own("4d4c", "0x9200", "__assert_fail"),
                own("4d4c", "0x117d", "CheckPrinterConfig()"), own("4d4c", "0x1182", "main")},
            "korvelW618Service CheckPrinterConfig < main"},
        {"an uncaught exception: libstdc++'s machinery left out",
            {{libc, "93ac", "0x3bfb1", "__GI_raise"}, {libc, "93ac", "0x26471", "__GI_abort"},
                {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "289e", "0xa8e84", "std::terminate()"},
                {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "289e", "0xa90d7", "__cxa_throw"},
                own("4d4c", "0x1164", "ReadSpool()"), {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "289e", "0xd44a2", ""}},
            "korvelW618Service ReadSpool"},
        {"an uncaught exception on a library's thread: where the library threw, not std::terminate",
            {{libc, "93ac", "0x3bfb1", "__GI_raise"}, {libc, "93ac", "0x26471", "__GI_abort"},
                {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "289e", "0xa8e84", "std::terminate()"},
                {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "289e", "0xa90d7", "__cxa_throw"},
                {"/usr/lib/x86_64-linux-gnu/libcups.so.2", "77aa", "0x4321", "cupsDoRequest"},
                {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "289e", "0xd44a2", ""}},
            "77aa+0x4321"},
        {"none of its own: the first frame past the machinery",
            {{libc, "93ac", "0x3bfb1", "__GI_raise"}, {libc, "93ac", "0x26471", "__GI_abort"},
                {libc, "93ac", "0x7a2c1", "__libc_message"}, {libc, "93ac", "0x913c0", ""}},
            "93ac+0x913c0"},
        {"the compiler's clones, as another optimisation level makes them",
            {own("98ca", "0x2706", "ParsePrinterStatus() [clone .isra.0]"), own("98ca", "0x2b72", "main.cold")},
            "korvelW618Service ParsePrinterStatus < main"},
        {"a core naming the executable by the path beneath an overlay",
            {{"/media/root-ro/opt/korvel/w618/bin/korvelW618Service", "98ca", "0x273b", "ParsePrinterStatus()"},
                {"/media/root-ro/opt/korvel/w618/bin/korvelW618Service", "98ca", "0x2bc1", "main"}},
            "korvelW618Service ParsePrinterStatus < main"},
        {"a caller without a name", {own("4d4c", "0x12bc", "WaitForPrinter()"), own("4d4c", "0x1169", "")},
            "korvelW618Service WaitForPrinter"},
        {"stripped", {sleepFrame, own("4d4c", "0x12bc", ""), own("4d4c", "0x1169", "")}, "4d4c+0x12bc"},
        {"none of its own: the top frame", {sleepFrame}, "93ac+0xd3d89"},
        {"no frames: the kernel's words", {}, "clock_nanosleep in hrtimer_nanosleep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InstanceView instance;
        instance.executable = service;
        ThreadView thread;
        thread.syscall = "clock_nanosleep";
        thread.waitChannel = "hrtimer_nanosleep";
        thread.frames = c.frames;
        EXPECT_EQ(ThreadKey(instance, thread).toStdString(), c.key);
    }
}

// The threads as the event carries them: a pool of threads alike once, with their number; each
// thread's top frames; within the bound however many threads there are, those left out counted;
// one thread too long for the bound alone cut.
// A crash's signature holds its signal: a SIGSEGV and a SIGABRT in one place are two faults, and
// neither is the hang of a thread waiting there.
TEST(HangSignatureTest, CrashSignatureHoldsItsSignal)
{
    InstanceView instance;
    instance.executable = "/opt/korvel/w618/bin/korvelW618Service";
    ThreadView thread;
    thread.frames = {{instance.executable, "4d4c", "0x117d", "CheckPrinterConfig()"},
        {instance.executable, "4d4c", "0x1182", "main"}};
    instance.threads = {thread};
    const HangJudgement segv = JudgeCrash(instance, "SIGSEGV"), abrt = JudgeCrash(instance, "SIGABRT");
    EXPECT_NE(segv.signature, abrt.signature);
    EXPECT_NE(segv.signature, JudgeHang({instance}).signature);
    EXPECT_EQ(JudgeCrash(instance, "SIGSEGV").signature, segv.signature);
    EXPECT_EQ(segv.where.left(11), "SIGSEGV in ");
}

TEST(HangThreadsTest, AlikeOnceTopFramesAndWithinTheBound)
{
    const auto frame = [](int i, const QByteArray &function) {
        return StackFrame {"/opt/korvel/w618/bin/korvelW618Service", "4d4c", "0x" + QByteArray::number(i, 16), function};
    };
    InstanceView instance;
    instance.executable = "/opt/korvel/w618/bin/korvelW618Service";
    for (int i = 0; i < 100; ++i) {
        ThreadView thread;
        thread.tid = QByteArray::number(1000 + i);
        thread.name = "pool";
        thread.state = 'S';
        thread.syscall = "futex";
        thread.frames = {frame(1, "Pool::Wait()"), frame(2, "Pool::Run()")};
        instance.threads.append(thread);
    }
    for (int i = 0; i < 200; ++i) {
        ThreadView thread;
        thread.tid = QByteArray::number(2000 + i);
        thread.name = "worker-" + QByteArray::number(i);
        thread.state = 'D';
        thread.waitChannel = "io_schedule";
        for (int f = 0; f < kStackFrames; ++f)
            thread.frames.append(frame(f, "Worker::Step" + QByteArray::number(f) + "()"));
        instance.threads.append(thread);
    }
    const std::string text = HangThreadsText({instance}).toStdString();
    EXPECT_LE(text.size(), size_t(kHangThreadsBytes));
    EXPECT_EQ(text.rfind("100 threads pool: S, system call futex | korvelW618Service [4d4c] +0x1 Pool::Wait() | "
                         "korvelW618Service [4d4c] +0x2 Pool::Run()\n",
                  0),
        0u)
        << text;
    std::istringstream lines(text);
    std::string line;
    int shown = 0, left = -1;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, std::regex(R"(and (\d+) threads more, in the report)"))) {
            left = std::stoi(match[1]);
            continue;
        }
        shown += std::regex_match(line, match, std::regex(R"((\d+) threads .*)")) ? std::stoi(match[1]) : 1;
        if (line.rfind("worker-", 0) == 0) {
            EXPECT_EQ(std::count(line.begin(), line.end(), '|'), kHangThreadsFrames + 1) << line;
            EXPECT_NE(line.find("Worker::Step0()"), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.size() - 6), " | ...") << line;
        }
    }
    EXPECT_GT(shown, 100);
    EXPECT_EQ(left, 300 - shown) << text;

    // Lines that fill the bound exactly, but for the last line's room.
    InstanceView exact;
    for (int i = 0; i < 100; ++i) {
        ThreadView thread;
        thread.name = QByteArray::number(i).rightJustified(kHangThreadsBytes / 64 - 20, 'x');
        thread.state = 'S';
        exact.threads.append(thread);
    }
    const QByteArray full = HangThreadsText({exact});
    EXPECT_LE(full.size(), kHangThreadsBytes);
    EXPECT_TRUE(full.endsWith(" threads more, in the report\n")) << full.right(200).constData();

    InstanceView huge;
    ThreadView thread;
    thread.name = "huge";
    thread.frames = {frame(1, QByteArray(3 * kHangThreadsBytes, 'x'))};
    huge.threads = {thread};
    const QByteArray cut = HangThreadsText({huge});
    EXPECT_LE(cut.size(), kHangThreadsBytes);
    EXPECT_TRUE(cut.startsWith("huge: ?, no system call | ")) << cut.left(80).constData();
    EXPECT_TRUE(cut.endsWith(" ...\n"));
}

class HangCaptureTest : public LoopTest {
protected:
    static std::vector<std::string> Captures()
    {
        std::vector<std::string> lines;
        for (const std::string &message : LogMessages())
            if (message.rfind("hang ", 0) == 0)
                lines.push_back(message);
        return lines;
    }
};

// A hung instance, as the kernel lists it: one line more before the restart, naming the report;
// commands and other lines as ever. The same hang again gets a line naming the same report.
TEST_F(HangCaptureTest, AddsOneLineAndAReportAndChangesNoCommand)
{
    FakeWorld world;
    world.heartbeat = false;
    world.instancePid = 4242;
    world.stopAtStart = 2;
    RunLoop();

    EXPECT_EQ(world.trace, "PKSNSPKSN");
    const std::vector<std::string> messages = LogMessages();
    ASSERT_EQ(messages.size(), 6u);
    const std::string report = std::string(kLogDir) + "/" + kHangReportPrefix + R"(\d{8}_\d{6}_4242\.txt)";
    const std::string captured = R"(hang captured in \d+\.\d\d s: signature ([0-9a-f]{16}) \(clock_nanosleep in hrtimer_nanosleep\), report )";
    std::smatch first, second;
    EXPECT_EQ(messages[0], "heartbeat timeout!");
    ASSERT_TRUE(std::regex_match(messages[1], first, std::regex(captured + "(" + report + ")"))) << messages[1];
    EXPECT_EQ(messages[2], "run service, index = 1");
    EXPECT_EQ(messages[3], "heartbeat timeout!");
    ASSERT_TRUE(std::regex_match(messages[4], second, std::regex(captured + "(" + report + "), written earlier for this signature")))
        << messages[4];
    EXPECT_EQ(messages[5], "run service, index = 1");
    EXPECT_EQ(first[1], second[1]);
    EXPECT_EQ(first[2], second[2]);

    ASSERT_EQ(HangReportNames().size(), 1u);
    const std::string text = ReadFile(first[2].str());
    for (const std::string &expected : std::vector<std::string>{"signature: " + first[1].str(), "where: clock_nanosleep in hrtimer_nanosleep",
             std::string("process 4242"), std::string("thread 4242 korvelW618Servi: S, system call clock_nanosleep, wait channel hrtimer_nanosleep"),
             std::string("user frames not read: its executable cannot be read")})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
    EXPECT_EQ(text.find("0x7f"), std::string::npos) << text;
}

// A program another user started under the service's name, beside a hung instance: listed in the
// report by PID and user, nothing of it read (its thread's name never shows), and the signature and
// words those of the instance alone. The restart's commands as ever: they act on the name.
TEST_F(HangCaptureTest, AnotherUsersProcessIsListedAndNeitherReadNorJudged)
{
    std::string aloneSignature, aloneWhere;
    const std::regex captured(R"(hang captured in \d+\.\d\d s: signature ([0-9a-f]{16}) \((.*)\), report (\S+))");
    for (const auto &[stranger, setUid] : {std::pair {0, false}, {777, false}, {777, true}}) {
        SCOPED_TRACE(stranger == 0 ? "alone" : setUid ? "beside another user's set-user-ID program" : "beside another user's");
        CleanRoot();
        SetLogEnable(true);
        FakeWorld world;
        world.heartbeat = false;
        world.instancePid = 4242;
        world.strangerPid = stranger;
        world.strangerSetUid = setUid;
        world.stopAtStart = 1;
        RunLoop();
        EXPECT_EQ(world.trace, "PKSN");
        const std::vector<std::string> lines = Captures();
        ASSERT_EQ(lines.size(), 1u);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[0], match, captured)) << lines[0];
        const std::string report = ReadFile(match[3].str());
        EXPECT_EQ(report.find("planted"), std::string::npos) << report;
        if (stranger != 0) {
            EXPECT_NE(report.find("\nprocess 777 \n  user "), std::string::npos) << report;
            EXPECT_NE(report.find(", not the watchdog's: neither attached to nor read\n"), std::string::npos) << report;
            EXPECT_EQ(match[1], aloneSignature);
            EXPECT_EQ(match[2], aloneWhere);
        } else {
            aloneSignature = match[1];
            aloneWhere = match[2];
        }
    }
}

// What lies at a report's name, left there by whoever could write to the log directory, is never
// written through nor into: no link is followed, no file is reused, and the line says so.
TEST_F(HangCaptureTest, ReportIsNeverWrittenThroughWhatLiesAtItsName)
{
    const struct {
        const char *name;
        bool link;
        bool targetExists;
    } cases[] = {{"a link to a file elsewhere", true, true}, {"a link to nowhere", true, false},
        {"a file of its own", false, true}};
    const std::string target = fs::path(kPackageRoot) / "elsewhere";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanRoot();
        fs::remove(target);
        SetLogEnable(true);
        if (c.targetExists)
            WriteFile(target, "untouched");
        // The name is stamped with the time of the capture: planted for the next few seconds.
        const time_t now = RealtimeSeconds();
        for (time_t t = now - 1; t <= now + 5; ++t) {
            char name[64];
            tm local;
            localtime_r(&t, &local);
            strftime(name, sizeof name, "%Y%m%d_%H%M%S_4242.txt", &local);
            const fs::path planted = fs::path(kLogDir) / (kHangReportPrefix + std::string(name));
            if (c.link)
                fs::create_symlink(target, planted);
            else
                WriteFile(planted, "untouched");
        }
        FakeWorld world;
        world.heartbeat = false;
        world.instancePid = 4242;
        world.stopAtStart = 1;
        RunLoop();
        ASSERT_EQ(Captures().size(), 1u);
        EXPECT_TRUE(std::regex_match(Captures()[0], std::regex(R"(hang captured in .*, report not written: .+)")))
            << Captures()[0];
        EXPECT_EQ(fs::exists(target), c.targetExists);
        if (c.targetExists) {
            EXPECT_EQ(ReadFile(target), "untouched");
        }
        for (const std::string &name : HangReportNames())
            if (!fs::is_symlink(fs::path(kLogDir) / name)) {
                EXPECT_EQ(ReadFile(fs::path(kLogDir) / name), "untouched") << name;
            }
    }
    fs::remove(target);
}

// A report removed within the day (by an administrator, or to free space) is not named again: the
// next capture of the same hang writes one anew.
TEST_F(HangCaptureTest, RemovedReportIsWrittenAgain)
{
    FakeWorld world;
    world.heartbeat = false;
    world.instancePid = 4242;
    world.stopAtStart = 2;
    world.onPause = [] {
        for (const std::string &name : HangReportNames())
            if (name.find("_4242.txt") != std::string::npos)
                fs::remove(fs::path(kLogDir) / name);
    };
    RunLoop();
    const std::vector<std::string> lines = Captures();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &line : lines)
        EXPECT_EQ(line.find("written earlier"), std::string::npos) << line;
    ASSERT_EQ(HangReportNames().size(), 1u);
    EXPECT_NE(HangReportNames()[0].find("_4243.txt"), std::string::npos) << HangReportNames()[0];
}

// A service that hangs at every start, each time somewhere else: never more than the bound's
// number of reports, each within its size. In one place: one report a day.
TEST_F(HangCaptureTest, ReportsStayWithinTheirBound)
{
    {
        FakeWorld world;
        world.heartbeat = false;
        world.instancePid = 5000;
        world.instanceThreads = 600;
        world.instanceWaitChannel = [](int pid) { return "wait_" + std::to_string(pid); };
        world.stopAtStart = kHangReportsKept + 5;
        RunLoop();
        EXPECT_EQ(Captures().size(), size_t(kHangReportsKept + 5));
        const std::vector<std::string> names = HangReportNames();
        ASSERT_EQ(names.size(), size_t(kHangReportsKept));
        EXPECT_NE(names.back().find("_" + std::to_string(5000 + kHangReportsKept + 4) + ".txt"), std::string::npos)
            << names.back();
        for (const std::string &name : names) {
            const std::string text = ReadFile(fs::path(kLogDir) / name);
            EXPECT_LE(text.size(), size_t(kHangReportBytes)) << name;
            const std::string cut = "... cut at " + std::to_string(kHangReportBytes) + " bytes\n";
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), cut.size())), cut);
        }
    }
    CleanRoot();
    SetLogEnable(true);
    FakeWorld world;
    world.fakeClock = true;
    world.heartbeat = false;
    world.instancePid = 6000;
    // Two pauses a restart: a day every four restarts.
    world.onPause = [&world] {
        world.bootMs += 3 * 3600 * 1000;
        world.wallMs += 3 * 3600 * 1000;
    };
    world.stopAtStart = 13;
    RunLoop();
    EXPECT_EQ(Captures().size(), 13u);
    EXPECT_EQ(HangReportNames().size(), 4u);
}

// A crash's evidence, once its successor is started: the core the kernel wrote for the instance
// read with the stack tool (here one that prints what eu-stack printed for such a core), the
// crashed thread keyed as a hung one is, a report beside the hangs' and the core removed. A file
// at the core's name that is not the kernel's for this instance is neither read nor removed.
class CrashCaptureTest : public LoopTest {
protected:
    // The search path with the test's tools first, for the life of the object.
    class ToolsFirst {
    public:
        ToolsFirst()
            : m_old(getenv("PATH"))
        {
            setenv("PATH", ((fs::path(kPackageRoot) / "tools").string() + ":" + m_old).c_str(), 1);
        }
        ~ToolsFirst() { setenv("PATH", m_old.c_str(), 1); }
        ToolsFirst(const ToolsFirst &) = delete;
        ToolsFirst &operator=(const ToolsFirst &) = delete;

    private:
        std::string m_old;
    };
    static std::string Executable()
    {
        char resolved[PATH_MAX];
        return realpath(kServicePath, resolved) != nullptr ? resolved : kServicePath;
    }
    // The stack tool's output for a core of two threads, the first crashed in ParsePrinterStatus.
    static std::string CoreOutput()
    {
        const std::string own = " - " + Executable() + "\n    [7fafc629f563d08264e5010f1c512f1e390d5381]@0x55608e6dd000+";
        const std::string libc = " - libc.so.6\n    [93ac61ec5a8eb1396f9fbd350e3169a558528a40]@0x7f9f6e81e000+";
        return "PID 4242 - core\nTID 4242:\n#0  0x000055608e6de377 ParsePrinterStatus()" + own + "0x1377\n"
            "#1  0x000055608e6de216 main" + own + "0x1215\n"
            "#2  0x00007f9f6e84524a __libc_start_call_main" + libc + "0x27249\n"
            "TID 4243:\n#0  0x00007f9f6e8f1d8a __sleep" + libc + "0xd3d89\n"
            "#1  0x000055608e6de362 Idle()" + own + "0x1361\n";
    }
    // A stack tool on the search path that notes each call and prints output.
    static void FakeStackTool(const std::string &output)
    {
        const fs::path tools = fs::path(kPackageRoot) / "tools";
        fs::create_directories(tools);
        WriteFile(tools / "output", output);
        WriteFile(tools / kStackTool, "#!/bin/sh\necho \"$*\" >>" + (tools / "calls").string() + "\ncat "
            + (tools / "output").string() + "\n");
        fs::permissions(tools / kStackTool, fs::perms::owner_all);
    }
    // systemd-coredump's journal entry for the same crash, as journalctl -o json prints it, by user.
    static std::string CoredumpRecord(const char *user, const char *executable = kServicePath)
    {
        const QString message = "Process 4242 (korvelW618Servi) of user 0 dumped core.\n\n"
                                "Module korvelW618Service with build-id 7fafc629f563d08264e5010f1c512f1e390d5381\n"
                                "Module libc.so.6 from deb glibc-2.36-9+deb12u13.amd64\n"
                                "Stack trace of thread 4242:\n"
                                "#0  0x000055608e6de377 _Z18ParsePrinterStatusv (korvelW618Service + 0x1377)\n"
                                "#1  0x000055608e6de216 main (korvelW618Service + 0x1216)\n"
                                "#2  0x00007f9f6e84524a __libc_start_call_main (libc.so.6 + 0x2724a)\n\n"
                                "Stack trace of thread 4243:\n"
                                "#0  0x00007f9f6e8f1d8a __sleep (libc.so.6 + 0xd3d8a)\n"
                                "#1  0x000055608e6de362 n/a (korvelW618Service + 0x1362)\n";
        QJsonObject entry;
        entry.insert("MESSAGE", message);
        entry.insert("COREDUMP_EXE", QString(executable));
        entry.insert("COREDUMP_TIMESTAMP", QString::number(time(nullptr) * 1000000LL));
        entry.insert("_UID", user);
        return QJsonDocument(entry).toJson(QJsonDocument::Compact).toStdString() + "\n";
    }
    // The world on its own clock, its instances crashing one a check from the second on, each to
    // leave its core in the directory answered (the stack tool that reads one prints CoreOutput()).
    static fs::path CrashingWorld(FakeWorld *world, int crashes)
    {
        const fs::path cores = fs::path(kPackageRoot) / "cores";
        fs::create_directories(cores);
        FakeStackTool(CoreOutput());
        world->fakeClock = true;
        world->wallMs = time(nullptr) * 1000LL;
        for (int i = 0; i < crashes; ++i)
            world->ending.push_back({2 + i, 4242 + i, SIGSEGV | 0x80, ""});
        return cores;
    }
    // A journalctl on the search path that prints output, whatever it is asked.
    static void FakeJournal(const std::string &output)
    {
        const fs::path tools = fs::path(kPackageRoot) / "tools";
        WriteFile(tools / "journal", output);
        WriteFile(tools / "journalctl", "#!/bin/sh\ncat " + (tools / "journal").string() + "\n");
        fs::permissions(tools / "journalctl", fs::perms::owner_all);
    }
    static std::vector<std::string> Crashes()
    {
        std::vector<std::string> lines;
        for (const std::string &message : LogMessages())
            if (message.rfind("crash ", 0) == 0)
                lines.push_back(message);
        return lines;
    }
};

TEST_F(CrashCaptureTest, TheInstancesOwnCoreIsReadKeyedAndRemovedAndNothingElseIs)
{
    const fs::path cores = fs::path(kPackageRoot) / "cores";
    const fs::path core = cores / "core.4242";
    const auto written = [core] { WriteFile(core, "ELF core"); };
    const struct {
        const char *name;
        std::function<void()> arrange;
        int status;
        const char *line; // a regular expression
        bool read;
    } cases[] = {
        {"the kernel's core", written, SIGSEGV | 0x80,
            R"(crash captured in \d+\.\d\d s: signature [0-9a-f]{16} \(SIGSEGV in korvelW618Service ParsePrinterStatus\(\)\), report \S+/crash_\d{8}_\d{6}_4242\.txt)",
            true},
        {"no core dumped", [] {}, SIGSEGV,
            R"(crash of pid 4242 \(SIGSEGV\) not captured: no core: the kernel wrote none \(.*LimitCORE=.*\))", false},
        {"none where the pattern says", [] {}, SIGABRT | 0x80,
            R"(crash of pid 4242 \(SIGABRT\) not captured: no core read: \S+/core\.4242: No such file or directory)", false},
        {"a symbolic link in its place",
            [core] {
                WriteFile(core.string() + ".elsewhere", "planted");
                fs::create_symlink(core.string() + ".elsewhere", core);
            },
            SIGSEGV | 0x80, R"(crash of pid 4242 \(SIGSEGV\) not captured: no core read: \S+: a symbolic link, not followed)",
            false},
        {"a second link to another file",
            [core, written] {
                written();
                fs::create_hard_link(core, core.string() + ".elsewhere");
            },
            SIGSEGV | 0x80, R"(.* not captured: no core read: \S+/core\.4242 is linked elsewhere too)", false},
        {"a directory", [core] { fs::create_directories(core); }, SIGSEGV | 0x80,
            R"(.* not captured: no core read: \S+/core\.4242 is not a regular file)", false},
        {"written before the instance started",
            [core, written] {
                written();
                SetModificationTime(core, (time(nullptr) - 3600) * 1000LL);
            },
            SIGSEGV | 0x80, R"(.* not captured: no core read: \S+/core\.4242 is older than the instance)", false},
        {"another user's",
            [core, written] {
                written();
                EXPECT_EQ(chown(core.c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0) << strerror(errno);
            },
            SIGSEGV | 0x80, R"(.* not captured: no core read: \S+/core\.4242 is not the watchdog's user's)", false},
        {"handed to systemd-coredump: its record read",
            [] {
                WriteFile(FakeProcDir() + "/sys/kernel/core_pattern", "|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
                FakeJournal(CoredumpRecord("0"));
            },
            SIGSEGV | 0x80,
            R"(crash captured in \d+\.\d\d s: signature [0-9a-f]{16} \(SIGSEGV in korvelW618Service ParsePrinterStatus\(\)\), report \S+)",
            false},
        {"handed to systemd-coredump: a record another user wrote is none",
            [] {
                WriteFile(FakeProcDir() + "/sys/kernel/core_pattern", "|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
                FakeJournal(CoredumpRecord("1000"));
            },
            SIGSEGV | 0x80, R"(.* not captured: no core read: systemd-coredump kept no record of it within 60 s)", false},
        {"handed to systemd-coredump: a record of another program that got the PID is none",
            [] {
                WriteFile(FakeProcDir() + "/sys/kernel/core_pattern", "|/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n");
                FakeJournal(CoredumpRecord("0", "/usr/bin/korvelW618ServiceUpdater"));
            },
            SIGSEGV | 0x80, R"(.* not captured: no core read: systemd-coredump kept no record of it within 60 s)", false},
        {"handed to another program",
            [] { WriteFile(FakeProcDir() + "/sys/kernel/core_pattern", "|/usr/share/apport/apport %p %s %c\n"); },
            SIGSEGV | 0x80, R"(.* not captured: no core here: core_pattern hands cores to apport)", false},
    };
    std::string kernelSignature;
    for (const auto &c : cases) {
        if (std::string(c.name) == "another user's" && geteuid() != 0)
            continue; // nothing but root can make a file another user's
        SCOPED_TRACE(c.name);
        CleanRoot();
        SetLogEnable(true);
        FakeWorld world;
        fs::create_directories(cores);
        FakeStackTool(CoreOutput());
        c.arrange();
        const auto there = [core] { return fs::symlink_status(core).type() != fs::file_type::not_found; };
        const bool planted = there();
        const ToolsFirst tools;
        world.ending = {{2, 4242, c.status, ""}};
        // The pause after the start, or while a record is waited for, the one a minute later.
        world.fakeClock = true;
        world.wallMs = time(nullptr) * 1000LL; // the files' times are the real clock's
        world.onPause = [&world] { world.bootMs += 31000; };
        world.stopAtSleep = 5;
        RunLoop();
        const std::vector<std::string> lines = Crashes();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << lines[0];
        // One crash, one signature, wherever its frames came from.
        std::smatch signature;
        if (std::regex_search(lines[0], signature, std::regex("signature ([0-9a-f]{16})"))) {
            if (kernelSignature.empty())
                kernelSignature = signature[1];
            EXPECT_EQ(signature[1], kernelSignature);
        }
        const std::string calls = ReadFile(fs::path(kPackageRoot) / "tools" / "calls");
        EXPECT_EQ(calls.empty(), !c.read) << calls;
        if (c.read) {
            EXPECT_NE(calls.find("--core=/proc/self/fd/3"), std::string::npos) << calls;
            EXPECT_FALSE(fs::exists(core)) << "the core was left behind";
            std::smatch report;
            ASSERT_TRUE(std::regex_search(lines[0], report, std::regex(R"(report (\S+))")));
            const std::string text = ReadFile(report[1].str());
            for (const char *expected : {"korvelW618Service crashed (SIGSEGV, core dumped)", "thread 4242 crashed (SIGSEGV)",
                     "key: korvelW618Service ParsePrinterStatus < main", "thread 4243 thread"})
                EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
        } else {
            EXPECT_EQ(there(), planted) << "what lay at the core's name was removed";
        }
    }
}

// The kernel writes a core named relative to core_pattern into the directory the crashing instance
// works in, as /proc showed it while it ran: read and removed there. Not in a directory put at
// that path since.
TEST_F(CrashCaptureTest, CoreInTheInstancesOwnWorkingDirectoryIsReadAndRemoved)
{
    const fs::path work = fs::path(kPackageRoot) / "work";
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "the directory replaced since" : "its own directory");
        CleanRoot();
        SetLogEnable(true);
        FakeWorld world;
        WriteFile(FakeProcDir() + "/sys/kernel/core_pattern", "core\n");
        FakeStackTool(CoreOutput());
        fs::create_directories(work);
        const fs::path instance = fs::path(FakeProcDir()) / "4242";
        fs::create_directories(instance);
        WriteFile(instance / "status", "Uid:\t" + std::to_string(geteuid()) + "\t" + std::to_string(geteuid()) + "\t0\t0\n");
        fs::create_directory_symlink(work, instance / "cwd");
        const ToolsFirst tools;
        world.ending = {{2, 4242, SIGSEGV | 0x80, ""}};
        world.fakeClock = true;
        world.wallMs = time(nullptr) * 1000LL;
        world.onPause = [&] {
            if (world.trace.size() == 2) { // the crash, once the first check has seen it at work
                if (replaced) {
                    fs::rename(work, work.string() + ".old");
                    fs::create_directories(work);
                }
                WriteFile(work / "core", "ELF core");
            }
        };
        world.stopAtSleep = 4;
        RunLoop();
        const std::vector<std::string> lines = Crashes();
        ASSERT_EQ(lines.size(), 1u);
        if (replaced) {
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(".* not captured: no core read: \\S+/work/: not the directory "
                                                              "the instance worked in")))
                << lines[0];
            EXPECT_TRUE(fs::exists(work / "core")) << "a file in another directory was removed";
        } else {
            EXPECT_TRUE(std::regex_match(lines[0], std::regex("crash captured in .*ParsePrinterStatus.*"))) << lines[0];
            EXPECT_FALSE(fs::exists(work / "core")) << "the core was left behind";
        }
    }
}

// A crash loop: the same crash said once a minute, and the crashes left out since counted in an
// event of their own once a minute has passed, though no crash of that kind came after them.
TEST_F(CrashCaptureTest, CrashLoopIsSaidOnceAMinuteAndEveryCrashCounted)
{
    FakeWorld world;
    const ToolsFirst tools;
    const fs::path cores = CrashingWorld(&world, 5);
    for (int i = 0; i < 5; ++i)
        WriteFile(cores / ("core." + std::to_string(4242 + i)), "ELF core");
    world.stopAtSleep = 80;
    RunLoop();
    const std::vector<std::string> lines = Crashes();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("crash captured in .*ParsePrinterStatus.*"))) << lines[0];
    const std::vector<std::string> messages = LogMessages();
    const std::regex leftOut("4 more crashes since the last such line: [0-9a-f]{16} \\(SIGSEGV in korvelW618Service "
                             "ParsePrinterStatus\\(\\)\\)");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                  [&](const std::string &m) { return std::regex_match(m, leftOut); }),
        1)
        << ::testing::PrintToString(messages);
}

// A crash loop that goes on past the minute: the crash said again once a minute carries the
// crashes left out since (WATCHDOG_CRASH_NOT_REPORTED), and the last minute's come in an event of
// their own: every crash reaches the fleet, counted once.
TEST_F(CrashCaptureTest, ACrashLoopPastTheMinuteCountsEveryCrashInItsEvents)
{
    JournalReceiver journal;
    FakeWorld world;
    const ToolsFirst tools;
    constexpr int kCrashes = 150; // two minutes and a half, a crash a second
    const fs::path cores = CrashingWorld(&world, kCrashes);
    int pauses = 0;
    world.onPause = [&] {
        // The core of the crash the next check reaps, written as it crashes, by the world's clock.
        const fs::path core = cores / ("core." + std::to_string(4242 + pauses++));
        WriteFile(core, "ELF core");
        const timespec written[2] = {{world.wallMs / 1000, 0}, {world.wallMs / 1000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, core.c_str(), written, 0), 0);
        journal.Entries(); // the socket queues only a few
    };
    world.stopAtSleep = kCrashes + 80;
    RunLoop();
    long long counted = 0;
    int said = 0;
    for (const auto &entry : journal.Entries()) {
        const auto id = entry.find("MESSAGE_ID");
        if (id == entry.end() || (id->second != kEventCrash && id->second != kEventCrashesNotReported))
            continue;
        const auto leftOut = entry.find("WATCHDOG_CRASH_NOT_REPORTED");
        said += id->second == kEventCrash ? 1 : 0;
        counted += (id->second == kEventCrash ? 1 : 0) + (leftOut != entry.end() ? std::stoll(leftOut->second) : 0);
    }
    EXPECT_EQ(said, 3) << "once a minute";
    EXPECT_EQ(counted, kCrashes);
}

} // namespace
