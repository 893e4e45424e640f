#include "Journals.h"

#include <sys/resource.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include "FailureTable.h"
#include "WatchdogConfig.h"

static QString ErrorText(int error) { return QString::fromStdString(std::generic_category().message(error)); }

// sd-journal's JOURNAL_FILES_MAX is 7168; a batch stays well below it.
constexpr int kJournalBatchMost = 4096;

static bool IsJournalFile(const QFileInfo &info)
{
    return info.isFile() && (info.fileName().endsWith(".journal") || info.fileName().endsWith(".journal~"));
}

bool JournalFiles(const QStringList &paths, QStringList *files, QString *why)
{
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (info.isFile()) {
            files->append(path);
            continue;
        }
        if (!info.isDir()) {
            *why = path + ": no journal file or directory";
            return false;
        }
        const QDir dir(path);
        const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &entry : entries) {
            if (IsJournalFile(entry))
                files->append(entry.filePath());
            else if (entry.isDir() && !entry.isSymLink())
                for (const QFileInfo &inner : QDir(entry.filePath()).entryInfoList(QDir::Files, QDir::Name))
                    if (IsJournalFile(inner))
                        files->append(inner.filePath());
        }
    }
    return true;
}

// A file's peer and the time its first entry was written, from the name journald and
// systemd-journal-remote give it: "remote-printer-12.journal" is active (the latest),
// "remote-printer-12@<seqnum id>-<seqnum>-<realtime>.journal" archived.
struct FileOrder {
    QString peer;
    unsigned long long begins = 0;
    QString path;
};
static FileOrder OrderOf(const QString &path)
{
    static const QRegularExpression archived(R"(^(.*)@[0-9a-f]+-[0-9a-f]+-([0-9a-f]+)\.journal$)");
    const QString name = QFileInfo(path).fileName();
    const QRegularExpressionMatch match = archived.match(name);
    if (match.hasMatch())
        return {match.captured(1), match.captured(2).toULongLong(nullptr, 16), path};
    const int at = name.indexOf('@');
    if (at >= 0) // a file journald found damaged, "name@<time>-<random>.journal~": its time is unknown
        return {name.left(at), 0, path};
    return {name.left(name.lastIndexOf(".journal")), ~0ULL, path};
}

QList<QStringList> JournalBatches(const QStringList &files, int most)
{
    std::vector<FileOrder> order(static_cast<size_t>(files.size()));
    std::transform(files.begin(), files.end(), order.begin(), OrderOf);
    std::sort(order.begin(), order.end(), [](const FileOrder &a, const FileOrder &b) {
        if (a.peer != b.peer)
            return a.peer < b.peer;
        return a.begins != b.begins ? a.begins < b.begins : a.path < b.path;
    });
    // A peer's files in a batch of their own where they do not fit in the last one's room.
    QList<QStringList> batches;
    for (size_t begin = 0, end = 0; begin < order.size(); begin = end) {
        while (end < order.size() && order[end].peer == order[begin].peer)
            ++end;
        if (batches.isEmpty() || batches.last().size() + static_cast<int>(end - begin) > most)
            batches.append(QStringList());
        for (size_t i = begin; i < end; ++i) {
            if (batches.last().size() >= most)
                batches.append(QStringList());
            batches.last().append(order[i].path);
        }
    }
    return batches;
}

int JournalBatchFiles()
{
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files); // where it is refused, the limit as it is
        (void)getrlimit(RLIMIT_NOFILE, &files);
    }
    // Room for what else is open: the standard streams, eu-addr2line's pipes, the library's own.
    const long long room = static_cast<long long>(files.rlim_cur) - 64;
    return static_cast<int>(std::max(1LL, std::min<long long>(kJournalBatchMost, room)));
}

// The fields the table reads of each entry, but the threads (read for each signature's example
// only): each entry's fields are enumerated once, as few as a dozen, cut at kSmallFieldBytes (the
// library's threshold is a hint only: a peer's field can be as long as it likes).
// Looking each one up instead would read the start of every compressed field (the threads) again
// for each.
constexpr size_t kSmallFieldBytes = kTableFieldBytes;
static const char *const kEntryFields[] = {"MESSAGE_ID", "WATCHDOG_HANG_SIGNATURE", "WATCHDOG_HANG_WHERE",
    "WATCHDOG_CRASH_SIGNATURE", "WATCHDOG_CRASH_WHERE", "WATCHDOG_CRASH_NOT_REPORTED", "WATCHDOG_DEATH", "WATCHDOG_CYCLE",
    "WATCHDOG_SERVICE_BUILD_ID", "WATCHDOG_SERVICE_VERSION", "_HOSTNAME", "_MACHINE_ID", "_BOOT_ID"};
constexpr size_t kEntryFieldCount = sizeof kEntryFields / sizeof kEntryFields[0];
constexpr size_t kThreadsFieldBytes = sizeof "WATCHDOG_CRASH_THREADS=" + kHangThreadsBytes;

struct Entry {
    std::array<QByteArray, kEntryFieldCount> values;
    uint64_t realtime = 0;
    uint64_t monotonic = 0;
};

static int ReadEntry(sd_journal *journal, Entry *entry)
{
    for (QByteArray &value : entry->values)
        value.clear();
    int r = sd_journal_get_realtime_usec(journal, &entry->realtime);
    // Without a boot ID to fill, the library refuses an entry of another boot than this machine's.
    sd_id128_t boot {};
    if (r >= 0)
        r = sd_journal_get_monotonic_usec(journal, &entry->monotonic, &boot);
    const void *data = nullptr;
    size_t length = 0;
    sd_journal_restart_data(journal);
    while (r >= 0 && (r = sd_journal_enumerate_data(journal, &data, &length)) > 0) {
        const char *const text = static_cast<const char *>(data);
        const void *const equals = memchr(text, '=', length);
        if (equals == nullptr)
            continue;
        const size_t name = static_cast<size_t>(static_cast<const char *>(equals) - text);
        for (size_t i = 0; i < kEntryFieldCount; ++i)
            if (strlen(kEntryFields[i]) == name && memcmp(text, kEntryFields[i], name) == 0) {
                if (entry->values.at(i).isEmpty()) // a field given twice: its first value
                    entry->values.at(i)
                        = QByteArray(text + name + 1, static_cast<int>(std::min(length - name - 1, kSmallFieldBytes)));
                break;
            }
    }
    return r;
}

static QByteArray Field(const Entry &entry, const char *name)
{
    if (strcmp(name, "__REALTIME_TIMESTAMP") == 0)
        return QByteArray::number(static_cast<qulonglong>(entry.realtime));
    if (strcmp(name, "__MONOTONIC_TIMESTAMP") == 0)
        return QByteArray::number(static_cast<qulonglong>(entry.monotonic));
    for (size_t i = 0; i < kEntryFieldCount; ++i)
        if (strcmp(name, kEntryFields[i]) == 0)
            return entry.values.at(i);
    return QByteArray();
}

// The threads field of the entry at cursor, at most as long as a watchdog writes it.
static QByteArray ExampleThreads(sd_journal *journal, const QByteArray &cursor, HangEvent::Kind kind)
{
    const char *const name = kind == HangEvent::Crash ? "WATCHDOG_CRASH_THREADS" : "WATCHDOG_HANG_THREADS";
    const void *data = nullptr;
    size_t length = 0;
    if (sd_journal_seek_cursor(journal, cursor.constData()) < 0 || sd_journal_next(journal) <= 0
        || sd_journal_test_cursor(journal, cursor.constData()) <= 0 || sd_journal_get_data(journal, name, &data, &length) < 0)
        return QByteArray();
    const size_t prefix = strlen(name) + 1;
    return length < prefix ? QByteArray()
                           : QByteArray(static_cast<const char *>(data) + prefix,
                               static_cast<int>(std::min(length - prefix, static_cast<size_t>(kHangThreadsBytes))));
}

// The values of field the open files hold, each as "FIELD=value"; r < 0 where they cannot be read.
static QSet<QByteArray> HeldValues(sd_journal *journal, const char *field, int *r)
{
    QSet<QByteArray> values;
    *r = sd_journal_query_unique(journal, field);
    const void *data = nullptr;
    size_t length = 0;
    sd_journal_restart_unique(journal);
    while (*r >= 0 && (*r = sd_journal_enumerate_unique(journal, &data, &length)) > 0)
        values.insert(QByteArray(static_cast<const char *>(data), static_cast<int>(length)));
    return values;
}

static bool ReadBatch(const QStringList &batch, const TimeRange &range, HangTable *table, QString *why)
{
    std::vector<QByteArray> names(static_cast<size_t>(batch.size()));
    std::transform(batch.begin(), batch.end(), names.begin(), [](const QString &file) { return QFile::encodeName(file); });
    std::vector<const char *> paths(names.size() + 1, nullptr); // the last one ends the list
    std::transform(names.begin(), names.end(), paths.begin(), [](const QByteArray &name) { return name.constData(); });
    const QString files = batch.size() == 1 ? batch.first() : batch.first() + " ... " + batch.last();
    sd_journal *journal = nullptr;
    int r = sd_journal_open_files(&journal, paths.data(), 0);
    if (r < 0) {
        *why = "cannot open the journal files " + files + ": " + ErrorText(-r);
        return false;
    }
    // Matches of one field are alternatives. Only the events the files hold are matched: the library
    // looks a value no file has up again at every step (a fleet without hourly restarts, say).
    // Where they cannot be listed, every one is matched, as the reading then tells.
    const QSet<QByteArray> held = HeldValues(journal, "MESSAGE_ID", &r);
    const bool listed = r >= 0;
    r = 0;
    int matched = 0;
    for (const char *id :
        {kEventHeartbeatTimeout, kEventCrash, kEventCrashesNotReported, kEventServiceNotFound, kEventHourlyRestart}) {
        const QByteArray match = QByteArray("MESSAGE_ID=") + id;
        if (r >= 0 && (!listed || held.contains(match))) {
            r = sd_journal_add_match(journal, match.constData(), static_cast<size_t>(match.size()));
            ++matched;
        }
    }
    if (r >= 0 && matched == 0) { // no match at all would read every entry
        sd_journal_close(journal);
        return true;
    }
    if (r >= 0)
        r = sd_journal_set_data_threshold(journal, kSmallFieldBytes);
    if (r >= 0)
        r = range.since >= 0 ? sd_journal_seek_realtime_usec(journal, static_cast<uint64_t>(range.since))
                             : sd_journal_seek_head(journal);
    Entry entry;
    const EntryField field = [&entry](const char *name) { return Field(entry, name); };
    QHash<QByteArray, QByteArray> examples; // each signature's example in this batch, by its cursor
    while (r >= 0 && (r = sd_journal_next(journal)) > 0) {
        HangEvent event;
        if ((r = ReadEntry(journal, &entry)) < 0)
            break;
        // Past the end of the range, on: the files interleave by each printer's own clocks.
        if (!EventFromEntry(field, &event) || (range.since >= 0 && event.realtimeUsec < range.since)
            || (range.until >= 0 && event.realtimeUsec > range.until))
            continue;
        if (!AddHang(table, event))
            continue;
        char *cursor = nullptr;
        if ((r = sd_journal_get_cursor(journal, &cursor)) < 0)
            break;
        examples.insert(event.signature, cursor);
        free(cursor); // NOLINT(cppcoreguidelines-no-malloc): the library's allocation
    }
    if (r >= 0)
        r = sd_journal_set_data_threshold(journal, kThreadsFieldBytes);
    for (auto example = examples.constBegin(); r >= 0 && example != examples.constEnd(); ++example) {
        HangGroup &group = table->groups[table->index.value(example.key())];
        group.example.threads = ExampleThreads(journal, example.value(), group.kind);
    }
    sd_journal_close(journal);
    if (r < 0) {
        *why = "cannot read the journal files " + files + ": " + ErrorText(-r);
        return false;
    }
    return true;
}

bool ReadJournals(const QList<QStringList> &batches, const TimeRange &range, HangTable *table, QString *why)
{
    return std::all_of(
        batches.begin(), batches.end(), [&](const QStringList &batch) { return ReadBatch(batch, range, table, why); });
}

bool ParseTime(const QString &text, long long *usec, QString *why)
{
    QProcess analyze;
    analyze.setProcessChannelMode(QProcess::SeparateChannels);
    analyze.start("systemd-analyze", {"timestamp", "--", text});
    if (!analyze.waitForFinished(30 * 1000) || analyze.exitStatus() != QProcess::NormalExit || analyze.exitCode() != 0) {
        const QString said = QString::fromLocal8Bit(analyze.readAllStandardError()).trimmed();
        *why = "\"" + text + "\" is no time systemd-analyze knows" + (said.isEmpty() ? analyze.errorString() : ": " + said);
        return false;
    }
    static const QRegularExpression seconds(R"(UNIX seconds: @(\d+)(?:\.(\d{1,6}))?)");
    const QRegularExpressionMatch match = seconds.match(QString::fromLocal8Bit(analyze.readAllStandardOutput()));
    if (!match.hasMatch()) {
        *why = "\"" + text + "\": systemd-analyze gave no time";
        return false;
    }
    *usec = match.captured(1).toLongLong() * 1000000 + match.captured(2).leftJustified(6, '0').toLongLong();
    return true;
}
