// korvelW618Failures: the fleet's hangs and crashes, grouped by signature, and the service's deaths
// by how they ended, from the journal files of one collector or several.
#include <algorithm>
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include "FailureTable.h"
#include "Journals.h"
#include "WatchdogConfig.h"

// The names of the certificates the front let uploads through with, at most as many as the table
// keeps machines; a line read up to kLineBytes at a time.
constexpr qint64 kLineBytes = 65536;
static bool ReadFrontLog(const QString &path, QSet<QByteArray> *names, QString *why)
{
    QFile file(path);
    if (!(path == "-" ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly))) {
        *why = path + ": " + file.errorString();
        return false;
    }
    while (!file.atEnd() && names->size() < kTableMachines) {
        const QByteArray name = UploadCertificate(file.readLine(kLineBytes));
        if (!name.isEmpty())
            names->insert(name);
    }
    if (file.error() != QFileDevice::NoError) {
        *why = path + ": " + file.errorString();
        return false;
    }
    return true;
}

static int Fail(const QString &why, int status = 1)
{
    // Nothing more to do where standard error cannot be written either.
    (void)fprintf(stderr, "%s: %s\n", kFailuresName, qPrintable(why));
    return status;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kFailuresName);
    QCoreApplication::setApplicationVersion(kWatchdogVersion);
    QCommandLineParser parser;
    parser.setApplicationDescription(QString("The hangs and crashes of ") + kServiceName
        + " that the printers' watchdogs recorded, grouped by signature, and its deaths by how they ended, from the "
          "journal directories or files of one collector or several.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption directory({"D", "directory"},
        "A journal directory, as often as there are (default: where systemd-journal-remote writes, "
            + QString(kCollectorJournalDir) + ").",
        "dir");
    const QCommandLineOption since({"S", "since"}, "Failures on or after this time, as journalctl takes it.", "time");
    const QCommandLineOption until({"U", "until"}, "Failures on or before this time, as journalctl takes it.", "time");
    const QCommandLineOption debugDir("debug-dir",
        "Where debug files are found by build-id, under .build-id/ (default: /usr/lib/debug).", "dir", "/usr/lib/debug");
    const QCommandLineOption frontLog("front-log",
        "The TLS front's log (journalctl -u haproxy -o cat; - for standard input): name the machines whose host name no "
        "upload was let through with a certificate of.",
        "file");
    parser.addOptions({directory, since, until, debugDir, frontLog});
    parser.addPositionalArgument("file", "A journal file, beside the directories.", "[file...]");
    parser.process(app);

    const QStringList files = parser.positionalArguments();
    const auto notJournal = std::find_if(files.begin(), files.end(),
        [](const QString &file) { return !file.endsWith(".journal") && !file.endsWith(".journal~"); });
    if (notJournal != files.end())
        return Fail(*notJournal + ": no journal file's name (a directory goes with -D)", 2);
    QStringList paths = parser.values(directory) + files;
    if (paths.isEmpty())
        paths.append(kCollectorJournalDir);
    TimeRange range;
    QString why;
    if ((parser.isSet(since) && !ParseTime(parser.value(since), &range.since, &why))
        || (parser.isSet(until) && !ParseTime(parser.value(until), &range.until, &why))) {
        return Fail(why, 2);
    }
    QSet<QByteArray> certified;
    if (parser.isSet(frontLog) && !ReadFrontLog(parser.value(frontLog), &certified, &why))
        return Fail(why);
    QStringList journals;
    if (!JournalFiles(paths, &journals, &why))
        return Fail(why);
    HangTable table;
    if (!ReadJournals(JournalBatches(journals, JournalBatchFiles()), range, &table, &why))
        return Fail(why);

    const QString debug = parser.value(debugDir);
    QSet<QByteArray> unnamed;
    QByteArray text = HangTableText(
        table, [&debug](const QByteArray &buildId, unsigned long long offset) { return NameFrameFromDebugFile(buildId, offset, debug); },
        &unnamed);
    if (parser.isSet(frontLog))
        text += UncertifiedText(table, certified);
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
