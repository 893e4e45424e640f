#include "Journals.h"

#include <sched.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include "FailureTable.h"
#include "WatchdogConfig.h"

static QString ErrorText(int error) { return QString::fromStdString(std::generic_category().message(error)); }

// A reader hands its events on this many at a time; readers ahead of the table wait while this
// many are waiting (a few hundred bytes each).
constexpr size_t kChunkEvents = 1024;
constexpr size_t kBufferedEvents = 64 * kChunkEvents;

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

JournalHeader ReadJournalHeader(const QString &path)
{
    JournalHeader header;
    QFile file(path);
    // The header's fields as the journal file format lays them out (little-endian), up to the
    // realtime of its last entry.
    constexpr int kHeaderBytes = 200;
    if (!file.open(QIODevice::ReadOnly))
        return header;
    const QByteArray bytes = file.read(kHeaderBytes);
    if (bytes.size() < kHeaderBytes || !bytes.startsWith("LPKSHHRH"))
        return header;
    const auto number = [&bytes](int at) {
        unsigned long long value = 0;
        for (int i = 7; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
        return value;
    };
    header.journal = true;
    header.fileId = bytes.mid(24, 16).toHex();
    header.seqnumId = bytes.mid(72, 16).toHex();
    header.entries = number(152);
    header.tailSeqnum = number(160);
    header.headSeqnum = number(168);
    header.headRealtime = number(184);
    header.tailRealtime = number(192);
    return header;
}

// A file's peer: the name systemd-journal-remote gives a peer's files, "remote-printer-12.journal"
// active, "remote-printer-12@<seqnum id>-<seqnum>-<realtime>.journal" archived,
// "remote-printer-12@<time>-<random>.journal~" found damaged.
static QString PeerOf(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const int at = name.indexOf('@');
    return at >= 0 ? name.left(at) : name.left(name.lastIndexOf(".journal"));
}

QStringList JournalOrder(const QStringList &files, const QList<unsigned long long> &heads)
{
    struct FileOrder {
        QString peer;
        unsigned long long head;
        QString path;
    };
    std::vector<FileOrder> order;
    order.reserve(static_cast<size_t>(files.size()));
    for (int i = 0; i < files.size(); ++i)
        order.push_back({PeerOf(files.at(i)), heads.value(i, ~0ULL), files.at(i)});
    std::sort(order.begin(), order.end(), [](const FileOrder &a, const FileOrder &b) {
        if (a.peer != b.peer)
            return a.peer < b.peer;
        return a.head != b.head ? a.head < b.head : a.path < b.path;
    });
    QStringList paths;
    for (const FileOrder &file : order)
        paths.append(file.path);
    return paths;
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

// The cursor of the entry the journal is at.
static int Cursor(sd_journal *journal, QByteArray *cursor)
{
    char *text = nullptr;
    const int r = sd_journal_get_cursor(journal, &text);
    if (r >= 0)
        *cursor = text;
    free(text); // NOLINT(cppcoreguidelines-no-malloc): the library's allocation
    return r;
}

// Reads the file's watchdog events within the range (those after the entry at file->after, where
// given), a chunk at a time, each handed to take (which may wait, and says whether to go on); false,
// with why, where the file cannot be opened or read, or no longer holds the entry at file->after.
static bool ReadFile(JournalRead *file, const TimeRange &range, const std::function<bool(std::vector<HangEvent> &&)> &take,
    QString *why)
{
    const QString &path = file->path;
    const QByteArray name = QFile::encodeName(path);
    const char *paths[] = {name.constData(), nullptr};
    sd_journal *journal = nullptr;
    int r = sd_journal_open_files(&journal, paths, 0);
    if (r < 0) {
        *why = "cannot open the journal file " + path + ": " + ErrorText(-r);
        return false;
    }
    // Matches of one field are alternatives. Only the events the file holds are matched: the library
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
    if (r >= 0 && !file->after.isEmpty()) {
        // The entry last read, once more, and on from it.
        r = sd_journal_seek_cursor(journal, file->after.constData());
        if (r >= 0)
            r = sd_journal_next(journal);
        if (r >= 0 && (r == 0 || sd_journal_test_cursor(journal, file->after.constData()) <= 0)) {
            sd_journal_close(journal);
            file->changed = true;
            *why = path + " no longer holds the entry the cache read last";
            return false;
        }
    } else if (r >= 0) {
        r = range.since >= 0 ? sd_journal_seek_realtime_usec(journal, static_cast<uint64_t>(range.since))
                             : sd_journal_seek_head(journal);
    }
    Entry entry;
    const EntryField field = [&entry](const char *fieldName) { return Field(entry, fieldName); };
    std::vector<HangEvent> chunk;
    bool read = false;
    while (r >= 0 && (r = sd_journal_next(journal)) > 0) {
        HangEvent event;
        r = ReadEntry(journal, &entry);
        if (r < 0)
            break;
        read = true;
        // Past the end of the range, on: a file holds entries by each printer's own clocks.
        if (!EventFromEntry(field, &event) || (range.since >= 0 && event.realtimeUsec < range.since)
            || (range.until >= 0 && event.realtimeUsec > range.until))
            continue;
        file->counted = true;
        // A hang or crash may be its signature's example: where, to read its threads at the end.
        if ((event.kind == HangEvent::Hang || event.kind == HangEvent::Crash) && !event.signature.isEmpty()) {
            r = Cursor(journal, &event.cursor);
            if (r < 0)
                break;
        }
        chunk.push_back(std::move(event));
        if (chunk.size() >= kChunkEvents) {
            const bool goOn = take(std::move(chunk));
            chunk = std::vector<HangEvent>(); // handed on
            if (!goOn)
                break;
        }
    }
    // At the end the library stays at the last entry read: where the next run goes on from.
    if (r >= 0 && read)
        r = Cursor(journal, &file->last);
    sd_journal_close(journal);
    if (r < 0) {
        *why = "cannot read the journal file " + path + ": " + ErrorText(-r);
        return false;
    }
    if (!chunk.empty())
        (void)take(std::move(chunk)); // the last: nothing more to stop
    return true;
}

// The threads of each signature's example that has none yet, read from its file by its cursor.
static void ReadExampleThreads(const std::vector<JournalRead> &files, HangTable *table)
{
    QMap<int, QList<int>> byFile; // the groups whose example is in each file
    for (int i = 0; i < table->groups.size(); ++i) {
        const HangEvent &example = table->groups.at(i).example;
        if (example.threads.isEmpty() && !example.cursor.isEmpty() && example.file >= 0
            && example.file < static_cast<int>(files.size()))
            byFile[example.file].append(i);
    }
    for (auto file = byFile.constBegin(); file != byFile.constEnd(); ++file) {
        const QByteArray name = QFile::encodeName(files.at(static_cast<size_t>(file.key())).path);
        const char *paths[] = {name.constData(), nullptr};
        sd_journal *journal = nullptr;
        if (sd_journal_open_files(&journal, paths, 0) < 0)
            continue; // an example without its threads, as one whose file went away
        if (sd_journal_set_data_threshold(journal, kThreadsFieldBytes) >= 0)
            for (const int group : file.value()) {
                HangEvent &example = table->groups[group].example;
                example.threads = ExampleThreads(journal, example.cursor, example.kind);
            }
        sd_journal_close(journal);
    }
}

int ReaderThreads()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        return std::max(1, CPU_COUNT(&cpus));
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

// The files are read on threads of their own, each a file at a time, each with its own sd_journal
// (the library's objects are each for one thread at a time), and the table made of their
// events on this one, file after file in the order given, as one reader would: the table is the
// same whatever the number of threads. Readers ahead of the file the table is at wait while
// kBufferedEvents are waiting for it, so that memory stays bounded however many files there are.
bool ReadJournals(std::vector<JournalRead> *files, const TimeRange &range, int threads, HangTable *table, QString *why)
{
    struct Read {
        std::deque<std::vector<HangEvent>> chunks;
        bool done = false;
        bool failed = false;
        QString why;
    };
    std::vector<Read> reads(files->size());
    std::mutex lock;
    std::condition_variable changed;
    size_t buffered = 0;
    size_t folding = 0;
    bool stop = false;
    std::atomic<size_t> next {0};
    const auto reader = [&] {
        for (size_t i = next++; i < reads.size(); i = next++) {
            const auto mayGoOn = [&] { return stop || i == folding || buffered < kBufferedEvents; };
            {
                std::unique_lock<std::mutex> held(lock);
                changed.wait(held, mayGoOn);
                if (stop)
                    return;
            }
            QString failure;
            const bool ok = ReadFile(
                &files->at(i), range,
                [&](std::vector<HangEvent> &&chunk) {
                    std::unique_lock<std::mutex> held(lock);
                    buffered += chunk.size();
                    reads[i].chunks.push_back(std::move(chunk));
                    changed.notify_all();
                    changed.wait(held, mayGoOn);
                    return !stop;
                },
                &failure);
            const std::lock_guard<std::mutex> held(lock);
            reads[i].done = true;
            reads[i].failed = !ok;
            reads[i].why = failure;
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 0; t < std::max<size_t>(1, std::min(static_cast<size_t>(std::max(1, threads)), files->size())); ++t)
        pool.emplace_back(reader);
    bool ok = true;
    for (size_t i = 0; ok && i < reads.size(); ++i) {
        for (;;) {
            std::vector<HangEvent> chunk;
            {
                std::unique_lock<std::mutex> held(lock);
                folding = i;
                changed.notify_all();
                changed.wait(held, [&] { return !reads[i].chunks.empty() || reads[i].done; });
                if (reads[i].chunks.empty()) {
                    if (reads[i].failed) {
                        *why = reads[i].why;
                        ok = false;
                    }
                    break;
                }
                chunk = std::move(reads[i].chunks.front());
                reads[i].chunks.pop_front();
                buffered -= chunk.size();
            }
            for (HangEvent &event : chunk) {
                event.file = static_cast<int>(i);
                (void)AddHang(table, event); // an example's threads are read at the end
            }
        }
    }
    {
        const std::lock_guard<std::mutex> held(lock);
        stop = true;
        changed.notify_all();
    }
    for (std::thread &thread : pool)
        thread.join();
    if (ok)
        ReadExampleThreads(*files, table);
    return ok;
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
