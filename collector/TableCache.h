// What a run of the table read of each journal file and the table it made, kept so that the next
// run reads only the entries written since, and files not seen before. The cache is the table's own
// to throw away: one that is missing, of another version, damaged or not the user's own is not
// used, and the journals are read whole.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include "FailureTable.h"

// A journal file as a run left it: its identity and, to tell an append from any other change, the
// first sequence number and the entries its header gave before it was read; the cursor of the
// last entry read (empty for none), and whether any of its events was within the range.
struct CachedFile {
    QByteArray seqnumId;
    unsigned long long headSeqnum = 0;
    unsigned long long entries = 0;
    unsigned long long tailSeqnum = 0;
    QByteArray cursor;
    bool counted = false;
};

struct TableCache {
    // What the table is of: the journal paths given, the range and the builds kept, the bounds.
    QByteArray key;
    QHash<QByteArray, CachedFile> files; // by file ID
    HangTable table;
};

// $XDG_CACHE_HOME/korvelW618Failures, or ~/.cache/korvelW618Failures; empty where neither is known.
QString DefaultCacheDirectory();

// What the table of these paths within the range, keeping these builds, is made of.
QByteArray CacheKey(const QStringList &paths, long long since, long long until, const HangTable &table);

// The file in directory that keeps the tables of key.
QString CacheFile(const QString &directory, const QByteArray &key);

// The cache of cache->key from file into cache: false, with why, where there is none, or it is of
// another version or key, damaged, or may have been written by another user (neither the file nor
// its directory the user's own and writable by them alone).
bool LoadCache(const QString &file, TableCache *cache, QString *why);

// The cache written to file (its directory made for the user alone where missing), in place of
// what was there, and the oldest of the directory's other tables removed past kCacheTables.
bool SaveCache(const QString &file, const TableCache &cache, QString *why);
