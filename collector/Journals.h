// The collector's journal files read with libsystemd's sd-journal, in batches below the library's
// limit of files in one scope (7168: journalctl leaves the rest out with a warning), into one table.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct HangTable;

// The journal files of each path: a file as it is, a directory's own and those of its immediate
// subdirectories (where journald keeps a machine's). false, with why, where a path is neither.
bool JournalFiles(const QStringList &paths, QStringList *files, QString *why);

// The files in batches of at most most, each peer's files together (systemd-journal-remote names
// a file for its peer, and the same peer's files at several collectors alike), in the order of the
// time they begin: an entry two collectors hold, or one sent again, is read close to its copy.
QList<QStringList> JournalBatches(const QStringList &files, int most);

// How many files a batch may hold: the library's limit, and the open files this process may have,
// raised to the hard limit first.
int JournalBatchFiles();

// Microseconds since the epoch, or -1 for no bound.
struct TimeRange {
    long long since = -1;
    long long until = -1;
};

// The watchdog's restarts (heartbeat timeout, service not found, hourly) and crash events of each batch, within the
// range, added to the table. false, with why, where a file cannot be opened or read.
bool ReadJournals(const QList<QStringList> &batches, const TimeRange &range, HangTable *table, QString *why);

// A time as journalctl takes it ("2026-12-01 09:00", "yesterday", "-7d"), read by systemd-analyze,
// which parses it as journalctl does; false, with why, where it is none.
bool ParseTime(const QString &text, long long *usec, QString *why);
