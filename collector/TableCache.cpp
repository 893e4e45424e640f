/*
 * Keeps a failure table on disk, with a record of the journal files it was made from, and gives it
 * back only to a caller who asks for the same thing. CacheKey spells out what shapes the table,
 * CacheFile makes a file name of it, SaveCache writes header, contents and digest, and LoadCache
 * checks these in that order before it reads the table. The stream operators come in pairs that
 * must name the same fields in the same order, since nothing on disk says which field is which. A
 * change to them needs a new kCacheMagic or kWatchdogVersion, or old files would be read wrongly.
 */
#include "TableCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "WatchdogConfig.h"

// A cache file: this line, the table's version, the key, then the table and the files, and the
// SHA-256 of those: a cache cut short or changed on disk is found out before a byte of it is taken.
static const char kCacheMagic[] = "korvelW618Failures table cache 1\n";
// Set on every stream here, so that Qt's own types are laid out alike whichever later Qt writes or
// reads them.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_5_15;

// Returns an empty string where neither variable gives a base. With XDG_CACHE_HOME unset and
// HOME=/home/a, the base is /home/a/.cache.
QString DefaultCacheDirectory()
{
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) { // XDG's base directories: a relative one is ignored
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty())
            return {};
        base = home + "/.cache";
    }
    return base + "/" + kFailuresName;
}

// Any difference in this text makes the cache a miss, so whatever changes what a table holds
// belongs in it. The order of the paths counts too.
QByteArray CacheKey(const QStringList &paths, long long since, long long until, const HangTable &table)
{
    QByteArray key;
    for (const QString &path : paths)
        key += "path " + QFile::encodeName(QFileInfo(path).absoluteFilePath()) + "\n";
    key += "range " + QByteArray::number(since) + " " + QByteArray::number(until) + "\n";
    // In hex, a kept value cannot hold a newline or a space and so cannot pass for another line of
    // the key.
    for (const QByteArray &kept : table.keep)
        key += "keep " + kept.toHex() + "\n";
    const TableBounds &b = table.bounds;
    // The bounds are told apart by their order alone, so a new one must be added here as well, or
    // tables cut at different limits would share a key.
    for (const long long bound : {static_cast<long long>(b.signatures), static_cast<long long>(b.machines), b.pairs,
             static_cast<long long>(b.blocks), static_cast<long long>(b.hostNames), static_cast<long long>(b.builds),
             static_cast<long long>(b.machineBuilds), static_cast<long long>(b.days)})
        key += "bound " + QByteArray::number(bound) + "\n";
    return key;
}

QString CacheFile(const QString &directory, const QByteArray &key)
{
    // Sixteen hex digits are only 64 bits of the digest, so the name is no proof of a match:
    // LoadCache compares the whole key stored in the file.
    return directory + "/table-" + QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16) + ".cache";
}

// The table's parts, field by field.
static QDataStream &operator<<(QDataStream &out, const HangEvent &e)
{
    // The casts fix the width on disk, which the reader below takes up with a qint32 and a
    // quint64.
    return out << static_cast<qint32>(e.kind) << e.count << e.leftOut << e.death << e.signature << e.where << e.threads
               << e.hostname << e.machineId << e.realtimeUsec << e.buildId << e.version << e.cycles << e.entry << e.boot
               << static_cast<quint64>(e.monotonic);
}
static QDataStream &operator>>(QDataStream &in, HangEvent &e)
{
    qint32 kind = 0;
    quint64 monotonic = 0;
    in >> kind >> e.count >> e.leftOut >> e.death >> e.signature >> e.where >> e.threads >> e.hostname >> e.machineId
        >> e.realtimeUsec >> e.buildId >> e.version >> e.cycles >> e.entry >> e.boot >> monotonic;
    // A number outside the enumeration marks the stream as corrupt instead of stopping here; the
    // status sticks, and LoadCache refuses the table in the end.
    if (kind < HangEvent::Hang || kind > HangEvent::Hourly)
        in.setStatus(QDataStream::ReadCorruptData);
    e.kind = static_cast<HangEvent::Kind>(kind);
    e.monotonic = monotonic;
    return in;
}
static QDataStream &operator<<(QDataStream &out, const HangGroup::InBuild &b) { return out << b.count << b.machines; }
// cppcheck-suppress constParameter ; the stream writes into it
static QDataStream &operator>>(QDataStream &in, HangGroup::InBuild &b) { return in >> b.count >> b.machines; }
static QDataStream &operator<<(QDataStream &out, const HangGroup &g)
{
    return out << g.signature << static_cast<qint32>(g.kind) << g.count << g.machines << g.counts << g.first << g.last
               << g.builds << g.example;
}
static QDataStream &operator>>(QDataStream &in, HangGroup &g)
{
    qint32 kind = 0;
    in >> g.signature >> kind >> g.count >> g.machines >> g.counts >> g.first >> g.last >> g.builds >> g.example;
    // Stricter than for an event: a group is of hangs or of crashes, nothing else.
    if (kind != HangEvent::Hang && kind != HangEvent::Crash)
        in.setStatus(QDataStream::ReadCorruptData);
    g.kind = static_cast<HangEvent::Kind>(kind);
    return in;
}
static QDataStream &operator<<(QDataStream &out, const BuildRow &r)
{
    return out << r.buildId << r.version << r.versionAt << r.first << r.last << r.cycles << r.looseCycles << r.hangs
               << r.crashes << r.deaths;
}
// cppcheck-suppress constParameter ; the stream writes into it
static QDataStream &operator>>(QDataStream &in, BuildRow &r)
{
    return in >> r.buildId >> r.version >> r.versionAt >> r.first >> r.last >> r.cycles >> r.looseCycles >> r.hangs
        >> r.crashes >> r.deaths;
}
static QDataStream &operator<<(QDataStream &out, const DayFigures &d) { return out << d.failures << d.cycles << d.printers; }
// cppcheck-suppress constParameter ; the stream writes into it
static QDataStream &operator>>(QDataStream &in, DayFigures &d) { return in >> d.failures >> d.cycles >> d.printers; }

// A container's size, refused past what a table may hold so that a damaged count allocates nothing.
constexpr quint32 kMostItems = 1U << 24;
// False also when the stream had failed before or ended within the number, so a caller that
// returns on false never resizes by a count it did not get.
static bool ReadSize(QDataStream &in, quint32 *size)
{
    in >> *size;
    if (*size > kMostItems)
        in.setStatus(QDataStream::ReadCorruptData);
    return in.status() == QDataStream::Ok;
}

// The hashes and boots go out without a count, and the reader fills as many as its own object has,
// so their lengths are part of the format. The builds and failed lists vary and carry a count
// each.
static QDataStream &operator<<(QDataStream &out, const RecentEntries &m)
{
    for (const quint64 hash : m.hashes)
        out << hash;
    out << m.next;
    for (size_t i = 0; i < m.boots.size(); ++i)
        out << m.boots.at(i) << static_cast<quint64>(m.monotonic.at(i));
    out << m.nextBoot << static_cast<quint32>(m.builds.size());
    for (const MachineBuild &b : m.builds)
        out << b.build << b.cycles << b.first << b.last << b.failures << b.lastDay;
    out << static_cast<quint32>(m.failed.size());
    for (const std::pair<int, int> &failed : m.failed)
        out << failed.first << failed.second;
    return out << m.current << m.currentAt;
}
static QDataStream &operator>>(QDataStream &in, RecentEntries &m)
{
    for (quint64 &hash : m.hashes)
        in >> hash;
    in >> m.next;
    for (size_t i = 0; i < m.boots.size(); ++i) {
        quint64 monotonic = 0;
        in >> m.boots.at(i) >> monotonic;
        m.monotonic.at(i) = monotonic;
    }
    quint32 size = 0;
    in >> m.nextBoot;
    // The status is already bad here, so the fields left unread do not matter: LoadCache throws
    // the table away.
    if (!ReadSize(in, &size))
        return in;
    m.builds.resize(size);
    for (MachineBuild &b : m.builds)
        in >> b.build >> b.cycles >> b.first >> b.last >> b.failures >> b.lastDay;
    if (!ReadSize(in, &size))
        return in;
    m.failed.resize(size);
    for (std::pair<int, int> &failed : m.failed)
        in >> failed.first >> failed.second;
    return in >> m.current >> m.currentAt;
}
static QDataStream &operator<<(QDataStream &out, const CachedFile &f)
{
    return out << f.seqnumId << static_cast<quint64>(f.headSeqnum) << static_cast<quint64>(f.entries)
               << static_cast<quint64>(f.tailSeqnum) << f.cursor << f.counted;
}
static QDataStream &operator>>(QDataStream &in, CachedFile &f)
{
    quint64 head = 0, entries = 0, tail = 0;
    in >> f.seqnumId >> head >> entries >> tail >> f.cursor >> f.counted;
    f.headSeqnum = head;
    f.entries = entries;
    f.tailSeqnum = tail;
    return in;
}

// The table's bounds and keep are not written: they are in the key, and LoadCache leaves them as
// the caller set them.
static void WriteTable(QDataStream &out, const HangTable &t)
{
    out << t.groups << t.index << t.recent << t.hostname << t.cloned << t.furtherNames << t.hangs << t.crashes << t.deaths
        << t.deathMachines << t.pairs << t.pastSignatures << t.pastDeaths << t.pastMachines << t.pastHostNames << t.builds
        << t.buildIndex << t.days << t.pastBuilds << t.pastMachineBuilds << t.pastDays << t.pastCycles << t.first << t.last;
}
static void ReadTable(QDataStream &in, HangTable *t)
{
    in >> t->groups >> t->index >> t->recent >> t->hostname >> t->cloned >> t->furtherNames >> t->hangs >> t->crashes
        >> t->deaths >> t->deathMachines >> t->pairs >> t->pastSignatures >> t->pastDeaths >> t->pastMachines
        >> t->pastHostNames >> t->builds >> t->buildIndex >> t->days >> t->pastBuilds >> t->pastMachineBuilds >> t->pastDays
        >> t->pastCycles >> t->first >> t->last;
}

// Whether every index the table holds points into it, as the code that adds to it relies on.
static bool Sound(const HangTable &t)
{
    const int builds = static_cast<int>(t.builds.size());
    const auto isBuild = [builds](int i) { return i >= 0 && i < builds; };
    // Equal sizes, together with the check that each signature leads to a group of that very
    // signature, mean that every group is found through the index exactly once.
    if (t.index.size() != t.groups.size() || t.buildIndex.size() != builds)
        return false;
    for (auto at = t.index.constBegin(); at != t.index.constEnd(); ++at)
        if (*at < 0 || *at >= t.groups.size() || t.groups.at(*at).signature != at.key())
            return false;
    if (std::any_of(t.buildIndex.begin(), t.buildIndex.end(), [&](int i) { return !isBuild(i); }))
        return false;
    if (!std::all_of(t.groups.begin(), t.groups.end(), [&](const HangGroup &g) {
            return std::all_of(g.builds.keyBegin(), g.builds.keyEnd(), isBuild) && g.machines.size() == g.counts.size();
        }))
        return false;
    // next and nextBoot are positions in fixed arrays and must lie within them; a current of -1
    // stands for no build. In failed, the first number is a group's index and the second a
    // build's.
    for (const RecentEntries &m : t.recent) {
        if (m.next < 0 || m.next >= kRecentEntries || m.nextBoot < 0 || m.nextBoot >= kBootsKept
            || (m.current != -1 && !isBuild(m.current)))
            return false;
        if (std::any_of(m.builds.begin(), m.builds.end(), [&](const MachineBuild &b) { return !isBuild(b.build); })
            || std::any_of(m.failed.begin(), m.failed.end(), [&](const std::pair<int, int> &f) {
                   return f.first < 0 || f.first >= t.groups.size() || !isBuild(f.second);
               }))
            return false;
    }
    // A day may have fewer entries than there are builds, the missing ones counting as 0, but
    // never more.
    return std::all_of(t.days.begin(), t.days.end(), [builds](const QVector<DayFigures> &day) { return day.size() <= builds; });
}

// Whether path, opened as file, is the user's own and writable by them alone, as its directory is.
static bool OwnAlone(int fd, const QString &directory)
{
    // The file is judged by its open descriptor, so it is the one that will be read even if the
    // path has come to name another. lstat does not follow a link, so a directory that is a
    // symbolic link is refused. The mask 022 is writing by group and others: 0644 passes, 0664
    // does not.
    struct stat file {};
    struct stat dir {};
    const uid_t user = geteuid();
    return fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == user && (file.st_mode & 022) == 0
        && lstat(QFile::encodeName(directory).constData(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == user
        && (dir.st_mode & 022) == 0;
}

// Writes what it is given on to a file, and into a digest: the table is kept without a copy of it.
class DigestWriter : public QIODevice {
public:
    // Owns neither pointer; both must outlive it. It opens itself, as a QDataStream can write only
    // to an open device.
    DigestWriter(QIODevice *file, QCryptographicHash *digest) : m_file(file), m_digest(digest) { open(WriteOnly); }

protected:
    qint64 readData(char * /*data*/, qint64 /*size*/) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        // The digest sees the same bytes in the same order as the file. A failed write is passed
        // back as it is, so the stream's status shows it to SaveCache.
        m_digest->addData(data, static_cast<int>(size));
        return m_file->write(data, size);
    }

private:
    QIODevice *m_file;
    QCryptographicHash *m_digest;
};

// The caller sets cache->key first. Each false comes with its reason in why, and the cheap checks
// go before the digest, which reads the whole file. The table is filled in place, so after a false
// it may be half read and must not be used.
bool LoadCache(const QString &path, TableCache *cache, QString *why)
{
    QFile file(path);
    if (!file.exists()) {
        *why = "none yet";
        return false;
    }
    if (!file.open(QIODevice::ReadOnly) || !OwnAlone(file.handle(), QFileInfo(path).path())) {
        *why = "not this user's own alone, or cannot be read";
        return false;
    }
    QDataStream in(&file);
    in.setVersion(kStreamVersion);
    // Read from the file itself, while the version and key come through the stream: QDataStream
    // reads no further than it is asked, so the two share one position.
    const QByteArray magic = file.read(sizeof kCacheMagic - 1);
    QByteArray version, key;
    in >> version >> key;
    if (magic != kCacheMagic || version != kWatchdogVersion || in.status() != QDataStream::Ok) {
        *why = "of another version of the table";
        return false;
    }
    if (key != cache->key) {
        *why = "of other journals, another range or other builds kept";
        return false;
    }
    // The block's digest first, read through in pieces, then the block itself.
    constexpr qint64 kDigestBytes = 32;
    // The position just after the header is where the digested block begins; the header is outside
    // the digest and is checked by comparison instead.
    const qint64 begin = file.pos(), end = file.size() - kDigestBytes;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    constexpr qint64 kPiece = 1 << 20;
    // A block of 3,000,000 bytes is read in three pieces, so memory stays at about a mebibyte. An
    // empty piece means a failed read or a file that shrank; leaving the loop there keeps it from
    // running for ever, and the position then falls short of end.
    for (qint64 at = begin; at < end;) {
        const QByteArray piece = file.read(std::min(end - at, kPiece));
        if (piece.isEmpty())
            break;
        digest.addData(piece);
        at += piece.size();
    }
    // The order matters: the position must be at end before the 32 bytes of the digest are read,
    // and only then does seek go back to the block for ReadTable.
    if (end < begin || file.pos() != end || file.read(kDigestBytes) != digest.result() || !file.seek(begin)) {
        *why = "damaged";
        return false;
    }
    ReadTable(in, &cache->table);
    in >> cache->files;
    // A matching digest shows only that the bytes are as written. Ending short of or past end
    // means that the fields read are not those written, and Sound catches indexes that lead
    // nowhere.
    if (in.status() != QDataStream::Ok || file.pos() != end || !Sound(cache->table)) {
        *why = "damaged";
        return false;
    }
    return true;
}

bool SaveCache(const QString &path, const TableCache &cache, QString *why)
{
    const QString directory = QFileInfo(path).path();
    // The permissions are set each time, also on a directory that was there before, since OwnAlone
    // refuses one that others may write to.
    if (!QDir().mkpath(directory) || !QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        *why = directory + ": cannot be made the user's alone";
        return false;
    }
    // QSaveFile writes beside the target and puts the file in its place at commit, so until then,
    // and after any return on failure, an earlier cache stays whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
        *why = path + ": " + file.errorString();
        return false;
    }
    // This stream goes straight to the file, past the digest; the table below goes through writer.
    // LoadCache starts its digest at the same point, so nothing may move from one stream to the
    // other on one side alone.
    QDataStream head(&file);
    head.setVersion(kStreamVersion);
    (void)file.write(kCacheMagic, sizeof kCacheMagic - 1); // a failed write fails the commit below
    head << QByteArray(kWatchdogVersion) << cache.key;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    DigestWriter writer(&file, &digest);
    QDataStream out(&writer);
    out.setVersion(kStreamVersion);
    WriteTable(out, cache.table);
    out << cache.files;
    // The digest is taken only after the last field has gone through writer, and goes to the file
    // directly, as it cannot cover itself.
    if (out.status() != QDataStream::Ok || file.write(digest.result()) < 0 || !file.commit()) {
        *why = path + ": " + file.errorString();
        return false;
    }
    // The directory keeps the latest few tables: one a window or set of journals asked for.
    QFileInfoList tables = QDir(directory).entryInfoList({"table-*.cache"}, QDir::Files, QDir::Time);
    // QDir::Time sorts the newest first, so those from index kCacheTables on are the oldest. The
    // pattern is that of CacheFile's names, and a file that cannot be removed does not make the
    // save fail.
    for (int i = kCacheTables; i < tables.size(); ++i)
        QFile::remove(tables.at(i).filePath());
    return true;
}
