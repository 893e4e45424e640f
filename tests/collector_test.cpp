// The fleet's table as a vendor runs it: a collector's journal, written by systemd-journal-remote
// from the printers' entries in the journal's export format, read by korvelW618Failures; the
// frames of a stripped build named from its debug file, found by build-id; more files than the
// journal library takes in one scope, several collectors, printers cloned from one image.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "UtilJournal.h"
#include "WatchdogConfig.h"

namespace {

struct Ran {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

Ran RunTool(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TZ", "UTC");
    environment.remove("DEBUGINFOD_URLS");
    // The tables it keeps, in a directory of this test's, not in the home of the user it runs as.
    static const QTemporaryDir caches;
    environment.insert("XDG_CACHE_HOME", caches.path());
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    Ran ran;
    if (!process.waitForFinished(60 * 1000))
        return ran;
    ran.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    ran.out = process.readAllStandardOutput();
    ran.err = process.readAllStandardError();
    return ran;
}

// An entry as a printer's journal exports it, at seconds past 2026-12-01 10:00:00 UTC.
QByteArray Exported(const char *host, char machine, long long seconds, const char *messageId, const QByteArray &signature,
    const QByteArray &threads)
{
    const QByteArray usec = QByteArray::number((1796119200LL + seconds) * 1000000);
    JournalFields fields = {{"__REALTIME_TIMESTAMP", usec}, {"__MONOTONIC_TIMESTAMP", QByteArray::number((seconds + 10000) * 1000000)},
        {"_BOOT_ID", QByteArray(32, machine)}, {"_MACHINE_ID", QByteArray(32, machine)}, {"_HOSTNAME", host},
        {"MESSAGE", "heartbeat timeout"}, {"MESSAGE_ID", messageId}, {"WATCHDOG_HANG_SIGNATURE", signature},
        {"WATCHDOG_HANG_WHERE", "in WaitForPrinter"}, {"WATCHDOG_HANG_THREADS", threads}};
    // The export format's fields are the native protocol's; a blank line ends an entry.
    return EncodeJournalEntry(fields) + "\n";
}

// The entries written by systemd-journal-remote into file, as a collector receives them.
void WriteJournal(const QString &file, const QByteArray &exported)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    const Ran remote
        = RunTool("/lib/systemd/systemd-journal-remote", {"--output=" + file, "--split-mode=none", "-"}, exported);
    ASSERT_EQ(remote.status, 0) << remote.err.constData();
}

const QByteArray kThreads = "main: sleeping | korvelW618Service [77] +0x99 WaitForPrinter()\n";

} // namespace

TEST(FailuresCommand, ACollectorsJournalAsOneTableWithAStrippedServicesFunctionNamedFromItsDebugFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The stand-in, whose build keeps its symbols: its debug part alone goes to the collector, as
    // a -dbgsym package's file, under the build-id the stripped program would be captured with.
    // elfutils' tools, which read every architecture's files.
    const QString debugOnly = dir.filePath("debug-only");
    ASSERT_EQ(RunTool("eu-strip", {"-f", debugOnly, "-o", dir.filePath("stripped"), FAILURES_TEST_STANDIN}).status, 0);
    const Ran notes = RunTool("eu-readelf", {"--notes", debugOnly});
    const QRegularExpressionMatch id = QRegularExpression("Build ID: ([0-9a-f]+)").match(QString::fromLatin1(notes.out));
    ASSERT_TRUE(id.hasMatch()) << notes.out.constData();
    const QByteArray buildId = id.captured(1).toLatin1();
    const Ran symbols = RunTool("eu-nm", {"-C", "--format=posix", FAILURES_TEST_STANDIN});
    const QRegularExpressionMatch at =
        QRegularExpression("^WaitForPrinter\\(\\) T ([0-9a-f]+) ", QRegularExpression::MultilineOption)
            .match(QString::fromLatin1(symbols.out));
    ASSERT_TRUE(at.hasMatch()) << symbols.out.constData();
    const QByteArray offset = "0x" + QByteArray::number(at.captured(1).toULongLong(nullptr, 16) + 4, 16);
    // A second frame of the same build, in another function: each frame is named for its own offset.
    const QRegularExpressionMatch mainAt =
        QRegularExpression("^main T ([0-9a-f]+) ", QRegularExpression::MultilineOption).match(QString::fromLatin1(symbols.out));
    ASSERT_TRUE(mainAt.hasMatch()) << symbols.out.constData();
    const QByteArray mainOffset = "0x" + QByteArray::number(mainAt.captured(1).toULongLong(nullptr, 16) + 4, 16);
    const QString debugDir = dir.filePath("debug");
    ASSERT_TRUE(QDir().mkpath(debugDir + "/.build-id/" + buildId.left(2)));
    const QString debugFile = debugDir + "/.build-id/" + buildId.left(2) + "/" + buildId.mid(2) + ".debug";
    ASSERT_TRUE(QFile::rename(debugOnly, debugFile));

    const QByteArray stripped = "printer-io: sleeping, system call clock_nanosleep | libc.so.6 [f87f3a] +0xcec43 clock_nanosleep"
                                " | korvelW618Service ["
        + buildId + "] +" + offset + " | korvelW618Service [" + buildId + "] +" + mainOffset
        + "\nmain: sleeping, system call futex | korvelW618Service [0bad] +0x1234\n";
    const QByteArray named = "printer-io: sleeping | korvelW618Service [77] +0x99 WaitForPrinter()\n";
    // Before the selection's start.
    QByteArray exported = Exported("printer-12", 'a', -7200, kEventHeartbeatTimeout, "c3c3c3c3c3c3c3c3", named)
        + Exported("printer-12", 'a', 0, kEventHeartbeatTimeout, "a1a1a1a1a1a1a1a1", named)
        // Sent again: the upload did not learn that the collector had taken it.
        + Exported("printer-12", 'a', 0, kEventHeartbeatTimeout, "a1a1a1a1a1a1a1a1", named)
        + Exported("printer-13", 'b', 600, kEventHeartbeatTimeout, "a1a1a1a1a1a1a1a1", named)
        + Exported("printer-13", 'b', 700, kEventHourlyRestart, "", "")
        + Exported("printer-13", 'b', 900, kEventHeartbeatTimeout, "b2b2b2b2b2b2b2b2", stripped);
    const QString journalDir = dir.filePath("remote");
    ASSERT_TRUE(QDir().mkpath(journalDir));
    const Ran remote = RunTool("/lib/systemd/systemd-journal-remote",
        {"--output=" + journalDir + "/fleet.journal", "--split-mode=none", "-"}, exported);
    ASSERT_EQ(remote.status, 0) << remote.err.constData();

    const Ran table = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", journalDir, "--since", "2026-12-01 09:00:00", "--debug-dir", debugDir});
    ASSERT_EQ(table.status, 0) << table.err.constData();
    const QByteArray &text = table.out;
    EXPECT_TRUE(text.startsWith("3 hangs of 2 signatures on 2 machines, 2026-12-01 10:00:00 to 2026-12-01 10:15:00\n"))
        << text.constData();
    EXPECT_NE(text.indexOf("\na1a1a1a1a1a1a1a1      2        2 2026-12-01 10:00:00 2026-12-01 10:10:00 hang\n"
                           "b2b2b2b2b2b2b2b2      1        1 2026-12-01 10:15:00 2026-12-01 10:15:00 hang\n"),
        -1)
        << text.constData();
    EXPECT_NE(text.indexOf("  machines: printer-12 (aaaaaaaa) 1, printer-13 (bbbbbbbb) 1\n"), -1) << text.constData();
    EXPECT_EQ(text.indexOf("c3c3"), -1) << "before --since";
    EXPECT_NE(text.indexOf("      #1 korvelW618Service [" + buildId + "] +" + offset + " WaitForPrinter(), named here from "
                  + debugFile.toLocal8Bit() + "\n      #2 korvelW618Service [" + buildId + "] +" + mainOffset
                  + " main, named here from " + debugFile.toLocal8Bit() + "\n"),
        -1)
        << text.constData();
    EXPECT_NE(text.indexOf("      #0 korvelW618Service [0bad] +0x1234\n"), -1) << text.constData();
    EXPECT_NE(text.indexOf("no debug file found for build-id 0bad: install"), -1) << text.constData();

    // Without the debug file, the frame keeps its build-id and offset, and the table says what to install.
    const Ran bare = RunTool(FAILURES_TEST_EXECUTABLE, {"--directory=" + journalDir, "--debug-dir=" + dir.filePath("none")});
    ASSERT_EQ(bare.status, 0) << bare.err.constData();
    EXPECT_NE(bare.out.indexOf("      #1 korvelW618Service [" + buildId + "] +" + offset + "\n"), -1) << bare.out.constData();
    const QByteArray missing = bare.out.mid(bare.out.indexOf("no debug file found for build-id "));
    EXPECT_NE(missing.indexOf("0bad"), -1) << bare.out.constData();
    EXPECT_NE(missing.indexOf(buildId), -1) << bare.out.constData();
    EXPECT_TRUE(bare.out.startsWith("4 hangs of 3 signatures")) << "no selection: every hang\n" << bare.out.constData();

    EXPECT_EQ(RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("nowhere")}).status, 1);
    EXPECT_EQ(RunTool(FAILURES_TEST_EXECUTABLE, {"stray"}).status, 2);
}

// More journal files than the journal library takes in one scope (7168; journalctl leaves out the
// rest with a warning on standard error): every printer is counted. The library counts names, so
// links to one file do: they sort before the printers' own files, which a table of the first 7168
// would leave out.
TEST(FailuresCommand, EveryPrinterCountedPastTheLibrarysLimitOfFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString remote = dir.filePath("remote");
    for (char printer = 'a'; printer <= 'e'; ++printer)
        WriteJournal(remote + "/remote-printer-" + printer + ".journal",
            Exported(QByteArray("printer-").append(printer).constData(), printer, printer - 'a', kEventHeartbeatTimeout,
                "a1a1a1a1a1a1a1a1", kThreads));
    const QByteArray first = QFile::encodeName(remote + "/remote-printer-a.journal");
    for (int i = 0; i < 7200; ++i) {
        const QByteArray name = QFile::encodeName(remote + "/remote-copy-" + QString::number(i) + ".journal");
        ASSERT_EQ(link(first.constData(), name.constData()), 0) << strerror(errno);
    }
    const Ran table = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", remote});
    ASSERT_EQ(table.status, 0) << table.err.constData();
    EXPECT_TRUE(table.out.startsWith("5 hangs of 1 signature on 5 machines, ")) << table.out.left(300).constData();
    EXPECT_EQ(table.err, "");
}

// A fleet spread over two collectors: one table of both, an entry that reached both counted once,
// and the same printer (one machine ID, one host name) one machine.
TEST(FailuresCommand, SeveralCollectorsInOneTableAnEntryInBothCountedOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray both = Exported("printer-12", 'a', 100, kEventHeartbeatTimeout, "a1a1a1a1a1a1a1a1", kThreads);
    WriteJournal(dir.filePath("one/remote-printer-12.journal"),
        Exported("printer-12", 'a', 0, kEventHeartbeatTimeout, "a1a1a1a1a1a1a1a1", kThreads) + both);
    WriteJournal(dir.filePath("two/remote-printer-12.journal"),
        both + Exported("printer-12", 'a', 200, kEventHeartbeatTimeout, "b2b2b2b2b2b2b2b2", kThreads));
    WriteJournal(dir.filePath("two/remote-printer-13.journal"),
        Exported("printer-13", 'b', 300, kEventHeartbeatTimeout, "b2b2b2b2b2b2b2b2", kThreads));
    const Ran table = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("one"), "-D", dir.filePath("two")});
    ASSERT_EQ(table.status, 0) << table.err.constData();
    EXPECT_TRUE(table.out.startsWith("4 hangs of 2 signatures on 2 machines, 2026-12-01 10:00:00 to 2026-12-01 10:05:00\n"))
        << table.out.constData();
    EXPECT_NE(table.out.indexOf("\na1a1a1a1a1a1a1a1      2        1 "), -1) << table.out.constData();
    // A journal file given by name, beside a directory.
    const Ran files = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("one"), dir.filePath("two/remote-printer-13.journal")});
    ASSERT_EQ(files.status, 0) << files.err.constData();
    EXPECT_TRUE(files.out.startsWith("3 hangs of 2 signatures on 2 machines, ")) << files.out.constData();
    // A file that is no journal fails the table, loudly.
    QFile junk(dir.filePath("two/remote-printer-14.journal"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    const Ran broken = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("one"), "-D", dir.filePath("two")});
    EXPECT_EQ(broken.status, 1) << broken.out.constData();
    EXPECT_NE(broken.err.indexOf("remote-printer-14.journal"), -1) << broken.err.constData();
}

// A POST that broke is sent again whole from the upload's saved cursor, and a printer that moved
// to another collector left entries at both: every death counted once.
TEST(FailuresCommand, ABatchSentAgainWholeAndEntriesTwoCollectorsHoldCountedOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QList<QByteArray> deaths;
    for (int i = 0; i < 300; ++i) {
        const JournalFields fields = {{"__REALTIME_TIMESTAMP", QByteArray::number((1796119200LL + i * 20) * 1000000)},
            {"__MONOTONIC_TIMESTAMP", QByteArray::number((i * 20 + 100) * 1000000LL)}, {"_BOOT_ID", QByteArray(32, 'a')},
            {"_MACHINE_ID", QByteArray(32, 'a')}, {"_HOSTNAME", "printer-1"}, {"MESSAGE", "service not found"},
            {"MESSAGE_ID", kEventServiceNotFound}, {"WATCHDOG_CYCLE", "20"}, {"WATCHDOG_DEATH", "exit status 3"},
            {"WATCHDOG_SERVICE_BUILD_ID", QByteArray("0a").repeated(20)}, {"WATCHDOG_SERVICE_VERSION", "1.0-1"}};
        deaths.append(EncodeJournalEntry(fields) + "\n");
    }
    const auto batch = [&deaths](int from, int to) {
        QByteArray exported;
        for (int i = from; i < to; ++i)
            exported += deaths.at(i);
        return exported;
    };
    WriteJournal(dir.filePath("one/remote-printer-1.journal"), batch(0, 200) + batch(0, 250));
    WriteJournal(dir.filePath("two/remote-printer-1.journal"), batch(150, 300));
    const Ran table = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("one"), "-D", dir.filePath("two")});
    ASSERT_EQ(table.status, 0) << table.err.constData();
    EXPECT_TRUE(table.out.contains("\n300 deaths of the service (not found by the presence check), by how it ended:\n"
                                   "count machines how\n  300        1 exit status 3\n"))
        << table.out.constData();
    EXPECT_TRUE(QRegularExpression("\n1.0-1 \\(0a0a0a0a\\) +1 +1 0 % \\[0 %, 97.5 %\\] +1.67 +0 +0 +300 ")
                    .match(QString::fromUtf8(table.out))
                    .hasMatch())
        << table.out.constData();
}

// Printers flashed from one image share its /etc/machine-id: each host name under it is a machine
// of its own, and the table says so. --until ends the selection where it says.
TEST(FailuresCommand, ClonedMachineIdsAreTwoMachinesAndUntilEndsTheSelection)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    WriteJournal(dir.filePath("remote/remote.journal"),
        Exported("printer-12", 'a', 0, kEventHeartbeatTimeout, "a1a1a1a1a1a1a1a1", kThreads)
            + Exported("printer-77", 'a', 60, kEventHeartbeatTimeout, "a1a1a1a1a1a1a1a1", kThreads)
            + Exported("printer-77", 'a', 7200, kEventHeartbeatTimeout, "c3c3c3c3c3c3c3c3", kThreads));
    const Ran table = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("remote"), "--until", "2026-12-01 11:00:00"});
    ASSERT_EQ(table.status, 0) << table.err.constData();
    EXPECT_TRUE(table.out.startsWith("2 hangs of 1 signature on 2 machines, ")) << table.out.constData();
    EXPECT_NE(table.out.indexOf("\nmachine ID aaaaaaaa under 2 host names (printer-12, printer-77): counted as 2 machines"), -1)
        << table.out.constData();
    EXPECT_NE(table.out.indexOf("  machines: printer-12 (aaaaaaaa) 1, printer-77 (aaaaaaaa) 1\n"), -1) << table.out.constData();
    EXPECT_EQ(table.out.indexOf("c3c3"), -1) << "after --until";
    EXPECT_EQ(RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("remote"), "--until", "no time"}).status, 2);
}

// journald's own layout under a directory given with -D, <machine-id>/system.journal, read; a
// peer's fields read only as far as the table shows them (a where of 100 kB, a host name of
// 508 bytes) and a count it wrote as large as it likes saturating.
TEST(FailuresCommand, JournaldsLayoutReadAndAPeersFieldsCutToTheTablesBounds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray usec = QByteArray::number(1796119200LL * 1000000);
    const QByteArray host = QByteArray(508, 'p');
    const JournalFields hang = {{"__REALTIME_TIMESTAMP", usec}, {"__MONOTONIC_TIMESTAMP", "10000000"},
        {"_BOOT_ID", QByteArray(32, 'a')}, {"_MACHINE_ID", QByteArray(32, 'a')}, {"_HOSTNAME", host},
        {"MESSAGE", "heartbeat timeout"}, {"MESSAGE_ID", kEventHeartbeatTimeout},
        {"WATCHDOG_HANG_SIGNATURE", "a1a1a1a1a1a1a1a1"}, {"WATCHDOG_HANG_WHERE", "in " + QByteArray(100000, 'w')},
        {"WATCHDOG_HANG_THREADS", kThreads}};
    const JournalFields crash = {{"__REALTIME_TIMESTAMP", usec}, {"__MONOTONIC_TIMESTAMP", "20000000"},
        {"_BOOT_ID", QByteArray(32, 'a')}, {"_MACHINE_ID", QByteArray(32, 'a')}, {"_HOSTNAME", "printer-12"},
        {"MESSAGE", "crash"}, {"MESSAGE_ID", kEventCrash}, {"WATCHDOG_CRASH_SIGNATURE", "c3c3c3c3c3c3c3c3"},
        {"WATCHDOG_CRASH_WHERE", "SIGSEGV in ParsePrinterStatus()"}, {"WATCHDOG_CRASH_NOT_REPORTED", "9223372036854775807"}};
    WriteJournal(dir.filePath("journal/" + QString(32, 'a') + "/system.journal"),
        EncodeJournalEntry(hang) + "\n" + EncodeJournalEntry(crash) + "\n");
    const Ran table = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("journal")});
    ASSERT_EQ(table.status, 0) << table.err.constData();
    EXPECT_TRUE(table.out.startsWith("1 hang and 9223372036854775807 crashes of 2 signatures on 2 machines, "))
        << table.out.left(300).constData();
    EXPECT_NE(table.out.indexOf("\n  where: in " + QByteArray(kTableFieldBytes - 3, 'w') + "\n"), -1)
        << table.out.left(2000).constData();
    EXPECT_NE(table.out.indexOf(" " + QByteArray(kTableHostNameBytes, 'p') + " (aaaaaaaa) 1\n"), -1)
        << table.out.left(2000).constData();
    EXPECT_EQ(table.out.indexOf(QByteArray(kTableHostNameBytes + 1, 'p')), -1);
    EXPECT_LT(table.out.size(), 8000);
}

// A host name is what the printer says: given the front's log, the table names the machines whose
// host name no upload was let through with a certificate of (a refusal vouches for nothing).
TEST(FailuresCommand, HostNamesNoUploadWasLetThroughWithACertificateOfAreNamed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    WriteJournal(dir.filePath("remote/remote.journal"),
        Exported("printer-12", 'a', 0, kEventHeartbeatTimeout, "a1a1a1a1a1a1a1a1", kThreads)
            + Exported("printer-99", 'b', 60, kEventHeartbeatTimeout, "a1a1a1a1a1a1a1a1", kThreads));
    const QByteArray log = "Jan 02 10:00:00 collector haproxy[7]: upload from 203.0.113.7:40312 at 02/Jan/2027:10:00:00.000, "
                           "certificate printer-12 serial 3D40EE58\n"
                           "refused (certificate revoked) 203.0.113.9:1 at 02/Jan/2027:10:00:01.000, certificate printer-99 serial 0A\n"
                           "upload from 203.0.113.9:2 at 02/Jan/2027:10:00:02.000, certificate printer-13 serial 0B\n";
    QFile file(dir.filePath("front.log"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(log);
    file.close();
    const QByteArray named = "\n1 machine under host names no upload was let through with a certificate of (the front's log): "
                             "their entries came with another printer's certificate, or before the log begins:\n"
                             "  printer-99 (bbbbbbbb)\n";
    for (const QString &path : {file.fileName(), QString("-")}) {
        SCOPED_TRACE(path.toStdString());
        const Ran table = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("remote"), "--front-log", path}, log);
        ASSERT_EQ(table.status, 0) << table.err.constData();
        EXPECT_NE(table.out.indexOf(named), -1) << table.out.constData();
        EXPECT_EQ(table.out.indexOf("  printer-12 ("), -1) << table.out.constData();
    }
    EXPECT_EQ(RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("remote")}).out.indexOf("no upload was let through"), -1);
    EXPECT_EQ(RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("remote"), "--front-log", dir.filePath("none")}).status, 1);
}

// Two builds through a collector's journal: the later one fails more, in a signature of its own;
// the gate a release pipeline runs says so by its exit status, and the page and the document are
// written beside the text.
TEST(FailuresCommand, TheBuildsOfTheServiceTheGateAndThePage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray oldId = QByteArray("0a").repeated(20), newId = QByteArray("0b").repeated(20);
    QByteArray exported;
    // restart NAME ID SECONDS: a restart of that build on printer NAME after an hour of cycles.
    const auto restart = [&](const char *host, char machine, long long seconds, const char *id, const QByteArray &build,
                             const char *version, const QByteArray &signature) {
        JournalFields fields = {{"__REALTIME_TIMESTAMP", QByteArray::number((1796119200LL + seconds) * 1000000)},
            {"__MONOTONIC_TIMESTAMP", QByteArray::number(seconds * 1000000 + 7)}, {"_BOOT_ID", QByteArray(32, machine)},
            {"_MACHINE_ID", QByteArray(32, machine)}, {"_HOSTNAME", host}, {"MESSAGE", "restart"}, {"MESSAGE_ID", id},
            {"WATCHDOG_CYCLE", "3600"}, {"WATCHDOG_SERVICE_BUILD_ID", build}, {"WATCHDOG_SERVICE_VERSION", version}};
        if (!signature.isEmpty())
            fields.insert(fields.end(), {{"WATCHDOG_HANG_SIGNATURE", signature}, {"WATCHDOG_HANG_WHERE", "in FlushSpool"},
                                            {"WATCHDOG_HANG_THREADS", kThreads}});
        exported += EncodeJournalEntry(fields) + "\n";
    };
    for (int hour = 0; hour < 40; ++hour)
        restart("printer-1", '1', hour * 3600, hour % 20 == 0 ? kEventHeartbeatTimeout : kEventHourlyRestart, oldId, "1.0-1",
            hour % 20 == 0 ? "0ld" : "");
    for (int hour = 0; hour < 10; ++hour)
        restart("printer-2", '2', 200000 + hour * 3600, kEventHeartbeatTimeout, newId, "2.0-1", hour < 8 ? "0e4" : "0ld");
    WriteJournal(dir.filePath("remote/remote-printers.journal"), exported);
    const QString remote = dir.filePath("remote");

    const Ran table = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", remote, "--builds"});
    ASSERT_EQ(table.status, 0) << table.err.constData();
    EXPECT_TRUE(table.out.startsWith("failures by build of the service")) << table.out.constData();
    EXPECT_TRUE(QRegularExpression("\n1.0-1 \\(0a0a0a0a\\) +1 +1 0 % \\[0 %, 97.5 %\\] +40.0 +2 +0 +0 50.0 "
                                   "\\[6.06, 181\\] +1.00 +- +- +0a0a")
                    .match(QString::fromUtf8(table.out))
                    .hasMatch())
        << table.out.constData();
    EXPECT_TRUE(QRegularExpression("\n2.0-1 \\(0b0b0b0b\\) +1 +1 0 % \\[0 %, 97.5 %\\] +10.0 +10 +0 +0 1000 "
                                   "\\[480, 1839\\] +1.00 1.0-1 \\(0a0a0a0a\\) +20.0 \\[")
                    .match(QString::fromUtf8(table.out))
                    .hasMatch())
        << table.out.constData();
    const Ran whole = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", remote});
    EXPECT_TRUE(QRegularExpression("\n0e4 +8 +1 .* hang  new in 2.0-1 \\(0b0b0b0b\\)\n").match(QString::fromUtf8(whole.out)).hasMatch())
        << whole.out.constData();

    struct Gate {
        QStringList arguments;
        int status;
        const char *says;
    };
    const Gate gates[] = {
        {{"--gate", "2.0-1"}, 3,
            "worse: 2.0-1 (0b0b0b0b), 10 failures in 10.0 hours on 1 printer (0 without one): 1000 a 1,000 hours"},
        {{"--gate", "0a0a", "--baseline", "1.0-1"}, 0, "not worse: 1.0-1 (0a0a0a0a)"},
        {{"--gate", "2.0-1", "--max-ratio", "50"}, 4, "cannot tell yet: "},
        {{"--gate", "1.0-1", "--baseline", "2.0-1", "--max-ratio", "2"}, 0, "not worse: 1.0-1 (0a0a0a0a)"},
        {{"--gate", "1.0-1"}, 2, "no build before it to judge it by"},
        {{"--gate", "3.0-1"}, 2, "no build 3.0-1 in the table"},
        {{"--gate", "0"}, 2, "names several builds"},
        {{"--baseline", "1.0-1"}, 2, "go with --gate"},
        {{"--gate", "2.0-1", "--max-rate", "lots"}, 2, "take a number"},
    };
    for (const Gate &gate : gates) {
        SCOPED_TRACE(gate.arguments.join(' ').toStdString());
        const Ran ran = RunTool(FAILURES_TEST_EXECUTABLE, QStringList {"-D", remote} + gate.arguments);
        EXPECT_EQ(ran.status, gate.status) << ran.out.constData() << ran.err.constData();
        EXPECT_NE((ran.out + ran.err).indexOf(gate.says), -1) << ran.out.constData() << ran.err.constData();
    }

    const QString page = dir.filePath("page.html");
    const Ran json = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", remote, "--json", "--html", page, "--gate", "2.0-1"});
    EXPECT_EQ(json.status, 3);
    QJsonParseError error {};
    const QJsonObject document = QJsonDocument::fromJson(json.out, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json.out.constData();
    EXPECT_EQ(document.value("gate").toObject().value("verdict").toString(), "worse");
    EXPECT_EQ(document.value("builds").toArray().at(1).toObject().value("buildId").toString(), QString(newId));
    EXPECT_DOUBLE_EQ(document.value("builds").toArray().at(1).toObject().value("rate").toDouble(), 1000);
    QFile html(page);
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    const QByteArray written = html.readAll();
    EXPECT_TRUE(written.startsWith("<!DOCTYPE html>"));
    EXPECT_NE(written.indexOf("<div id=\"verdict\" class=\"verdict worse\"><span class=\"mark\">worse</span> 2.0-1 (0b0b0b0b)"), -1)
        << written.constData();
    EXPECT_EQ(RunTool(FAILURES_TEST_EXECUTABLE, {"-D", remote, "--html", dir.filePath("no/such/dir/page.html")}).status, 1);

    // Files that hold none of the watchdog's events: none read, whatever else they hold.
    WriteJournal(dir.filePath("other/remote-other.journal"),
        Exported("other", 'o', 1, "0123456789abcdef0123456789abcdef", "5a1e", kThreads));
    const Ran other = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("other")});
    EXPECT_EQ(other.status, 0) << other.err.constData();
    EXPECT_EQ(other.out, "0 hangs of 0 signatures on 0 machines\n");
}

namespace {

// A day's entries of a printer on build (its version), from the hour first on: an hourly restart
// an hour, a hang every third and a death every fifth.
QByteArray Hours(const char *host, char machine, const char *build, int first, int hours)
{
    QByteArray exported;
    for (int hour = first; hour < first + hours; ++hour) {
        const char *const id = hour % 5 == 4 ? kEventServiceNotFound : hour % 3 == 2 ? kEventHeartbeatTimeout : kEventHourlyRestart;
        JournalFields fields = {{"__REALTIME_TIMESTAMP", QByteArray::number((1796119200LL + hour * 3600) * 1000000)},
            {"__MONOTONIC_TIMESTAMP", QByteArray::number((hour * 3600 + 100) * 1000000LL)}, {"_BOOT_ID", QByteArray(32, machine)},
            {"_MACHINE_ID", QByteArray(32, machine)}, {"_HOSTNAME", host}, {"MESSAGE", "restart"}, {"MESSAGE_ID", id},
            {"WATCHDOG_CYCLE", "3600"}, {"WATCHDOG_SERVICE_BUILD_ID", QByteArray(build).replace(".", "").replace("-", "").repeated(40).left(40)},
            {"WATCHDOG_SERVICE_VERSION", build}};
        if (id == kEventHeartbeatTimeout)
            fields.insert(fields.end(), {{"WATCHDOG_HANG_SIGNATURE", QByteArray(16, machine)},
                {"WATCHDOG_HANG_WHERE", "in WaitForPrinter"}, {"WATCHDOG_HANG_THREADS", kThreads}});
        if (id == kEventServiceNotFound)
            fields.emplace_back("WATCHDOG_DEATH", hour % 2 == 0 ? "exit status 3" : "SIGSEGV, core dumped");
        exported += EncodeJournalEntry(fields) + "\n";
    }
    return exported;
}

// The table's text, document, page and gate over the directories with these arguments, the
// page's time of making left out.
QByteArray Everything(const QStringList &directories, const QStringList &arguments)
{
    QTemporaryDir dir;
    QStringList given;
    for (const QString &directory : directories)
        given << "-D" << directory;
    given += arguments;
    const Ran text = RunTool(FAILURES_TEST_EXECUTABLE, given);
    const Ran json = RunTool(FAILURES_TEST_EXECUTABLE, given + QStringList {"--json", "--html", dir.filePath("page.html")});
    const Ran gate = RunTool(FAILURES_TEST_EXECUTABLE, given + QStringList {"--gate", "2.0-1"});
    QFile page(dir.filePath("page.html"));
    EXPECT_TRUE(page.open(QIODevice::ReadOnly));
    EXPECT_EQ(text.status, 0) << text.err.constData();
    EXPECT_EQ(json.status, 0) << json.err.constData();
    EXPECT_NE(gate.status, 2) << gate.out.constData() << gate.err.constData();
    static const QRegularExpression made("(made |\"made\": \")[0-9T:.Z+ -]+");
    return text.out + QString::fromUtf8(json.out + page.readAll()).replace(made, "made").toUtf8() + gate.out
        + QByteArray::number(gate.status);
}

} // namespace

// The files are read on several threads, the table made of them in one order: the same text,
// document, page and gate on one thread as on eight, however the fleet's entries lie in its files.
TEST(FailuresCommand, TheSameTableWhateverTheNumberOfThreads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A printer's entries over its archived files and its active one, another's sent again into
    // its next file, a third's at two collectors, and a fourth's entries in the middle of another
    // collector's single file (as split mode none holds them).
    WriteJournal(dir.filePath("one/remote-printer-1@0a-1-0000000000000001.journal"), Hours("printer-1", 'a', "1.0-1", 0, 30));
    WriteJournal(dir.filePath("one/remote-printer-1@0a-2-0000000000000002.journal"), Hours("printer-1", 'a', "1.0-1", 30, 30));
    WriteJournal(dir.filePath("one/remote-printer-1.journal"), Hours("printer-1", 'a', "2.0-1", 60, 40));
    WriteJournal(dir.filePath("one/remote-printer-2@0b-1-0000000000000001.journal"), Hours("printer-2", 'b', "1.0-1", 0, 50));
    WriteJournal(dir.filePath("one/remote-printer-2.journal"),
        Hours("printer-2", 'b', "1.0-1", 40, 20) + Hours("printer-2", 'b', "2.0-1", 60, 30));
    WriteJournal(dir.filePath("one/remote-printer-3.journal"), Hours("printer-3", 'c', "1.0-1", 0, 70));
    WriteJournal(dir.filePath("two/remote-printer-3.journal"), Hours("printer-3", 'c', "1.0-1", 20, 80));
    WriteJournal(dir.filePath("two/remote.journal"),
        Hours("printer-5", 'e', "1.0-1", 0, 10) + Hours("printer-4", 'd', "2.0-1", 0, 90) + Hours("printer-5", 'e', "1.0-1", 10, 60));
    const QStringList collectors = {dir.filePath("one"), dir.filePath("two")};
    const QByteArray one = Everything(collectors, {"--threads", "1"});
    EXPECT_TRUE(one.startsWith("121 hangs of 5 signatures on 5 machines, ")) << one.constData();
    EXPECT_EQ(Everything(collectors, {"--threads", "8"}), one);
    EXPECT_EQ(Everything(collectors, {}), one);
    const QStringList window = {"--since", "2026-12-02 00:00:00", "--until", "2026-12-03 12:00:00"};
    EXPECT_EQ(Everything(collectors, window + QStringList {"--threads", "8"}), Everything(collectors, window + QStringList {"--threads", "1"}));
    EXPECT_EQ(RunTool(FAILURES_TEST_EXECUTABLE, {"-D", dir.filePath("one"), "--threads", "0"}).status, 2);
}

// With a cache, a run reads only what came since the last: its table is the one a whole read
// makes, however the files changed in between, and a cache that cannot be trusted is read past.
TEST(FailuresCommand, ACachedRefreshMakesTheTableAWholeReadMakes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString one = dir.filePath("one"), two = dir.filePath("two"), cache = dir.filePath("cache");
    const auto write = [&](const QString &file, const QByteArray &entries) { WriteJournal(dir.filePath(file), entries); };
    const auto cacheFile = [&] {
        const QStringList files = QDir(cache).entryList({"table-*.cache"}, QDir::Files, QDir::Time);
        return files.isEmpty() ? QString() : QDir(cache).filePath(files.first());
    };
    write("one/remote-printer-1.journal", Hours("printer-1", 'a', "1.0-1", 0, 30));
    write("one/remote-printer-2.journal", Hours("printer-2", 'b', "1.0-1", 0, 30));
    write("two/remote.journal", Hours("printer-3", 'c', "1.0-1", 0, 20) + Hours("printer-4", 'd', "2.0-1", 0, 20));
    const QStringList window = {"--since", "2026-12-01 12:00:00", "--until", "2026-12-04 00:00:00"};
    struct Case {
        const char *what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"the first run", [] {}},
        {"nothing new", [] {}},
        {"entries appended", [&] { write("one/remote-printer-1.journal", Hours("printer-1", 'a', "2.0-1", 30, 20)); }},
        {"a new file", [&] { write("one/remote-printer-5.journal", Hours("printer-5", 'e', "2.0-1", 0, 40)); }},
        {"a file archived under its new name and a new one begun",
            [&] {
                ASSERT_TRUE(QFile::rename(dir.filePath("one/remote-printer-2.journal"),
                    dir.filePath("one/remote-printer-2@0b-1-0000000000000001.journal")));
                write("one/remote-printer-2.journal", Hours("printer-2", 'b', "2.0-1", 30, 30));
            }},
        {"entries sent again into another collector's file",
            [&] { write("two/remote-printer-1.journal", Hours("printer-1", 'a', "2.0-1", 40, 30)); }},
        {"a file appended to where the rest of the fleet is",
            [&] { write("two/remote.journal", Hours("printer-3", 'c', "1.0-1", 20, 30) + Hours("printer-4", 'd', "2.0-1", 20, 30)); }},
        {"a file written anew under its name",
            [&] {
                write("new/remote-printer-5.journal", Hours("printer-5", 'e', "2.0-1", 5, 20));
                ASSERT_TRUE(QFile::remove(dir.filePath("one/remote-printer-5.journal")));
                ASSERT_TRUE(QFile::rename(dir.filePath("new/remote-printer-5.journal"), dir.filePath("one/remote-printer-5.journal")));
            }},
        {"a file removed", [&] { ASSERT_TRUE(QFile::remove(dir.filePath("one/remote-printer-5.journal"))); }},
        {"the cache cut short",
            [&] {
                write("one/remote-printer-1.journal", Hours("printer-1", 'a', "2.0-1", 50, 10));
                ASSERT_TRUE(QFile::resize(cacheFile(), QFileInfo(cacheFile()).size() / 2));
            }},
        {"a byte of the cache changed",
            [&] {
                QFile file(cacheFile());
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                ASSERT_TRUE(file.seek(file.size() / 2));
                const char byte = file.peek(1).at(0);
                file.putChar(static_cast<char>(byte ^ 1));
            }},
        {"the cache another's to write",
            [&] {
                write("one/remote-printer-6.journal", Hours("printer-6", 'f', "2.0-1", 0, 10));
                ASSERT_TRUE(QFile::setPermissions(cacheFile(), QFile::permissions(cacheFile()) | QFile::WriteOther));
            }},
        {"no cache at all but junk", [&] {
                QFile file(cacheFile());
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write("korvelW618Failures table cache 1\n" + QByteArray(100, '\xff'));
            }},
    };
    for (const Case &each : cases) {
        each.change();
        const QByteArray whole = Everything({one, two}, {"--no-cache"});
        EXPECT_EQ(Everything({one, two}, {"--cache", cache}), whole) << each.what;
        EXPECT_EQ(Everything({one, two}, window + QStringList {"--cache", cache}),
            Everything({one, two}, window + QStringList {"--no-cache"}))
            << each.what;
    }
    // What a refresh reads: the new file, not one whose header says nothing came since (its
    // entries, made unreadable here, are not looked at), where a whole read fails on them.
    EXPECT_TRUE(RunTool(FAILURES_TEST_EXECUTABLE, {"-D", one, "-D", two, "--cache", cache}).out.startsWith("64 hangs of 5 signatures on 5 machines"));
    QFile file(dir.filePath("one/remote-printer-1.journal"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(4096));
    ASSERT_GT(file.write(QByteArray(static_cast<int>(file.size()) - 4096, '\0')), 0);
    file.close();
    write("two/remote-printer-7.journal", Hours("printer-7", '7', "2.0-1", 0, 10));
    const Ran refresh = RunTool(FAILURES_TEST_EXECUTABLE, {"-D", one, "-D", two, "--cache", cache});
    EXPECT_TRUE(refresh.out.startsWith("67 hangs of 6 signatures on 6 machines")) << refresh.out.constData() << refresh.err.constData();
    EXPECT_NE(RunTool(FAILURES_TEST_EXECUTABLE, {"-D", one, "-D", two, "--no-cache"}).out, refresh.out);
    EXPECT_TRUE(QFileInfo(cacheFile()).exists());
    EXPECT_EQ(QFileInfo(cache).permissions() & (QFile::WriteGroup | QFile::WriteOther | QFile::ReadOther), 0);
    EXPECT_EQ(RunTool(FAILURES_TEST_EXECUTABLE, {"-D", one, "--cache", cache, "--no-cache"}).status, 2);
}
