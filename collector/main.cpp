// korvelW618Failures: the fleet's hangs and crashes, grouped by signature, the service's deaths by
// how they ended, and its failures by build with the check a rollout gates on, from the journal
// files of one collector or several.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include "Builds.h"
#include "FailureTable.h"
#include "TableText.h"
#include "Journals.h"
#include "Report.h"
#include "TableCache.h"
#include "WatchdogConfig.h"

// The names of the certificates the front let uploads through with, at most as many as the table
// keeps machines; a line read up to kLineBytes at a time.
constexpr qint64 kLineBytes = 65536;
// Adds to names from a log file, or from standard input where path is "-". Reading stops once
// names holds kTableMachines, which bounds the set however long the log is; the rest of the log is
// then left unread.
static bool ReadFrontLog(const QString &path, QSet<QByteArray> *names, QString *why)
{
    QFile file(path);
    if (!(path == "-" ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly))) {
        *why = path + ": " + file.errorString();
        return false;
    }
    while (!file.atEnd() && names->size() < kTableMachines) {
        // A longer line comes in pieces, each looked at as a line of its own, so one line cannot
        // take unbounded memory.
        const QByteArray name = UploadCertificate(file.readLine(kLineBytes));
        if (!name.isEmpty())
            names->insert(name);
    }
    // The loop also ends where a read fails, so the error is asked for afterwards; otherwise a log
    // read in part would pass for a whole one.
    if (file.error() != QFileDevice::NoError) {
        *why = path + ": " + file.errorString();
        return false;
    }
    return true;
}

// Whether all of text was written to file.
static bool WriteAll(FILE *file, const QByteArray &text)
{
    // With items of one byte, fwrite's result is a number of bytes. They may have gone no further
    // than the stream's buffer, which is why main flushes and checks the stream as well.
    return fwrite(text.constData(), 1, static_cast<size_t>(text.size()), file) == static_cast<size_t>(text.size());
}

// The table of the journal files (those of the paths given) within the range, read on as many
// threads. With a cache directory, the table is kept there, and where one kept before still holds
// (load), only what came since is read into it. false, with why, where a file cannot be read.
static bool ReadTable(const QStringList &paths, const QStringList &journals, const TimeRange &range, int threads,
    const QString &cacheDirectory, bool load, HangTable *table, QString *why)
{
    // Each file once however many names it has, in the order the table reads them.
    QHash<QString, JournalHeader> headerOf;
    QList<unsigned long long> heads;
    for (const QString &journal : journals) {
        const JournalHeader header = ReadJournalHeader(journal);
        headerOf.insert(journal, header);
        heads.append(header.journal ? header.headRealtime : ~0ULL);
    }
    QList<JournalHeader> headers;
    QSet<QByteArray> seen;
    std::vector<JournalRead> files;
    for (const QString &path : JournalOrder(journals, heads)) {
        const JournalHeader header = headerOf.value(path);
        // Two paths with one file ID are one journal, and reading both would count its events
        // twice. Files without a journal's header have no ID to compare and are all kept.
        if (header.journal && seen.contains(header.fileId))
            continue;
        if (header.journal)
            seen.insert(header.fileId);
        // headers and files grow together, so one index means the same file in both; the loops
        // below rely on that.
        headers.append(header);
        files.push_back({path, {}, {}, false, false});
    }
    TableCache cache;
    cache.table.bounds = table->bounds;
    cache.table.keep = table->keep;
    cache.key = CacheKey(paths, range.since, range.until, *table);
    // An empty name turns off both the loading here and the saving at the end.
    const QString cacheFile = cacheDirectory.isEmpty() ? QString() : CacheFile(cacheDirectory, cache.key);
    QString notUsed;
    // A cache that cannot be used is no failure: the reason goes unreported and the journals are
    // read whole.
    bool cached = load && !cacheFile.isEmpty() && LoadCache(cacheFile, &cache, &notUsed);
    // What is cached holds only where each file it read is there still, as it was or with entries
    // appended (an archived file keeps its identity under its new name), or gave the table nothing.
    std::vector<bool> read(files.size(), true);
    for (size_t i = 0; cached && i < files.size(); ++i) {
        const JournalHeader &now = headers.at(static_cast<int>(i));
        const auto before = cache.files.constFind(now.fileId);
        // A file the cache does not know keeps its empty cursor and its read mark, so it is read
        // from the start and added to the cached table.
        if (!now.journal || before == cache.files.constEnd())
            continue;
        // An append keeps the sequence's ID and first number while the entries and the last number
        // grow. With 100 entries kept, 130 now means reading on after the cursor, 100 with the
        // same last number means leaving the file out of the reading, and 90 means the whole cache
        // is dropped.
        cached = before->seqnumId == now.seqnumId && before->headSeqnum == now.headSeqnum && now.entries >= before->entries
            && now.tailSeqnum >= before->tailSeqnum;
        read[i] = now.entries != before->entries || now.tailSeqnum != before->tailSeqnum;
        files[i].after = before->cursor;
    }
    // The other direction: the events of a counted file are in the cached table and cannot be
    // taken out again, so the table falls with the file.
    for (auto before = cache.files.constBegin(); cached && before != cache.files.constEnd(); ++before)
        cached = !before->counted || seen.contains(before.key());
    // The checks may have failed halfway, with some files already marked as unchanged or given a
    // cursor. All of that is undone, or those files would be missing from the new table in whole
    // or in part.
    if (!cached) {
        cache.table = *table;
        cache.files.clear();
        std::fill(read.begin(), read.end(), true);
        for (JournalRead &file : files)
            file.after.clear();
    }
    std::vector<JournalRead> toRead;
    for (size_t i = 0; i < files.size(); ++i)
        if (read[i])
            toRead.push_back(files[i]);
    // The events go into cache.table, on top of what the cache gave; *table is not touched before
    // the reading has succeeded.
    if (!ReadJournals(&toRead, range, threads, &cache.table, why)) {
        // A file changed in a way no append explains: all of them read again.
        const bool changed = std::any_of(toRead.begin(), toRead.end(), [](const JournalRead &file) { return file.changed; });
        // The second call starts again from the untouched *table. With load false it cannot be
        // cached, so it does not call itself once more, and its own errors go back to the caller.
        return cached && changed && ReadTable(paths, journals, range, threads, cacheDirectory, false, table, why);
    }
    // next moves on just where read[i] is set, which pairs the two lists: with read as true,
    // false, true, files 0 and 2 go with toRead 0 and 1.
    for (size_t i = 0, next = 0; i < files.size(); ++i) {
        const JournalHeader &now = headers.at(static_cast<int>(i));
        const JournalRead *const file = read[i] ? &toRead[next++] : nullptr;
        if (!now.journal)
            continue;
        CachedFile &kept = cache.files[now.fileId];
        if (file != nullptr) {
            // Where nothing new was read the old cursor stays. An empty one would make a later run
            // read the file from its start into a table that holds its events already.
            kept.cursor = file->last.isEmpty() ? file->after : file->last;
            // Once true it stays true, since the earlier events are still in the table even if the
            // new entries added none.
            kept.counted = kept.counted || file->counted;
        }
        // These figures come from the header read before the entries. Entries written in the
        // meantime make the next run's header differ, and the file is then read on from the
        // cursor; later figures could hide entries this run did not reach.
        kept.seqnumId = now.seqnumId;
        kept.headSeqnum = now.headSeqnum;
        kept.entries = now.entries;
        kept.tailSeqnum = now.tailSeqnum;
    }
    // Files no longer there that gave the table nothing.
    for (auto kept = cache.files.begin(); kept != cache.files.end();)
        kept = seen.contains(kept.key()) ? std::next(kept) : cache.files.erase(kept);
    // Has to come before SaveCache, because the next run's list of files may be another one or in
    // another order.
    for (HangGroup &group : cache.table.groups) { // an example's place in this run's files
        group.example.file = -1;
        group.example.cursor.clear();
    }
    QString unsaved;
    // The table is good for this run even if it could not be saved, so this is a warning and the
    // result stays true.
    if (!cacheFile.isEmpty() && !SaveCache(cacheFile, cache, &unsaved))
        (void)fprintf(stderr, "%s: the table is not kept for the next run: %s\n", kFailuresName, qPrintable(unsaved));
    *table = std::move(cache.table);
    return true;
}

// Hands the status back so that main can end with it. The default of 1 goes with files that cannot
// be read or written; mistakes on the command line pass 2.
static int Fail(const QString &why, int status = 1)
{
    // Nothing more to do where standard error cannot be written either.
    (void)fprintf(stderr, "%s: %s\n", kFailuresName, qPrintable(why));
    return status;
}

// Options are checked before ReadTable does the long work. The table is then judged where a gate
// is asked for, the page is written, and standard output comes last, so an error before that
// leaves it empty.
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
    const QCommandLineOption builds("builds", "The failures by build alone.");
    const QCommandLineOption gate("gate",
        "Compare this build (a version, or a build-id's first digits) with the baseline's: exit 3 where it is worse, 0 "
        "where it is not, 4 where it cannot tell yet, 2 where there is nothing to judge by.",
        "build");
    const QCommandLineOption baseline(
        "baseline", "The build --gate compares with (default: the one the fleet ran most before it).", "build");
    const QCommandLineOption maxRatio("max-ratio",
        "The margin: worse where the ratio of the rates lies above it beyond its 95 % interval, not worse where below "
        "(default " + QString::number(kGateMaxRatio) + ").",
        "ratio");
    const QCommandLineOption maxRate("max-rate",
        "Worse too: where the build's failures a 1,000 hours lie above this beyond their 95 % interval.", "rate");
    const QCommandLineOption json("json", "One JSON document of every figure in place of the text.");
    const QCommandLineOption html("html", "A page with charts, to open in a browser, written to this file too.", "file");
    const QCommandLineOption cache("cache",
        "Keep what was read of each journal file, and the table made of it, in this directory, so that the next run "
        "reads only what came since (default: " + QString(kFailuresName) + " under $XDG_CACHE_HOME or ~/.cache).",
        "dir");
    const QCommandLineOption noCache("no-cache", "Read every journal file from its start, and keep nothing.");
    const QCommandLineOption threads("threads",
        "Read the journal files on at most this many threads (default: one a processor this process may run on).", "n");
    parser.addOptions(
        {directory, since, until, debugDir, frontLog, builds, gate, baseline, maxRatio, maxRate, json, html, cache, noCache, threads});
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
    // A limit read as a number: finite, not below 0.
    const auto limit = [&parser](const QCommandLineOption &option, double *value) {
        // An option not given counts as valid and leaves *value alone, which is how the defaults
        // set below survive.
        if (!parser.isSet(option))
            return true;
        bool ok = false;
        *value = parser.value(option).toDouble(&ok);
        return ok && std::isfinite(*value) && *value >= 0;
    };
    // NaN stands for no limit on the rate. It cannot be given on the command line, as limit
    // refuses it.
    double ratioLimit = kGateMaxRatio, rateLimit = std::numeric_limits<double>::quiet_NaN();
    if (!limit(maxRatio, &ratioLimit) || !limit(maxRate, &rateLimit))
        return Fail("--max-ratio and --max-rate take a number, 0 or more", 2);
    if ((parser.isSet(baseline) || parser.isSet(maxRatio) || parser.isSet(maxRate)) && !parser.isSet(gate))
        return Fail("--baseline, --max-ratio and --max-rate go with --gate", 2);
    int readers = ReaderThreads();
    if (parser.isSet(threads)) {
        bool ok = false;
        readers = parser.value(threads).toInt(&ok);
        if (!ok || readers < 1)
            return Fail("--threads takes a number, 1 or more", 2);
    }
    QSet<QByteArray> certified;
    if (parser.isSet(frontLog) && !ReadFrontLog(parser.value(frontLog), &certified, &why))
        return Fail(why);
    QStringList journals;
    if (!JournalFiles(paths, &journals, &why))
        return Fail(why);
    // keep has to be filled before ReadTable, which makes the cache's key from it too.
    HangTable table;
    // The builds judged get a row whatever else the journals name.
    table.keep = {parser.value(gate).toUtf8(), parser.value(baseline).toUtf8()};
    if (parser.isSet(cache) && parser.isSet(noCache))
        return Fail("--cache and --no-cache go one without the other", 2);
    const QString cacheDirectory = parser.isSet(noCache) ? QString()
        : parser.isSet(cache)                              ? parser.value(cache)
                                                           : DefaultCacheDirectory();
    if (!ReadTable(paths, journals, range, readers, cacheDirectory, true, &table, &why))
        return Fail(why);

    const QString debug = parser.value(debugDir);
    ReportInput report;
    // The report points to table, certified and verdict, and its namer refers to debug, so these
    // have to outlive the last use of the report.
    report.table = &table;
    report.builds = BuildsFigures(table);
    report.namer = [&debug](const QByteArray &buildId, unsigned long long offset) {
        return NameFrameFromDebugFile(buildId, offset, debug);
    };
    report.maxRatio = ratioLimit;
    report.maxRate = rateLimit;
    report.certified = parser.isSet(frontLog) ? &certified : nullptr;
    report.since = range.since;
    report.until = range.until;
    report.made = QDateTime::currentMSecsSinceEpoch() * 1000;
    GateVerdict verdict;
    if (parser.isSet(gate)) {
        QByteArray unknown;
        report.gateBuild = FindBuild(table, report.builds, parser.value(gate).toUtf8(), &unknown);
        if (report.gateBuild < 0)
            return Fail(QString::fromUtf8(unknown), kGateUnknown);
        // Either way the result is a position in report.builds, negative for none; one check
        // covers both, with a message for each.
        report.gateBaseline = parser.isSet(baseline) ? FindBuild(table, report.builds, parser.value(baseline).toUtf8(), &unknown)
                                                     : report.builds.at(report.gateBuild).baseline;
        if (report.gateBaseline < 0)
            return Fail(parser.isSet(baseline) ? QString::fromUtf8(unknown) : "no build before it to judge it by: give --baseline",
                kGateUnknown);
        verdict = Gate(table, report.builds, report.gateBuild, report.gateBaseline, ratioLimit, rateLimit);
        report.gate = &verdict;
        report.gateAsked = true;
    } else {
        // The page judges the newest build against its baseline.
        for (int i = static_cast<int>(report.builds.size()) - 1; i >= 0 && report.gate == nullptr; --i) {
            // A build without a baseline is passed over for the one before it in the list; where
            // none has one, no verdict is made.
            if (report.builds.at(i).baseline < 0)
                continue;
            report.gateBuild = i;
            report.gateBaseline = report.builds.at(i).baseline;
            verdict = Gate(table, report.builds, report.gateBuild, report.gateBaseline, ratioLimit, rateLimit);
            report.gate = &verdict;
        }
    }
    QSet<QByteArray> unnamed;
    // Made in full even when --gate or --builds prints something else, because the report's
    // headline is its first line.
    const QByteArray whole = HangTableText(table, report.namer, &unnamed);
    report.headline = whole.left(whole.indexOf('\n'));
    // --gate wins over --builds. mid(1) takes off the line break BuildsText opens with, and leaves
    // an empty text empty.
    QByteArray text = parser.isSet(gate) ? verdict.text + "\n"
        : parser.isSet(builds)           ? BuildsText(table, report.builds).mid(1)
                                         : whole;
    if (parser.isSet(frontLog) && !parser.isSet(gate) && !parser.isSet(builds))
        text += UncertifiedText(table, certified);
    if (!unnamed.isEmpty() && !parser.isSet(gate) && !parser.isSet(builds)) {
        QList<QByteArray> ids = unnamed.values();
        std::sort(ids.begin(), ids.end());
        text += "\nFrames without a function name, and no debug file found for build-id " + ids.join(", ")
            + ": install the module's -dbgsym package here (its files go under " + debug.toLocal8Bit()
            + "/.build-id/), or set DEBUGINFOD_URLS to a debuginfod server and install debuginfod; eu-addr2line "
              "(elfutils) reads them.\n";
    }
    if (parser.isSet(html)) {
        QFile page(parser.value(html));
        QSet<QByteArray> named; // said with the text already
        // write may do no more than fill a buffer, so a full disk can show first at flush.
        if (!page.open(QIODevice::WriteOnly | QIODevice::Truncate) || page.write(ReportHtml(report, &named)) < 0
            || !page.flush()) {
            return Fail(parser.value(html) + ": " + page.errorString());
        }
    }
    // Takes the place of whichever text was chosen above, the gate's too; the exit status stays
    // the verdict's.
    if (parser.isSet(json))
        text = ReportJson(report, &unnamed);
    if (!WriteAll(stdout, text))
        return 1;
    // A table cut short (a full disk, a closed pipe) is a failure.
    if (fflush(stdout) != 0 || ferror(stdout))
        return 1;
    // Reached once the output is written in full, so a verdict that could not be printed ends in 1
    // instead. Without --gate, failures in the table are no error and the status is 0.
    return parser.isSet(gate) ? verdict.status : 0;
}
