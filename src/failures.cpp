// korvelW618Failures: the fleet's hangs and crashes, grouped by signature, and the service's deaths
// by how they ended, from a collector's journal directory.
// The journal is read through journalctl's own selection and JSON output, never its files.
#include <algorithm>
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcess>

#include "UtilHangTable.h"
#include "WatchdogConfig.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kFailuresName);
    QCoreApplication::setApplicationVersion(kWatchdogVersion);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString("The hangs and crashes of ") + kServiceName
        + " that the printers' watchdogs recorded, grouped by signature, and its deaths by how they ended, from a "
          "journal directory.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption directory({"D", "directory"},
        "The journal directory (default: where systemd-journal-remote writes, " + QString(kCollectorJournalDir) + ").",
        "dir", kCollectorJournalDir);
    const QCommandLineOption since({"S", "since"}, "Failures on or after this time, as journalctl takes it.", "time");
    const QCommandLineOption until({"U", "until"}, "Failures on or before this time, as journalctl takes it.", "time");
    const QCommandLineOption debugDir("debug-dir",
        "Where debug files are found by build-id, under .build-id/ (default: /usr/lib/debug).", "dir", "/usr/lib/debug");
    parser.addOptions({directory, since, until, debugDir});
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        parser.showHelp(2);

    QStringList arguments = {"--directory=" + parser.value(directory), "--all", "--quiet", "--output=json",
        QString("--output-fields=MESSAGE_ID,WATCHDOG_HANG_SIGNATURE,WATCHDOG_HANG_WHERE,WATCHDOG_HANG_THREADS,")
            + "WATCHDOG_CRASH_SIGNATURE,WATCHDOG_CRASH_WHERE,WATCHDOG_CRASH_THREADS,WATCHDOG_CRASH_NOT_REPORTED,"
            + "WATCHDOG_DEATH,_HOSTNAME,_MACHINE_ID,_BOOT_ID"};
    if (parser.isSet(since))
        arguments << "--since=" + parser.value(since);
    if (parser.isSet(until))
        arguments << "--until=" + parser.value(until);
    // Matches of one field are alternatives.
    arguments << QString("MESSAGE_ID=") + kEventHeartbeatTimeout << QString("MESSAGE_ID=") + kEventCrash
              << QString("MESSAGE_ID=") + kEventServiceNotFound;
    QProcess journal;
    journal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    journal.start("journalctl", arguments, QIODevice::ReadOnly);
    if (!journal.waitForStarted()) {
        // Nothing more to do where standard error cannot be written either.
        (void)fprintf(stderr, "%s: journalctl: %s\n", kFailuresName, qPrintable(journal.errorString()));
        return 1;
    }
    // Line by line: a collector's year of hangs need not fit in memory, only its signatures.
    HangTable table;
    auto take = [&table](const QByteArray &line) {
        HangEvent event;
        if (ParseHangEvent(line, &event))
            AddHang(&table, event);
    };
    do {
        while (journal.canReadLine())
            take(journal.readLine());
    } while (journal.waitForReadyRead(-1));
    journal.waitForFinished(-1);
    while (journal.canReadLine())
        take(journal.readLine());
    take(journal.readAll());
    if (journal.exitStatus() != QProcess::NormalExit || journal.exitCode() != 0) {
        (void)fprintf(stderr, "%s: journalctl failed\n", kFailuresName);
        return 1;
    }

    const QString debug = parser.value(debugDir);
    QSet<QByteArray> unnamed;
    QByteArray text = HangTableText(
        table, [&debug](const QByteArray &buildId, unsigned long long offset) { return NameFrameFromDebugFile(buildId, offset, debug); },
        &unnamed);
    if (!unnamed.isEmpty()) {
        QList<QByteArray> ids = unnamed.values();
        std::sort(ids.begin(), ids.end());
        text += "\nFrames without a function name, and no debug file found for build-id " + ids.join(", ")
            + ": install the module's -dbgsym package here (its files go under " + debug.toLocal8Bit()
            + "/.build-id/), or set DEBUGINFOD_URLS to a debuginfod server and install debuginfod; eu-addr2line "
              "(elfutils) reads them.\n";
    }
    if (fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout) != static_cast<size_t>(text.size()))
        return 1;
    // A table cut short (a full disk, a closed pipe) is a failure.
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
