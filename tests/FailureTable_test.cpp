#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include "Builds.h"
#include "FailureTable.h"
#include "TableText.h"
#include "Report.h"
#include "Journals.h"
#include "WatchdogConfig.h"

namespace {

// fields is pasted in as raw JSON members, with no comma before or after them, so a case can hold
// a value of another JSON type.
QByteArray EventLine(const QByteArray &fields)
{
    return R"({"MESSAGE_ID":")" + QByteArray(kEventHeartbeatTimeout) + R"(",)" + fields + "}";
}

// The machine ID is the given text repeated to 32 characters, "1" giving 32 ones, so machine must
// not be empty. The entry is made of machine ID and seconds alone: two calls with the same pair
// stand for one journal entry sent twice, whatever their signature or threads.
HangEvent Event(const char *signature, const char *machine, long long seconds, const QByteArray &threads = "t")
{
    HangEvent event;
    event.signature = signature;
    event.hostname = QByteArray("host-") + machine;
    event.machineId = QByteArray(machine).repeated(32 / static_cast<int>(strlen(machine)));
    event.realtimeUsec = seconds * 1000000;
    event.where = "in WaitForPrinter";
    event.threads = threads;
    event.entry = event.machineId + " " + QByteArray::number(seconds);
    return event;
}

// Local time, as the table's own times must be for the expected texts to match in whatever zone
// the tests run.
QByteArray When(long long seconds)
{
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000).toString("yyyy-MM-dd hh:mm:ss").toLatin1();
}

FrameName NoNames(const QByteArray &, unsigned long long) { return FrameName(); }

} // namespace

TEST(HangTableTest, EventsAreReadAsJournalctlWritesThem)
{
    struct Case {
        const char *what;
        QByteArray line;
        bool isEvent;
        QByteArray signature;
        QByteArray threads;
    };
    const Case cases[] = {
        {"strings", EventLine(R"("WATCHDOG_HANG_SIGNATURE":"5a1e","WATCHDOG_HANG_THREADS":"main: sleeping\nio: running",)"
                              R"("_HOSTNAME":"p1","_MACHINE_ID":"ab","__REALTIME_TIMESTAMP":"1764583200000001",)"
                              R"("_BOOT_ID":"b0","__MONOTONIC_TIMESTAMP":"77")"),
            true, "5a1e", "main: sleeping\nio: running"},
        // journalctl writes a value that is not printable text as its bytes.
        {"bytes", EventLine(R"("WATCHDOG_HANG_SIGNATURE":"5a1e","WATCHDOG_HANG_THREADS":[109,27,10,105])"), true, "5a1e",
            QByteArray("m\x1b\ni")},
        {"a field given twice: its first value", EventLine(R"("WATCHDOG_HANG_SIGNATURE":["5a1e","77"])"), true, "5a1e", ""},
        {"no capture: no signature, for its build only", EventLine(R"("WATCHDOG_HANG_SIGNATURE":"")"), true, "", ""},
        {"an hourly restart, for its build only",
            R"({"MESSAGE_ID":")" + QByteArray(kEventHourlyRestart) + R"(","WATCHDOG_HANG_SIGNATURE":"5a1e"})", true, "", ""},
        {"another kind of decision",
            R"({"MESSAGE_ID":")" + QByteArray(kEventRecovered) + R"(","WATCHDOG_HANG_SIGNATURE":"5a1e"})", false, "", ""},
        {"not JSON", "MESSAGE_ID=" + QByteArray(kEventHeartbeatTimeout), false, "", ""},
        {"a line cut short", EventLine(R"("WATCHDOG_HANG_SIGNATURE":"5a1e")").chopped(3), false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HangEvent event;
        ASSERT_EQ(ParseHangEvent(c.line, &event), c.isEvent);
        if (!c.isEvent)
            continue;
        EXPECT_EQ(event.signature, c.signature);
        EXPECT_EQ(event.threads, c.threads);
    }
    HangEvent event;
    ASSERT_TRUE(ParseHangEvent(cases[0].line, &event));
    EXPECT_EQ(event.hostname, "p1");
    EXPECT_EQ(event.machineId, "ab");
    EXPECT_EQ(event.realtimeUsec, 1764583200000001LL);
    EXPECT_EQ(event.entry, "ab b0 77 1764583200000001");
}

TEST(HangTableTest, OneLineASignatureWithItsCountMachinesAndTimesTheLatestAsExample)
{
    // Events need not arrive in time order: the one at 500 comes after the one at 3000, and must
    // move the first time back without becoming the example. With the repeat at 3000 dropped, aaaa
    // has 3 hangs and bbbb 1, so 4 in total.
    HangTable table;
    AddHang(&table, Event("aaaa", "1", 1000, "older on 1"));
    AddHang(&table, Event("bbbb", "1", 2000));
    AddHang(&table, Event("aaaa", "2", 3000, "latest on 2"));
    AddHang(&table, Event("aaaa", "1", 500, "oldest, read late"));
    // Sent again by the printer's upload, which did not learn that the collector took it.
    AddHang(&table, Event("aaaa", "2", 3000, "latest on 2"));
    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(table, NoNames, &unnamed);

    EXPECT_TRUE(text.startsWith("4 hangs of 2 signatures on 2 machines, " + When(500) + " to " + When(3000) + "\n"))
        << text.constData();
    const int rowA = text.indexOf("\naaaa                  3        2 " + When(500) + " " + When(3000) + " hang\n");
    const int rowB = text.indexOf("\nbbbb                  1        1 " + When(2000) + " " + When(2000) + " hang\n");
    EXPECT_GE(rowA, 0) << text.constData();
    EXPECT_GT(rowB, rowA) << "most hangs first";
    const int blockA = text.indexOf("\nsignature aaaa: 3 hangs on 2 machines\n");
    ASSERT_GE(blockA, 0) << text.constData();
    const QByteArray a = text.mid(blockA, text.indexOf("\nsignature bbbb:") - blockA);
    EXPECT_NE(a.indexOf("  machines: host-1 (11111111) 2, host-2 (22222222) 1\n"), -1) << a.constData();
    EXPECT_NE(a.indexOf("  threads on host-2 (22222222) at " + When(3000) + ":\n    latest on 2\n"), -1) << a.constData();
    EXPECT_EQ(a.indexOf("older"), -1);
    EXPECT_NE(text.indexOf("\nsignature bbbb: 1 hang on 1 machine\n"), -1) << text.constData();

    EXPECT_EQ(HangTableText(HangTable(), NoNames, &unnamed), "0 hangs of 0 signatures on 0 machines\n");
}

// Crashes beside hangs, each counted with those its printer left out of the journal; every death by
// how it ended, once however often the collector holds its entry.
TEST(HangTableTest, CrashesBesideHangsAndDeathsByHowTheyEnded)
{
    const auto line = [](const char *id, const QByteArray &fields, const char *machine, int second) {
        return R"({"MESSAGE_ID":")" + QByteArray(id) + R"(",)" + fields + R"(,"_HOSTNAME":"host-)" + machine
            + R"(","_MACHINE_ID":")" + QByteArray(machine).repeated(32) + R"(","_BOOT_ID":"b","__MONOTONIC_TIMESTAMP":")"
            + QByteArray::number(second) + R"(","__REALTIME_TIMESTAMP":")" + QByteArray::number(second * 1000000LL) + R"("})";
    };
    const QByteArray crash = R"x("WATCHDOG_CRASH_SIGNATURE":"cccc","WATCHDOG_CRASH_WHERE":"SIGSEGV in korvelW618Service ParsePrinterStatus()","WATCHDOG_CRASH_THREADS":"crashed (SIGSEGV))x";
    // Each machine's entries in the order of its journal (its boot's monotonic time), as the
    // collector's files give them.
    const QList<QByteArray> lines = {
        line(kEventServiceNotFound, R"("WATCHDOG_DEATH":"exit status 1")", "1", 10),
        line(kEventServiceNotFound, R"("WATCHDOG_DEATH":"exit status 1")", "2", 11),
        line(kEventServiceNotFound, R"("WATCHDOG_DEATH":"exit status 1")", "2", 11), // sent twice
        line(kEventServiceNotFound, R"("WATCHDOG_DEATH":"SIGKILL, OOM killer")", "2", 12),
        line(kEventServiceNotFound, R"("WATCHDOG_REASON":"service not found")", "2", 13), // an older watchdog's
        line(kEventServiceNotFound, R"("WATCHDOG_DEATH":"SIGSEGV, core dumped")", "1", 999),
        line(kEventCrash, crash + R"(")", "1", 1000),
        line(kEventCrash, crash + R"(","WATCHDOG_CRASH_NOT_REPORTED":"4")", "2", 2000),
        line(kEventCrash, crash + R"(")", "2", 2000), // sent twice
        // the crashes left out at the end of a crash loop
        line(kEventCrashesNotReported, crash.left(crash.indexOf(R"(,"WATCHDOG_CRASH_THREADS")")) + R"(,"WATCHDOG_CRASH_NOT_REPORTED":"3")", "1", 1500),
        line(kEventCrash, R"("WATCHDOG_CRASH_NO_CORE":"no core: ...")", "2", 2100), // nothing to group by
        line(kEventHeartbeatTimeout, R"("WATCHDOG_HANG_SIGNATURE":"aaaa","WATCHDOG_HANG_WHERE":"in WaitForPrinter")", "1", 3000),
    };
    HangTable table;
    for (const QByteArray &each : lines) {
        HangEvent event;
        if (ParseHangEvent(each, &event))
            AddHang(&table, event);
    }
    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(table, NoNames, &unnamed);
    EXPECT_TRUE(text.startsWith("1 hang and 9 crashes of 2 signatures on 2 machines, ")) << text.constData();
    const int crashRow = text.indexOf("\ncccc                  9        2 " + When(1000) + " " + When(2000) + " crash\n");
    const int hangRow = text.indexOf("\naaaa                  1        1 " + When(3000) + " " + When(3000) + " hang\n");
    EXPECT_GE(crashRow, 0) << text.constData();
    EXPECT_GT(hangRow, crashRow) << "most failures first";
    EXPECT_NE(text.indexOf("\nsignature cccc: 9 crashes on 2 machines\n  machines: host-2 (22222222) 5, host-1 (11111111) 4\n"
                           "  builds: unnamed 9 on 2 machines\n  where: SIGSEGV in korvelW618Service ParsePrinterStatus()\n"),
        -1)
        << text.constData();
    EXPECT_TRUE(text.contains("\n4 deaths of the service (not found by the presence check), by how it ended:\n"
                              "count machines how\n"
                              "    2        2 exit status 1\n"
                              "    1        1 SIGKILL, OOM killer\n"
                              "    1        1 SIGSEGV, core dumped\n"))
        << text.constData();
}

TEST(HangTableTest, OnlyFramesWithoutAFunctionAreNamedHereAndAPrintersTextCannotSteerTheTerminal)
{
    // Frames are parted by a bar with a blank on either side; the bar in operator| has none and
    // must stay part of the function's name.
    const QByteArray threads = "2 threads io\x1b[2J: sleeping, system call read"
                               " | libc.so.6 [f87f] +0xd3592 __GI___nanosleep"
                               " | korvelW618Service [a91fd8] +0x1151"
                               " | korvelW618Service [a91fd8] +0x1200 Flags::operator|(Flags)"
                               " | korvelW618Service [0c0c] +0x10"
                               " | korvelW618Service [../../etc/x] +0x10"
                               " | ...\n"
                               "and 3 threads more, in the report\n";
    QList<QByteArray> asked;
    const FrameNamer namer = [&asked](const QByteArray &buildId, unsigned long long offset) {
        asked.append(buildId + "+" + QByteArray::number(offset, 16));
        return buildId == "a91fd8" ? FrameName{"Outer()", "/debug/a9/1fd8.debug"} : FrameName();
    };
    HangTable table;
    AddHang(&table, Event("aaaa", "1", 1000, threads));
    table.groups[0].example.where = "io\x07 in Outer";
    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(table, namer, &unnamed);

    // Of the two a91fd8 frames only the one at 0x1151 lacks a function and is looked up. 0c0c is
    // looked up without success and so reported as unnamed; the path in place of a build-id is
    // neither looked up nor reported, though its frame is still printed.
    EXPECT_EQ(asked, QList<QByteArray>({"a91fd8+1151", "0c0c+10"}));
    EXPECT_EQ(unnamed, QSet<QByteArray>({"0c0c"}));
    EXPECT_NE(text.indexOf("  where: io? in Outer\n"), -1) << text.constData();
    EXPECT_NE(text.indexOf("\n    2 threads io?[2J: sleeping, system call read\n"
                           "      #0 libc.so.6 [f87f] +0xd3592 __GI___nanosleep\n"
                           "      #1 korvelW618Service [a91fd8] +0x1151 Outer(), named here from /debug/a9/1fd8.debug\n"
                           "      #2 korvelW618Service [a91fd8] +0x1200 Flags::operator|(Flags)\n"
                           "      #3 korvelW618Service [0c0c] +0x10\n"
                           "      #4 korvelW618Service [../../etc/x] +0x10\n"
                           "      ...\n"
                           "    and 3 threads more, in the report\n"),
        -1)
        << text.constData();
    EXPECT_EQ(text.indexOf('\x1b'), -1);
}

// A base of 0 is a valid answer, so failure has a value of its own, -1, whether the file is not
// ELF or does not exist.
TEST(HangTableTest, ModuleBaseIsTheLowestLoadAddressOfAnElfFile)
{
    // This test program is position-independent, as Debian builds programs: it loads at 0.
    EXPECT_EQ(ModuleBase("/proc/self/exe"), 0);
    QTemporaryFile notElf;
    ASSERT_TRUE(notElf.open());
    notElf.write("#!/bin/sh\nexit 0\n");
    // ModuleBase is given only the name, so the text must have left the buffer first, or it would
    // find an empty file.
    notElf.flush();
    EXPECT_EQ(ModuleBase(notElf.fileName()), -1);
    EXPECT_EQ(ModuleBase("/nonexistent"), -1);
}

// What a printer sends cannot steer the operator's terminal, nor name a file to read: a host name's
// control characters are shown as "?"; a build-id of other characters than hex digits is never
// looked up, whatever its length.
TEST(HangTableTest, HostNamesShownWithoutControlCharactersAndOnlyHexBuildIdsLookedUp)
{
    // The two paths are 12 and 11 characters long, an even and an odd length, and both are turned
    // down, as is the empty build-id. 0C0C counts as hex and is looked up in lower case.
    HangEvent event = Event("aaaa", "1", 1000,
        "main: sleeping | korvelW618Service [../../etc/xy] +0x10 | korvelW618Service [../../etc/x] +0x10"
        " | korvelW618Service [0C0C] +0x10 | korvelW618Service [] +0x10\n");
    event.hostname = "printer\x1b]0;owned\x07";
    HangTable table;
    AddHang(&table, event);
    event.hostname = "printer-2";
    // Without a new entry the second event would pass for a copy of the first, and its host name
    // would not be counted.
    event.entry += " again";
    AddHang(&table, event);
    QList<QByteArray> asked;
    const FrameNamer namer = [&asked](const QByteArray &buildId, unsigned long long) {
        asked.append(buildId);
        return FrameName();
    };
    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(table, namer, &unnamed);
    EXPECT_EQ(asked, QList<QByteArray>({"0c0c"}));
    for (const char control : {'\x1b', '\x07'})
        EXPECT_EQ(text.indexOf(control), -1) << text.constData();
    EXPECT_NE(text.indexOf("  machines: printer?]0;owned? (11111111) 1, printer-2 (11111111) 1\n"), -1) << text.constData();
    EXPECT_NE(text.indexOf("under 2 host names (printer-2, printer?]0;owned?)"), -1) << text.constData();
}

// However many events, the table keeps what grows with signatures and machines only: an entry
// sent again is counted once among its machine's latest, without a set of every entry.
TEST(HangTableTest, MemoryGrowsWithMachinesAndSignaturesNotEvents)
{
    HangTable table;
    for (int i = 0; i < 100000; ++i) {
        HangEvent event = Event(i % 2 == 0 ? "aaaa" : "bbbb", i % 3 == 0 ? "1" : "2", i);
        AddHang(&table, event);
        AddHang(&table, event); // sent again at once
        if (i >= 3) {
            // i - 3 leaves the same remainder by 3 as i, so the copy has the earlier event's
            // machine and entry; its signature is the other one, as 3 is odd, so the entry alone
            // must give it away. Machine 2 has events 1, 2, 4, 5: at i = 4 the copy of 1 follows 2
            // and 4, so at least a machine's last three entries must be remembered.
            event = Event(i % 2 == 0 ? "aaaa" : "bbbb", i % 3 == 0 ? "1" : "2", i - 3);
            AddHang(&table, event); // sent again after the machine's next events
        }
    }
    EXPECT_EQ(table.hangs, 100000);
    EXPECT_EQ(table.groups.size(), 2);
    EXPECT_EQ(table.recent.size(), 2);
    EXPECT_EQ(table.hostname.size(), 2);
    EXPECT_TRUE(table.cloned.isEmpty());
    for (const HangGroup &group : table.groups)
        EXPECT_EQ(group.counts.size(), 2);
}

// A peer sending a new signature, host name or death's words with every event: past each bound
// nothing more is kept, every event is still counted, and the table says what it left out.
TEST(HangTableTest, AFloodOfSignaturesAndHostNamesStopsAtTheBoundsAndIsSaid)
{
    HangTable table;
    // Places go to the first to come. In rounds 0 to 2 aaaa and three deaths' words take four of
    // the 5, in round 3 s3 takes the last, and whatever is new after that is only counted: 996
    // hangs and 997 deaths.
    table.bounds = {/*signatures*/ 5, /*machines*/ 4, /*pairs*/ 6, /*blocks*/ 1};
    for (int i = 0; i < 1000; ++i) {
        const QByteArray n = QByteArray::number(i);
        HangEvent hang = Event(i < 3 ? "aaaa" : "s" + n, "1", i);
        hang.hostname = "flood-" + n; // one machine ID under ever new host names
        hang.entry = n;
        AddHang(&table, hang);
        HangEvent death = Event("", "2", i);
        death.kind = HangEvent::Death;
        death.death = "words " + n;
        // The same text as the hang's entry, but under another machine ID, so neither passes for a
        // copy of the other.
        death.entry = n;
        AddHang(&table, death);
    }
    EXPECT_EQ(table.hangs, 1000);
    EXPECT_LE(table.groups.size() + table.deaths.size(), 5);
    EXPECT_LE(table.recent.size(), 4);
    EXPECT_LE(table.pairs, 6);
    EXPECT_LE(table.cloned.value(Event("", "1", 0).machineId).size(), 4);
    long long grouped = 0, deaths = 0;
    for (const HangGroup &group : table.groups)
        grouped += group.count;
    for (const long long each : table.deaths)
        deaths += each;
    EXPECT_EQ(grouped + table.pastSignatures, 1000);
    EXPECT_EQ(deaths + table.pastDeaths, 1000);

    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(table, NoNames, &unnamed);
    EXPECT_NE(text.indexOf("\nbound reached: " + QByteArray::number(table.pastSignatures)
                  + " failures of signatures past the table's first 5 (with the deaths' words) in the totals only\n"),
        -1)
        << text.constData();
    // aaaa under three host names and three deaths' words on machine 2 fill the 6 places for
    // machines of rows; the single event of s3 finds none left and is the 1 here.
    EXPECT_NE(text.indexOf("\nbound reached: 1 event of machines past the table's 4 machines or 6 machines of rows counted without their machine\n"),
        -1)
        << text.constData();
    // The three hangs share a machine ID but not a host name, and each name counts as a machine.
    EXPECT_NE(text.indexOf("\nsignature aaaa: 3 hangs on 3 machines\n"), -1) << text.constData();
    EXPECT_EQ(text.indexOf("\nsignature s3:"), -1) << "a block for the first only";
    EXPECT_NE(text.indexOf("\nand 1 signature more, with fewer failures: their rows are above"), -1) << text.constData();
    EXPECT_NE(text.indexOf("\n1000 deaths of the service"), -1) << text.constData();
    EXPECT_NE(text.indexOf("\n  " + QByteArray::number(table.pastDeaths)
                  + "        ? in other words, past the table's bound of 5 signatures and words\n"),
        -1)
        << text.constData();
}

// A certified peer writes what it likes: the crashes it says it left out, as large as it likes,
// saturate rather than wrap (the headline, the row and the machine's count alike).
TEST(HangTableTest, CountsSaturateWhateverNumberAPeerWrites)
{
    const auto crash = [](const QByteArray &leftOut, const char *id = kEventCrash) {
        return R"({"MESSAGE_ID":")" + QByteArray(id) + R"(","WATCHDOG_CRASH_SIGNATURE":"cccc","_HOSTNAME":"p1",)"
            R"("_MACHINE_ID":"ab","__REALTIME_TIMESTAMP":"1764583200000000","WATCHDOG_CRASH_NOT_REPORTED":")"
            + leftOut + R"("})";
    };
    struct Case {
        QByteArray leftOut;
        long long count;
    };
    const Case cases[] = {{"", 1}, {"0", 1}, {"4", 5}, {"2147483647", 2147483648LL}, {"9223372036854775806", LLONG_MAX},
        {"9223372036854775807", LLONG_MAX}, {"99999999999999999999999", LLONG_MAX}, {"-5", 1}, {"12abc", 1}, {"1e9", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leftOut.constData());
        HangEvent event;
        ASSERT_TRUE(ParseHangEvent(crash(c.leftOut), &event));
        EXPECT_EQ(event.count, c.count);
    }
    HangEvent event;
    EXPECT_FALSE(ParseHangEvent(crash("-5", kEventCrashesNotReported), &event)) << "no crash left out";

    HangTable table;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ParseHangEvent(crash("9223372036854775807"), &event));
        event.entry = QByteArray::number(i);
        AddHang(&table, event);
    }
    ASSERT_TRUE(ParseHangEvent(crash("9223372036854775807", kEventCrashesNotReported), &event));
    AddHang(&table, event);
    EXPECT_EQ(table.crashes, LLONG_MAX);
    ASSERT_EQ(table.groups.size(), 1);
    EXPECT_EQ(table.groups.first().count, LLONG_MAX);
    EXPECT_EQ(table.groups.first().counts.value(MachineKey(event)), LLONG_MAX);
    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(table, NoNames, &unnamed);
    EXPECT_TRUE(text.startsWith("0 hangs and 9223372036854775807 crashes of 1 signature on 1 machine, ")) << text.constData();
    EXPECT_NE(text.indexOf(" p1 (ab) 9223372036854775807\n"), -1) << text.constData();
}

// Host names and machine IDs no longer than a real machine's, and one machine ID counted under a
// bounded number of host names: a peer writing ever new long names grows neither the table nor its
// text, and the table says what it counted without a machine.
TEST(HangTableTest, TheLongestNamesAreCutAndOneMachineIdsHostNamesBounded)
{
    const QByteArray longName = QByteArray(508, 'h');
    HangEvent event;
    ASSERT_TRUE(ParseHangEvent(EventLine(R"("WATCHDOG_HANG_SIGNATURE":"5a1e","_HOSTNAME":")" + longName
                                   + R"(","_MACHINE_ID":")" + QByteArray(512, 'a') + R"(")"),
        &event));
    EXPECT_EQ(event.hostname, QByteArray(kTableHostNameBytes, 'h'));
    EXPECT_EQ(event.machineId, QByteArray(kTableMachineIdBytes, 'a'));

    HangTable table;
    table.bounds.hostNames = 4;
    for (int i = 0; i < 1000; ++i) {
        HangEvent hang = Event("aaaa", "1", i);
        hang.hostname = QByteArray::number(i).rightJustified(kTableHostNameBytes, 'h');
        hang.entry = QByteArray::number(i);
        AddHang(&table, hang);
    }
    HangEvent other = Event("aaaa", "2", 5000);
    AddHang(&table, other);
    EXPECT_EQ(table.hangs, 1001);
    EXPECT_EQ(table.recent.size(), 5);
    EXPECT_EQ(table.cloned.value(Event("", "1", 0).machineId).size(), 4);
    EXPECT_EQ(table.pastHostNames, 996);
    EXPECT_EQ(table.pastMachines, 0);
    ASSERT_EQ(table.groups.size(), 1);
    EXPECT_EQ(table.groups.first().machines.size(), 5);
    EXPECT_EQ(table.groups.first().count, 1001);

    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(table, NoNames, &unnamed);
    EXPECT_NE(text.indexOf("\nbound reached: 996 events of host names past a machine ID's first 4 counted without their machine\n"),
        -1)
        << text.constData();
    EXPECT_NE(text.indexOf("\nmachine ID 11111111 under 4 host names ("), -1) << text.constData();
    EXPECT_NE(text.indexOf("(printers cloned from one image keep its /etc/machine-id); 996 events under further host names "
                           "counted without their machine\n"),
        -1)
        << text.constData();
    for (const QByteArray &line : text.split('\n'))
        EXPECT_LT(line.size(), 1000) << line.left(200).constData();
}

// The bound on machines of rows alone: ever new machines, few of them a row each, within the
// bound on machines; past it, counted in their row without their machine, and said.
TEST(HangTableTest, MachinesOfRowsStopAtTheirBound)
{
    HangTable table;
    table.bounds = {/*signatures*/ 10, /*machines*/ 100, /*pairs*/ 3, /*blocks*/ 10};
    for (int i = 0; i < 5; ++i) {
        HangEvent hang = Event("aaaa", QByteArray::number(i + 1).constData(), i);
        AddHang(&table, hang);
        HangEvent death = hang;
        death.kind = HangEvent::Death;
        death.death = "exit status 3";
        death.entry += " death";
        AddHang(&table, death);
    }
    EXPECT_EQ(table.recent.size(), 5);
    EXPECT_EQ(table.pairs, 3);
    ASSERT_EQ(table.groups.size(), 1);
    EXPECT_EQ(table.groups.first().count, 5);
    EXPECT_EQ(table.groups.first().machines.size() + table.deathMachines.value("exit status 3").size(), 3);
    EXPECT_EQ(table.pastMachines, 7);
    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(table, NoNames, &unnamed);
    EXPECT_NE(text.indexOf("\nbound reached: 7 events of machines past the table's 100 machines or 3 machines of rows "
                           "counted without their machine\n"),
        -1)
        << text.constData();
}

// The files of several collectors in the order they are read: each peer's files together, in
// the order of their first entries (a header that gave none, last), so that an entry two
// collectors hold, or one sent again, is read after its first copy.
TEST(JournalOrderTest, EachPeersFilesTogetherInTheOrderTheyBegin)
{
    const QStringList files = {"one/remote-p2.journal", "two/remote-p1.journal", "one/remote-p1.journal",
        "one/remote-p1@aa-1-0000000000000010.journal", "two/remote-p1@bb-2-0000000000000005.journal",
        "one/remote-p3.journal", "two/remote-p3.journal", "two/remote-p1@0005f00-1234.journal~"};
    EXPECT_EQ(JournalOrder(files, {7, 40, 30, 16, 5, 9, 9}),
        QStringList({"two/remote-p1@bb-2-0000000000000005.journal", "one/remote-p1@aa-1-0000000000000010.journal",
            "one/remote-p1.journal", "two/remote-p1.journal", "two/remote-p1@0005f00-1234.journal~",
            "one/remote-p2.journal", "one/remote-p3.journal", "two/remote-p3.journal"}));
    EXPECT_TRUE(JournalOrder({}, {}).isEmpty());
}

namespace {

// A restart or crash of build (its version and build-id) on machine, at seconds, after cycles.
HangEvent BuildEvent(HangEvent::Kind kind, const char *build, const char *machine, long long seconds, long long cycles,
    const char *signature = "")
{
    HangEvent event = Event(signature, machine, seconds);
    event.kind = kind;
    event.version = build;
    event.buildId = QByteArray(build).replace(".", "").repeated(40).left(40);
    event.cycles = kind == HangEvent::Crash ? 0 : cycles;
    event.death = kind == HangEvent::Death ? "exit status 3" : "";
    event.entry += QByteArray(" ") + build + " " + QByteArray::number(kind) + " " + signature;
    return event;
}

QByteArray BuildRowOf(const QByteArray &text, const QByteArray &name)
{
    const int at = text.indexOf("\n" + name + " ");
    return at < 0 ? QByteArray() : text.mid(at + 1, text.indexOf('\n', at + 1) - at - 1);
}

} // namespace

namespace {

// The entry of a printer's journal: its own boot, and a monotonic time that grows with its clock.
HangEvent OnPrinter(HangEvent event)
{
    event.boot = "boot of " + event.machineId;
    event.monotonic = static_cast<unsigned long long>(event.realtimeUsec) + 1;
    return event;
}

// build run on machine for hours (an hourly restart an hour, from start on, in seconds), with
// failures hangs of signature among them: the machine's entries in its journal's order.
std::vector<HangEvent> BuildRan(const char *build, const QByteArray &machine, long long hours, long long failures,
    long long start = 0, const char *signature = "aaaa")
{
    std::vector<HangEvent> events;
    for (long long h = 1; h <= hours; ++h)
        events.push_back(OnPrinter(BuildEvent(HangEvent::Hourly, build, machine.constData(), start + h * 3600, 3600)));
    // Half a second off the hour, so that no two entries share a time.
    const long long step = std::max(1LL, hours) * 3600 * 1000000 / std::max(1LL, failures);
    for (long long i = 0; i < failures; ++i) {
        HangEvent hang = BuildEvent(HangEvent::Hang, build, machine.constData(), start, 0, signature);
        hang.realtimeUsec += 500000 + i * step;
        events.push_back(OnPrinter(hang));
    }
    std::stable_sort(events.begin(), events.end(),
        [](const HangEvent &a, const HangEvent &b) { return a.realtimeUsec < b.realtimeUsec; });
    return events;
}

// The events, from since on (microseconds; -1 for all), added to the table.
void Add(HangTable *table, const std::vector<HangEvent> &events, long long since = -1)
{
    for (const HangEvent &event : events)
        if (event.realtimeUsec >= since)
            AddHang(table, event);
}

// A fleet: build on printers machines named prefix0, prefix1, ..., each hours long with failures.
std::vector<HangEvent> Fleet(const char *build, const char *prefix, int printers, long long hours, long long failures,
    long long start = 0)
{
    std::vector<HangEvent> events;
    for (int i = 0; i < printers; ++i) {
        const std::vector<HangEvent> one = BuildRan(build, prefix + QByteArray::number(i), hours, failures, start);
        events.insert(events.end(), one.begin(), one.end());
    }
    return events;
}

const double kNoLimit = std::numeric_limits<double>::quiet_NaN();

QByteArray Day(long long day) { return QDateTime::fromSecsSinceEpoch(day * 86400, Qt::UTC).toString("yyyy-MM-dd").toLatin1(); }

GateVerdict GateOf(const HangTable &table, const char *build, const char *baseline, double maxRatio = kGateMaxRatio,
    double maxRate = kNoLimit)
{
    const QList<BuildFigures> builds = BuildsFigures(table);
    QByteArray why;
    const int b = FindBuild(table, builds, build, &why), base = FindBuild(table, builds, baseline, &why);
    EXPECT_GE(b, 0) << why.constData();
    EXPECT_GE(base, 0) << why.constData();
    return b < 0 || base < 0 ? GateVerdict() : Gate(table, builds, b, base, maxRatio, maxRate);
}

} // namespace

// Hours from the cycles of each restart (hourly ones too), failures as hangs and deaths, printers
// as the machines that ran the build, those without a failure, those that run it now; each build
// against its baseline; each signature by build, and where it is new or rose.
TEST(BuildTableTest, EachBuildsHoursFailuresPrintersRateAndRatioToItsBaseline)
{
    HangTable table;
    // Build 2.0 read first, but its version is the later: the order is Debian's order of versions.
    for (int i = 0; i < 6; ++i)
        AddHang(&table, BuildEvent(HangEvent::Hang, "2.0", "1", 90000 + i, 360, i < 4 ? "0new" : "0old"));
    for (const char *machine : {"1", "2", "3"})
        for (int hour = 0; hour < 10; ++hour)
            AddHang(&table, BuildEvent(HangEvent::Hourly, "1.0", machine, hour * 3600 + machine[0], 3600));
    AddHang(&table, BuildEvent(HangEvent::Hourly, "1.0", "3", 9 * 3600 + '3', 3600)); // sent again: once
    AddHang(&table, BuildEvent(HangEvent::Hang, "1.0", "1", 50000, 100, "0old"));
    AddHang(&table, BuildEvent(HangEvent::Hang, "1.0", "2", 50001, 100, "")); // no capture: a failure still
    AddHang(&table, BuildEvent(HangEvent::Death, "1.0", "3", 50002, 50));
    HangEvent started = BuildEvent(HangEvent::Death, "1.0", "3", 50003, 10); // never seen running: no failure
    started.death.clear();
    AddHang(&table, started);
    HangEvent crash = BuildEvent(HangEvent::Crash, "1.0", "3", 50004, 0, "0cra");
    crash.count = 3; // two left out
    AddHang(&table, crash);

    // An older watchdog's hang names no build: a row of its own, last, compared with none; the
    // first start of a watchdog (no build yet, no death) counts for none.
    HangEvent older = BuildEvent(HangEvent::Hang, "", "4", 10, 600, "0old");
    older.buildId.clear();
    AddHang(&table, older);
    HangEvent first = BuildEvent(HangEvent::Death, "", "4", 5, 1);
    first.buildId.clear();
    first.death.clear();
    AddHang(&table, first);

    const QList<BuildFigures> builds = BuildsFigures(table);
    ASSERT_EQ(builds.size(), 3);
    EXPECT_TRUE(table.builds.at(builds.at(2).build).buildId.isEmpty());
    EXPECT_EQ(builds.at(2).baseline, -1);
    EXPECT_EQ(builds.at(2).printers, 1);
    EXPECT_DOUBLE_EQ(builds.at(2).hours, 600 / 3600.0);
    const double hours = (3 * 10 * 3600 + 100 + 100 + 50 + 10) / 3600.0;
    const BuildFigures &one = builds.at(0), &two = builds.at(1);
    EXPECT_EQ(table.builds.at(one.build).version, "1.0");
    EXPECT_EQ(one.printers, 3);
    EXPECT_EQ(one.printersNow, 2) << "machine 1 runs 2.0 now";
    EXPECT_EQ(one.crashFree, 0);
    EXPECT_DOUBLE_EQ(one.hours, hours);
    EXPECT_EQ(one.failures, 3);
    EXPECT_DOUBLE_EQ(one.rate, 3 / hours * 1000);
    EXPECT_DOUBLE_EQ(one.dispersion, 1) << "a failure each over like hours";
    EXPECT_DOUBLE_EQ(one.rateInterval.high, PoissonInterval(3).high / hours * 1000);
    EXPECT_TRUE(std::isnan(one.ratio)) << "nothing before the first";
    EXPECT_EQ(two.printers, 1);
    EXPECT_EQ(two.printersNow, 1);
    EXPECT_DOUBLE_EQ(two.hours, 0.6);
    EXPECT_EQ(two.baseline, 0);
    EXPECT_DOUBLE_EQ(two.ratio, (6 / 0.6) / (3 / hours));
    const Interval ratio = RateRatioInterval(6, 0.6, 3, hours);
    EXPECT_DOUBLE_EQ(two.ratioInterval.low, ratio.low);

    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(table, NoNames, &unnamed);
    EXPECT_EQ(BuildRowOf(text, "2.0 (20202020)").simplified(),
        "2.0 (20202020) 1 1 0 % [0 %, 97.5 %] 0.6 6 0 0 10000 " + Bounded(two.rateInterval) + " 1.00 1.0 (10101010) "
            + Figure(two.ratio) + " " + Bounded(ratio) + " " + QByteArray("20").repeated(20))
        << text.constData();
    EXPECT_EQ(BuildRowOf(text, "1.0 (10101010)").simplified(),
        "1.0 (10101010) 3 2 0 % [0 %, 70.8 %] " + Figure(hours) + " 2 3 1 " + Figure(one.rate) + " "
            + Bounded(one.rateInterval) + " 1.00 - - " + QByteArray("10").repeated(20))
        << text.constData();
    // A signature only the later build had is new in it; one both had is not, nor the first build's
    // own; one both had, far more often in the later, rose in it.
    EXPECT_NE(text.indexOf("\n0new                  4        1 "), -1) << text.constData();
    EXPECT_NE(text.indexOf(" hang  new in 2.0 (20202020)\n"), -1) << text.constData();
    EXPECT_EQ(text.count("new in"), 2) << "the row and the block of 0new alone: " << text.constData();
    EXPECT_NE(text.indexOf(" hang  rose in 2.0 (20202020)\n"), -1) << text.constData();
    EXPECT_NE(text.indexOf("\nsignature 0new: 4 hangs on 1 machine\n  machines: host-1 (11111111) 4\n"
                           "  builds: 2.0 (20202020) 4 on 1 machine, 6667 a 1,000 hours; new in 2.0 (20202020)\n"),
        -1)
        << text.constData();
    EXPECT_NE(text.indexOf("  builds: 1.0 (10101010) 1 on 1 machine, " + Figure(1000 / hours)
                  + " a 1,000 hours; 2.0 (20202020) 2 on 1 machine, 3333 a 1,000 hours; unnamed 1 on 1 machine, 6000 a "
                    "1,000 hours; rose in 2.0 (20202020)\n"),
        -1)
        << text.constData();
}

TEST(BuildTableTest, TheGatesThreeAnswers)
{
    // build: failures over hours on one printer; the baseline likewise on another.
    struct Case {
        const char *what;
        long long failures;
        long long hours;
        long long baseFailures;
        long long baseHours;
        double maxRatio;
        double maxRate;
        int status;
    };
    const Case cases[] = {
        {"worse beyond the margin", 7, 25, 3, 100, kGateMaxRatio, kNoLimit, kGateWorse},
        {"worse, but not beyond the margin", 7, 25, 3, 100, 2.5, kNoLimit, kGateCannotTell},
        {"better beyond the margin", 3, 100, 7, 25, kGateMaxRatio, kNoLimit, kGateNotWorse},
        {"the same rate, too few failures to tell", 10, 1, 10, 1, kGateMaxRatio, kNoLimit, kGateCannotTell},
        {"alike over 10^5 hours each", 100, 100000, 100, 100000, kGateMaxRatio, kNoLimit, kGateNotWorse},
        {"the first hours of a rollout", 0, 2, 10, 10000, kGateMaxRatio, kNoLimit, kGateCannotTell},
        {"its rate above the limit beyond its interval", 40, 10, 40, 10, kGateMaxRatio, 2000, kGateWorse},
        {"its rate above the limit, within its interval", 40, 10, 40, 10, 2, 3500, kGateCannotTell},
        {"within the limit and the margin", 40, 10, 40, 10, 2, 6000, kGateNotWorse},
        {"no failures on either", 0, 10, 0, 10, kGateMaxRatio, kNoLimit, kGateCannotTell},
        {"failures where the baseline had none", 20, 1, 0, 1, kGateMaxRatio, kNoLimit, kGateWorse},
        {"the baseline ran no hours", 3, 1, 3, 0, kGateMaxRatio, kNoLimit, kGateCannotTell},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HangTable table;
        Add(&table, BuildRan("1.0", "1", c.baseHours, c.baseFailures));
        Add(&table, BuildRan("2.0", "2", c.hours, c.failures, 3600 * c.baseHours));
        const GateVerdict verdict = GateOf(table, "2.0", "1.0", c.maxRatio, c.maxRate);
        EXPECT_EQ(verdict.status, c.status) << verdict.text.constData();
        EXPECT_TRUE(verdict.text.startsWith(QByteArray(VerdictName(c.status)) + ": 2.0 (20202020)"))
            << verdict.text.constData();
    }
    // What a rollout's first hours lack: more of the build, at the rates seen.
    HangTable early;
    Add(&early, BuildRan("1.0", "1", 10000, 10));
    Add(&early, BuildRan("2.0", "2", 2, 0, 3600 * 10000));
    const GateVerdict verdict = GateOf(early, "2.0", "1.0");
    ASSERT_EQ(verdict.status, kGateCannotTell);
    // No failure in h hours against 10 in 10,000: the ratio's upper bound, (1 - 0.025^(1/10)) /
    // 0.025^(1/10) * 10,000 / h, falls below 1.5 at h = 2,974.
    const double p = 1 - std::pow(0.025, 0.1);
    EXPECT_NEAR(verdict.hoursMore + 2, p / (1 - p) * 10000 / kGateMaxRatio, 30) << verdict.text.constData();
    EXPECT_TRUE(verdict.text.contains("printer-hours more of it would tell")) << verdict.text.constData();
    HangTable grown;
    Add(&grown, BuildRan("1.0", "1", 10000, 10));
    Add(&grown, BuildRan("2.0", "2", static_cast<long long>(verdict.hoursMore + 2) + 60, 0, 3600 * 10000));
    EXPECT_EQ(GateOf(grown, "2.0", "1.0").status, kGateNotWorse) << "as many hours more as it said tell";

    // A build against itself is not worse, however few its hours.
    HangTable table;
    AddHang(&table, BuildEvent(HangEvent::Hang, "1.0", "1", 1, 3600, "aaaa"));
    EXPECT_EQ(GateOf(table, "1.0", "1.0").status, kGateNotWorse);
    QByteArray why;
    EXPECT_EQ(FindBuild(table, BuildsFigures(table), "1010", &why), 0);
    EXPECT_EQ(FindBuild(table, BuildsFigures(table), "9.9", &why), -1);
    EXPECT_EQ(why, "no build 9.9 in the table");
}

// A restart claims its cycles, a printer its times: neither gives more hours than a watchdog counts
// and the printer's events span; and one printer failing again and again widens the rate's
// interval instead of deciding for the fleet.
TEST(BuildTableTest, OnePrinterCanNeitherForgeHoursNorDecideForTheFleet)
{
    HangTable table;
    const std::vector<HangEvent> base = Fleet("1.0", "base", 20, 100, 1), worse = Fleet("2.0", "new", 20, 10, 10);
    Add(&table, base);
    Add(&table, worse, -1);
    ASSERT_EQ(GateOf(table, "2.0", "1.0").status, kGateWorse);
    HangEvent forged = OnPrinter(BuildEvent(HangEvent::Hourly, "2.0", "forger", 599999, 1'000'000'000'000LL));
    AddHang(&table, forged);
    // A thousand hourly restarts a second apart: at most the hour before the first, and the span.
    for (int i = 0; i < 1000; ++i)
        AddHang(&table, OnPrinter(BuildEvent(HangEvent::Hourly, "2.0", "forger", 600000 + i, 3600)));
    const QList<BuildFigures> builds = BuildsFigures(table);
    EXPECT_NEAR(builds.at(1).hours, 200 + (1000 + 3600) / 3600.0, 1e-9);
    EXPECT_EQ(table.pastCycles, 1);
    EXPECT_EQ(GateOf(table, "2.0", "1.0").status, kGateWorse);
    QSet<QByteArray> unnamed;
    EXPECT_TRUE(HangTableText(table, NoNames, &unnamed)
                    .contains("\nbound reached: 1 restart claiming more than 3600 cycles (more than a watchdog counts): "
                              "their hours left out\n"));

    // Every baseline printer failed once; of the new build's, one 300 times and none of the others.
    HangTable loop;
    Add(&loop, Fleet("1.0", "base", 50, 100, 1));
    Add(&loop, Fleet("2.0", "good", 49, 100, 0, 3600 * 100));
    Add(&loop, BuildRan("2.0", "broken", 100, 300, 3600 * 100));
    const GateVerdict verdict = GateOf(loop, "2.0", "1.0");
    EXPECT_NE(verdict.status, kGateWorse) << verdict.text.constData();
    const BuildFigures candidate = BuildsFigures(loop).at(1);
    EXPECT_EQ(candidate.printers, 50);
    EXPECT_EQ(candidate.crashFree, 49);
    EXPECT_GT(candidate.dispersion, 100);
    EXPECT_GT(candidate.rateInterval.high / candidate.rateInterval.low, 100) << "an interval as wide as the printers disagree";
}

// systemd-journal-upload sends a batch again whole where its POST broke, and two collectors may hold
// the same entries: each counted once.
TEST(BuildTableTest, ABatchSentAgainAndEntriesTwoCollectorsHoldCountedOnce)
{
    std::vector<HangEvent> deaths;
    for (int i = 0; i < 300; ++i) {
        HangEvent death = BuildEvent(HangEvent::Death, "1.0", "1", 1000 + i * 10, 10);
        deaths.push_back(OnPrinter(death));
    }
    const std::vector<HangEvent> other = BuildRan("1.0", "2", 10, 5, 500);
    HangTable table;
    Add(&table, std::vector<HangEvent>(deaths.begin(), deaths.begin() + 250));
    Add(&table, other);
    Add(&table, deaths); // from the old cursor: the 250 again, and 50 new
    EXPECT_EQ(table.builds.first().deaths, 300);
    EXPECT_EQ(table.builds.first().hangs, 5);
    EXPECT_EQ(table.deaths.value("exit status 3"), 300);
    // Two collectors' files, interleaved by the journal library as one.
    HangTable both;
    for (const HangEvent &death : deaths) {
        AddHang(&both, death);
        AddHang(&both, death);
    }
    EXPECT_EQ(both.builds.first().deaths, 300);
    // A new boot begins again at a small monotonic time.
    HangEvent rebooted = deaths.front();
    rebooted.boot = "the next boot";
    rebooted.realtimeUsec += 86400LL * 1000000;
    AddHang(&both, rebooted);
    EXPECT_EQ(both.builds.first().deaths, 301);
}

// However many builds the fleet names, each gets a row while there is room, the one gated and its
// baseline always; one printer naming made-up builds fills no more than its own share.
TEST(BuildTableTest, NoBoundOfBuildsHidesTheNewestNorTheGated)
{
    HangTable table;
    for (int i = 10; i < 75; ++i)
        Add(&table, BuildRan(("1." + QByteArray::number(i)).constData(), "p" + QByteArray::number(i), 10, 1, i * 36000LL));
    QList<BuildFigures> builds = BuildsFigures(table);
    ASSERT_EQ(builds.size(), 65);
    EXPECT_EQ(table.builds.at(builds.last().build).version, "1.74");
    QByteArray why;
    EXPECT_EQ(FindBuild(table, builds, "1.74", &why), 64) << why.constData();
    EXPECT_EQ(Gate(table, builds, 64, builds.at(64).baseline, kGateMaxRatio, kNoLimit).status, kGateCannotTell);
    // A row each on the page, but the charts of days draw the builds judged and those that ran most.
    ReportInput input;
    input.table = &table;
    input.builds = builds;
    input.namer = NoNames;
    input.gateBuild = 64;
    input.gateBaseline = builds.at(64).baseline;
    QSet<QByteArray> none;
    const QByteArray page = ReportHtml(input, &none);
    const int rows = page.indexOf("<table id=\"builds\">");
    EXPECT_EQ(page.mid(rows, page.indexOf("</table>", rows) - rows).count("<tr>"), 1 + 65) << "a header, a row a build";
    const int from = page.indexOf("<svg id=\"daily-hours\""), to = page.indexOf("</svg>", from);
    EXPECT_EQ(page.mid(from, to - from).count("<polyline"), kPageBuilds + 2);

    HangTable flood;
    flood.bounds.builds = 20;
    flood.keep = {"9.0"};
    for (int i = 0; i < 100; ++i) {
        HangEvent made = OnPrinter(BuildEvent(HangEvent::Hang, "6.6", "evil", 1000 + i, 60, "aaaa"));
        made.buildId = QByteArray::number(i).rightJustified(40, 'e');
        AddHang(&flood, made);
    }
    EXPECT_EQ(flood.builds.size(), kTableMachineBuilds) << "one machine's share";
    EXPECT_EQ(flood.pastMachineBuilds, 100 - kTableMachineBuilds);
    for (int i = 0; i < 10; ++i)
        Add(&flood, BuildRan(("2." + QByteArray::number(i)).constData(), "p" + QByteArray::number(i), 10, 0));
    EXPECT_EQ(flood.builds.size(), 20);
    EXPECT_GT(flood.pastBuilds, 0);
    Add(&flood, BuildRan("9.0", "gated", 10, 0));
    builds = BuildsFigures(flood);
    EXPECT_GE(FindBuild(flood, builds, "9.0", &why), 0) << "the gated build has its row past the bound";
    // Printers naming ever more builds under the gated one's name get no more than as many again.
    for (int i = 0; i < 100; ++i) {
        HangEvent made = OnPrinter(BuildEvent(HangEvent::Hourly, "9.0", ("m" + QByteArray::number(i)).constData(), 1, 60));
        made.buildId = QByteArray::number(i).rightJustified(40, '9');
        AddHang(&flood, made);
    }
    EXPECT_EQ(flood.builds.size(), 40);
    QSet<QByteArray> unnamed;
    const QByteArray text = HangTableText(flood, NoNames, &unnamed);
    EXPECT_TRUE(text.contains("\nbound reached: 84 events of machines naming more than 16 builds each in no build's row\n"))
        << text.constData();
    EXPECT_TRUE(text.contains(" of builds past the table's first 20 in no build's row\n")) << text.constData();
    EXPECT_EQ(flood.groups.first().count, 100) << "every hang counted in its signature";
}

// Builds in the order of their versions, whatever the window and whatever a printer's clock says;
// the baseline the build the fleet ran most before, not a side build.
TEST(BuildTableTest, TheOrderAndTheBaselineHoldWhateverTheWindow)
{
    const long long day = 86400;
    std::vector<HangEvent> events = Fleet("1.0-1", "prod", 30, 24 * 30, 3);
    const std::vector<HangEvent> side = Fleet("1.1-1", "side", 10, 24 * 25, 0, 5 * day);
    const std::vector<HangEvent> canary = Fleet("2.0-1", "canary", 10, 24 * 9, 2, 21 * day);
    events.insert(events.end(), side.begin(), side.end());
    events.insert(events.end(), canary.begin(), canary.end());
    // A printer without a clock: its canary restart stamped years before the fleet's.
    events.push_back(OnPrinter(BuildEvent(HangEvent::Hourly, "2.0-1", "noclock", -5 * 365 * day, 3600)));
    std::stable_sort(events.begin(), events.end(),
        [](const HangEvent &a, const HangEvent &b) { return a.realtimeUsec < b.realtimeUsec; });
    const long long end = 30 * day;
    QList<int> statuses;
    for (const long long since : {end - 7 * day, end - 7 * day + 180, -1LL}) {
        SCOPED_TRACE(since);
        HangTable table;
        Add(&table, events, since < 0 ? LLONG_MIN : since * 1000000);
        const QList<BuildFigures> builds = BuildsFigures(table);
        ASSERT_EQ(builds.size(), 3);
        QList<QByteArray> order;
        for (const BuildFigures &build : builds)
            order.append(table.builds.at(build.build).version);
        EXPECT_EQ(order, QList<QByteArray>({"1.0-1", "1.1-1", "2.0-1"}));
        EXPECT_EQ(builds.at(2).baseline, 0) << "the build the fleet ran most, not the side build";
        statuses.append(Gate(table, builds, 2, builds.at(2).baseline, kGateMaxRatio, kNoLimit).status);
    }
    EXPECT_EQ(statuses.at(0), statuses.at(1)) << "windows three minutes apart: one answer";

    const struct {
        const char *a, *b;
        int order;
    } versions[] = {{"1.0-1", "1.0-2", -1}, {"1.1~rc1", "1.1", -1}, {"1.9", "1.10", -1}, {"1:0.9", "2.0", 1},
        {"1.0", "1.0-0", 0}, {"1.0+b1", "1.0", 1}, {"1.0a", "1.0", 1}, {"2.0-1", "2.0-1", 0}};
    for (const auto &v : versions) {
        SCOPED_TRACE(std::string(v.a) + " against " + v.b);
        const int order = CompareVersions(v.a, v.b);
        EXPECT_EQ((order > 0) - (order < 0), v.order);
    }
}

// Made-up times past the bound of days are counted where they can be and said.
TEST(BuildTableTest, DaysStopAtTheirBound)
{
    HangTable table;
    table.bounds.days = 2;
    for (int i = 0; i < 5; ++i)
        AddHang(&table, OnPrinter(BuildEvent(HangEvent::Hang, "1.0", "1", i * 86400LL, 60, "aaaa")));
    EXPECT_EQ(table.days.size(), 2);
    EXPECT_EQ(table.pastDays, 3);
    QSet<QByteArray> unnamed;
    EXPECT_TRUE(HangTableText(table, NoNames, &unnamed)
                    .contains("\nbound reached: 3 events on days past the table's 2 in no day's figures\n"));
}

// The page and the document show the text table's figures, the verdict as a mark in the colours of
// the builds' roles, and a printer's text cannot make the page load or run anything, nor push it
// off the screen.
TEST(BuildTableTest, ThePageAndTheDocumentHoldTheTablesFiguresAndTheVerdict)
{
    HangTable table;
    const long long day = 86400;
    Add(&table, Fleet("1.0", "base", 4, 24 * 200, 2)); // 200 days, more than the page shows
    std::vector<HangEvent> later = Fleet("2.0", "new", 4, 24 * 20, 20, 180 * day);
    for (HangEvent &event : later) {
        if (event.kind != HangEvent::Hang)
            continue;
        event.signature = "<script src=http://x/>";
        event.where = "<img src=\"http://x/y.png\">";
    }
    Add(&table, later);
    HangEvent hostile = OnPrinter(BuildEvent(HangEvent::Hourly, "3.0", "odd", 199 * day, 3600));
    hostile.version = "3.0<b>" + QByteArray(120, 'x');
    AddHang(&table, hostile);
    AddHang(&table, OnPrinter(BuildEvent(HangEvent::Hourly, "1.0", "forger", 150 * day, 1'000'000'000'000LL)));
    ReportInput input;
    input.table = &table;
    input.builds = BuildsFigures(table);
    input.namer = NoNames;
    input.headline = "many hangs";
    input.made = 1767225600LL * 1000000;
    QByteArray why;
    input.gateBuild = FindBuild(table, input.builds, "2.0", &why);
    input.gateBaseline = FindBuild(table, input.builds, "1.0", &why);
    const GateVerdict verdict
        = Gate(table, input.builds, input.gateBuild, input.gateBaseline, kGateMaxRatio, kNoLimit);
    ASSERT_EQ(verdict.status, kGateWorse) << verdict.text.constData();
    input.gate = &verdict;
    input.gateAsked = true;
    QSet<QByteArray> unnamed;
    const QByteArray page = ReportHtml(input, &unnamed);
    EXPECT_FALSE(page.contains("<script")) << "a printer's markup is text";
    EXPECT_FALSE(page.contains("<img"));
    EXPECT_FALSE(page.contains("<b>"));
    EXPECT_FALSE(page.contains(QByteArray(40, 'x') + "</text>")) << "a name cut to its chart's label";
    EXPECT_TRUE(page.contains("td.name { max-width: 16em; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }"));
    EXPECT_EQ(page.count("=\"http"), page.count("xmlns=\"http://www.w3.org/2000/svg\"")) << "nothing from elsewhere";
    EXPECT_TRUE(page.contains("<div id=\"verdict\" class=\"verdict worse\"><span class=\"mark\">worse</span>"));
    EXPECT_TRUE(page.contains("against its baseline 1.0 (10101010)"));
    EXPECT_FALSE(page.contains("inf times"));
    // The judged build and its baseline in the colours of their roles, wherever they are listed.
    const QByteArray judged = "fill=\"#d95f02\"", baseline = "fill=\"#1b6ca8\"";
    EXPECT_EQ(page.count("<circle class=\"value\" cx=\""), 6) << "rates and crash-free printers, three builds each";
    EXPECT_EQ(page.count(QByteArray("r=\"7\" ") + judged), 2);
    EXPECT_EQ(page.count(QByteArray("r=\"7\" ") + baseline), 2);
    EXPECT_TRUE(page.contains("<svg id=\"daily-rates\""));
    EXPECT_TRUE(page.contains("<svg id=\"daily-printers\""));
    // The last kPageDays days up to the window's end (the last event), of the base build's 200.
    const int from = page.indexOf("<svg id=\"daily-hours\""), to = page.indexOf("</svg>", from);
    const QByteArray hours = page.mid(from, to - from);
    EXPECT_EQ(hours.count(QByteArray("r=\"2.5\" ") + baseline), kPageDays);
    EXPECT_TRUE(hours.contains(Day(199)));
    EXPECT_TRUE(page.contains("made " + LocalTime(input.made)));
    EXPECT_TRUE(page.contains("<li>bound reached: 1 restart claiming more than 3600 cycles")) << "every bound said";
    EXPECT_TRUE(page.contains("<td class=\"rate\">" + Figure(input.builds.at(input.gateBuild).rate) + "</td>"));
    EXPECT_TRUE(page.contains("<span class=\"new\">new in 2.0 (20202020)</span>")) << page.constData();
    EXPECT_TRUE(page.contains("&lt;script src=http://x/&gt;"));

    const QJsonObject document = QJsonDocument::fromJson(ReportJson(input, &unnamed)).object();
    EXPECT_EQ(document.value("schema").toInt(), 2);
    const QJsonArray builds = document.value("builds").toArray();
    ASSERT_EQ(builds.size(), 3);
    const QJsonObject two = builds.at(input.gateBuild).toObject();
    EXPECT_DOUBLE_EQ(two.value("rate").toDouble(), input.builds.at(input.gateBuild).rate);
    EXPECT_EQ(two.value("crashFree").toInt(-1), 0);
    EXPECT_EQ(two.value("baseline").toInt(-1), input.gateBaseline);
    EXPECT_TRUE(builds.at(0).toObject().value("ratio").isNull());
    const QJsonObject gate = document.value("gate").toObject();
    EXPECT_EQ(gate.value("verdict").toString(), "worse");
    EXPECT_EQ(gate.value("status").toInt(), kGateWorse);
    const QJsonObject script = document.value("signatures").toArray().at(0).toObject();
    EXPECT_EQ(script.value("signature").toString(), "<script src=http://x/>");
    EXPECT_EQ(script.value("newIn").toInt(-1), input.gateBuild);
    EXPECT_EQ(script.value("byBuild").toArray().at(0).toObject().value("count").toInt(), 80);
    EXPECT_EQ(script.value("byBuild").toArray().at(0).toObject().value("machines").toInt(), 4);
    EXPECT_EQ(document.value("days").toArray().size(), 201);
}

// At the end of a crash loop the printer counts the crashes it left out in an event without
// threads: counted, and later than the last crash, yet the block shows the last crash's threads.
TEST(HangTableTest, TheCrashesLeftOutKeepTheLastCrashsThreadsAsExample)
{
    HangTable table;
    HangEvent crash = Event("cccc", "1", 1000, "crashed (SIGABRT)");
    crash.kind = HangEvent::Crash;
    AddHang(&table, crash);
    HangEvent leftOut = Event("cccc", "1", 2000, "");
    leftOut.kind = HangEvent::Crash;
    leftOut.leftOut = true;
    leftOut.count = 5;
    EXPECT_FALSE(AddHang(&table, leftOut)) << "not the example: its threads need not be read";
    ASSERT_EQ(table.groups.size(), 1);
    EXPECT_EQ(table.groups.first().count, 6);
    EXPECT_EQ(table.groups.first().last, 2000 * 1000000LL);
    EXPECT_EQ(table.groups.first().example.threads, "crashed (SIGABRT)");
}
