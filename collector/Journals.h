// The collector's journal files read with libsystemd's sd-journal, each on its own (the library's
// limit of files in one scope, 7168, where journalctl leaves the rest out with a warning, is never
// met), on several threads, into one table.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

struct HangTable;

// The journal files of each path: a file as it is, a directory's own and those of its immediate
// subdirectories (where journald keeps a machine's). false, with why, where a path is neither.
bool JournalFiles(const QStringList &paths, QStringList *files, QString *why);

// What a journal file's header says of it: its identity (a file keeps its file ID when archived
// under another name), its sequence numbers' and its entries' count and times; journal false
// where it is no journal file or cannot be read.
struct JournalHeader {
    bool journal = false;
    QByteArray fileId;
    QByteArray seqnumId;
    unsigned long long entries = 0;
    unsigned long long headSeqnum = 0;
    unsigned long long tailSeqnum = 0;
    unsigned long long headRealtime = 0;
    unsigned long long tailRealtime = 0;
};
JournalHeader ReadJournalHeader(const QString &path);

// The files in the order the table reads them: each peer's together (systemd-journal-remote names
// a file for its peer, and the same peer's files at several collectors alike), in the order of
// their first entries' times (heads, by the same index; none, last): an entry two collectors hold,
// or one sent again, is read after its first copy.
QStringList JournalOrder(const QStringList &files, const QList<unsigned long long> &heads);

// The processors this process may run on.
int ReaderThreads();

// Microseconds since the epoch, or -1 for no bound.
struct TimeRange {
    long long since = -1;
    long long until = -1;
};

// A journal file to read: its path, and the cursor of the entry read last where only what came after
// it is to be read; for the reader to fill in, the cursor of the last entry it read, whether any of
// its events was within the range, and whether it no longer holds the entry at after.
struct JournalRead {
    QString path;
    QByteArray after;
    QByteArray last;
    bool counted = false;
    bool changed = false;
};

// The watchdog's restarts (heartbeat timeout, service not found, hourly) and crash events of the
// files, within the range, added to the table file after file, the files read on as many threads.
// false, with why, where a file cannot be opened or read, or no longer holds its after entry.
bool ReadJournals(std::vector<JournalRead> *files, const TimeRange &range, int threads, HangTable *table, QString *why);

// A time as journalctl takes it ("2026-12-01 09:00", "yesterday", "-7d"), read by systemd-analyze,
// which parses it as journalctl does; false, with why, where it is none.
bool ParseTime(const QString &text, long long *usec, QString *why);
