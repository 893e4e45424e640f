/*
 * Gathers the watchdog's journal events into a table and prints it. ParseHangEvent reads one JSON
 * line, AddHang folds the event into the group of its signature or into the deaths, and
 * HangTableText sorts the groups and prints each with its machines and the threads of its latest
 * event. Frames that came without a function go to the caller's FrameNamer, and the build-ids it
 * could not help with are collected in unnamed. NameFrameFromDebugFile does such naming: it finds
 * the debug file by build-id, adds the module's base to the offset and asks eu-addr2line.
 */
#include "UtilHangTable.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>

#include "WatchdogConfig.h"

// The journal's JSON gives a field as a string, as an array of byte values where it is not plain
// text, or as an array of values where the entry holds the field several times. [72, 105] becomes
// "Hi"; of several values the first is taken, itself a string or bytes. Anything else, a missing
// field included, gives an empty result.
static QByteArray FieldValue(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().toUtf8();
    if (!value.isArray() || value.toArray().isEmpty())
        return QByteArray();
    const QJsonArray array = value.toArray();
    if (!array.first().isDouble())
        return FieldValue(array.first());
    QByteArray bytes;
    for (const QJsonValue &byte : array)
        bytes += static_cast<char>(byte.toInt());
    return bytes;
}

bool ParseHangEvent(const QByteArray &jsonLine, HangEvent *event)
{
    // A line that is not a JSON object parses to an empty one, so its id is empty and matches no
    // event kind.
    const QJsonObject entry = QJsonDocument::fromJson(jsonLine).object();
    const QByteArray id = FieldValue(entry.value("MESSAGE_ID"));
    *event = HangEvent();
    if (id == kEventHeartbeatTimeout) {
        event->signature = FieldValue(entry.value("WATCHDOG_HANG_SIGNATURE"));
        event->where = FieldValue(entry.value("WATCHDOG_HANG_WHERE"));
        event->threads = FieldValue(entry.value("WATCHDOG_HANG_THREADS"));
    } else if (id == kEventCrash) {
        event->kind = HangEvent::Crash;
        event->signature = FieldValue(entry.value("WATCHDOG_CRASH_SIGNATURE"));
        event->where = FieldValue(entry.value("WATCHDOG_CRASH_WHERE"));
        event->threads = FieldValue(entry.value("WATCHDOG_CRASH_THREADS"));
        // The event stands for itself and for the crashes it says went unreported: "3" counts as
        // 4. A missing field or one that is no number reads as 0 and counts as 1.
        event->count = 1 + std::max(0, FieldValue(entry.value("WATCHDOG_CRASH_NOT_REPORTED")).toInt());
    } else if (id == kEventServiceNotFound) {
        event->kind = HangEvent::Death;
        event->death = FieldValue(entry.value("WATCHDOG_DEATH"));
    } else {
        return false;
    }
    event->hostname = FieldValue(entry.value("_HOSTNAME"));
    event->machineId = FieldValue(entry.value("_MACHINE_ID"));
    event->realtimeUsec = FieldValue(entry.value("__REALTIME_TIMESTAMP")).toLongLong();
    // Machine, boot and both clocks together identify a journal entry, so one collected twice gets
    // the same text and AddHang can drop it.
    event->entry = event->machineId + " " + FieldValue(entry.value("_BOOT_ID")) + " "
        + FieldValue(entry.value("__MONOTONIC_TIMESTAMP")) + " " + QByteArray::number(event->realtimeUsec);
    // Without a signature, or words for a death, there is nothing to group the event by.
    return event->kind == HangEvent::Death ? !event->death.isEmpty() : !event->signature.isEmpty();
}

void AddHang(HangTable *table, const HangEvent &event)
{
    if (table->entries.contains(event.entry))
        return;
    table->entries.insert(event.entry);
    // Deaths are counted by their words alone and never enter the groups, nor the totals of hangs
    // and crashes.
    if (event.kind == HangEvent::Death) {
        ++table->deaths[event.death];
        table->deathMachines[event.death].insert(event.machineId);
        return;
    }
    auto at = table->index.constFind(event.signature);
    if (at == table->index.constEnd()) {
        HangGroup group;
        group.signature = event.signature;
        group.kind = event.kind;
        group.first = event.realtimeUsec;
        group.last = event.realtimeUsec;
        group.example = event;
        at = table->index.insert(event.signature, static_cast<int>(table->groups.size()));
        table->groups.append(group);
    }
    // Taken only after the append above, which may move the groups in memory and leave an earlier
    // reference dangling.
    HangGroup &group = table->groups[*at];
    group.count += event.count;
    (event.kind == HangEvent::Crash ? table->crashes : table->hangs) += event.count;
    // Must come before the addition below: operator[] creates the machine's entry, and the id
    // would then never be listed.
    if (!group.counts.contains(event.machineId))
        group.machineIds.append(event.machineId);
    group.counts[event.machineId] += event.count;
    group.hostnames[event.machineId] = event.hostname;
    group.first = std::min(group.first, event.realtimeUsec);
    // Events may arrive in any order, so the example follows the time stamp, not the order of
    // arrival. A new group's last is its own event's time, which passes this test as well.
    if (event.realtimeUsec >= group.last) {
        group.last = event.realtimeUsec;
        group.example = event;
    }
}

// A printer's text as this terminal shows it: no control character of its own.
static QByteArray Shown(QByteArray text)
{
    // Bytes from 0x80 up stay, so UTF-8 text survives; a newline or an escape becomes "?".
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return text;
}

static QByteArray Count(long long n, const char *what)
{
    const QByteArray name = what;
    // "1 crash", "2 crashes", "3 hangs": only the ending "sh" takes "es".
    return QByteArray::number(n) + " " + name + (n == 1 ? "" : name.endsWith("sh") ? "es" : "s");
}

static const char *KindName(const HangGroup &group) { return group.kind == HangEvent::Crash ? "crash" : "hang"; }

// Every death of the service, by how it ended: a crash with a core is a signature above as well.
static QByteArray DeathsText(const HangTable &table)
{
    if (table.deaths.isEmpty())
        return {};
    QList<QByteArray> words = table.deaths.keys();
    std::sort(words.begin(), words.end(), [&](const QByteArray &a, const QByteArray &b) {
        // The most frequent first; equal counts go by their words, so the order does not hang on
        // how the table stores them.
        const int na = table.deaths.value(a), nb = table.deaths.value(b);
        return na != nb ? na > nb : a < b;
    });
    long long all = 0;
    for (const QByteArray &each : words)
        all += table.deaths.value(each);
    QByteArray text = "\n" + Count(all, "death") + " of the service (not found by the presence check), by how it ended:\n"
        "count machines how\n";
    for (const QByteArray &each : words)
        text += QByteArray::number(table.deaths.value(each)).rightJustified(5) + " "
            + QByteArray::number(table.deathMachines.value(each).size()).rightJustified(8) + " " + Shown(each) + "\n";
    return text;
}

static QByteArray When(long long usec)
{
    // Microseconds to milliseconds, shown in the local time of the machine that prints the table,
    // not of the one that hung.
    return QDateTime::fromMSecsSinceEpoch(usec / 1000).toString("yyyy-MM-dd hh:mm:ss").toLatin1();
}

static QByteArray Machine(const HangGroup &group, const QByteArray &machineId)
{
    // Host names can repeat across machines, so the first eight digits of the machine id go along.
    return Shown(group.hostnames.value(machineId)) + " (" + Shown(machineId.left(8)) + ")";
}

static QByteArray FrameLine(const QByteArray &text, const FrameNamer &namer, QSet<QByteArray> *unnamed)
{
    // "module [build-id] +0xoffset[ function]", as the watchdog writes a frame.
    static const QRegularExpression frame(R"(^(.+?) \[([0-9a-fA-F]*)\] \+0x([0-9a-fA-F]+)(?: (.*))?$)");
    const QRegularExpressionMatch match = frame.match(QString::fromUtf8(text));
    // Text that is no frame, and a frame the watchdog has already named, are shown as they came.
    if (!match.hasMatch() || !match.captured(4).isEmpty())
        return Shown(text);
    const QByteArray buildId = match.captured(2).toLower().toLatin1();
    bool ok = false;
    const unsigned long long offset = match.capturedRef(3).toULongLong(&ok, 16);
    // A build-id is an even number of hex digits, and names a file: nothing else is looked up.
    if (!ok || buildId.size() < 2 || buildId.size() % 2 != 0)
        return Shown(text);
    const FrameName name = namer(buildId, offset);
    if (name.function.isEmpty()) {
        // Noted only for a well-formed build-id that the namer had no function for, so the caller
        // can say which debug files are wanting.
        unnamed->insert(buildId);
        return Shown(text);
    }
    return Shown(text) + " " + Shown(name.function) + ", named here from " + Shown(name.source);
}

static QByteArray ThreadsText(const QByteArray &threads, const FrameNamer &namer, QSet<QByteArray> *unnamed)
{
    QByteArray text;
    for (const QByteArray &line : threads.split('\n')) {
        if (line.isEmpty())
            continue;
        // Split where the watchdog joined: a function may be an operator|.
        const QStringList parts = QString::fromUtf8(line).split(" | ");
        text += "    " + Shown(parts.first().toUtf8()) + "\n";
        // Part 0 is the thread's kernel line, so part 1 is frame #0. A "..." stands for the deeper
        // frames left out and gets no number.
        for (int i = 1; i < parts.size(); ++i) {
            const QByteArray frame = parts.at(i).toUtf8();
            text += "      " + (frame == "..." ? frame : "#" + QByteArray::number(i - 1) + " " + FrameLine(frame, namer, unnamed))
                + "\n";
        }
    }
    return text;
}

QByteArray HangTableText(const HangTable &table, const FrameNamer &namer, QSet<QByteArray> *unnamed)
{
    QList<const HangGroup *> groups;
    QSet<QByteArray> machines;
    long long first = 0, last = 0;
    for (const HangGroup &group : table.groups) {
        groups.append(&group);
        for (const QByteArray &id : group.machineIds)
            machines.insert(id);
        // first starts at 0, which would win every comparison, so the first group sets it
        // outright.
        first = groups.size() == 1 ? group.first : std::min(first, group.first);
        last = std::max(last, group.last);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const HangGroup *a, const HangGroup *b) {
        return a->count != b->count ? a->count > b->count : a->last > b->last;
    });
    QByteArray text = Count(table.hangs, "hang") + (table.crashes > 0 ? " and " + Count(table.crashes, "crash") : "")
        + " of " + Count(groups.size(), "signature") + " on " + Count(machines.size(), "machine");
    if (groups.isEmpty())
        return text + "\n" + DeathsText(table);
    text += ", " + When(first) + " to " + When(last) + "\n\n";
    text += "signature         count machines first seen          last seen           kind\n";
    // 17 columns hold a signature's 16 hex digits and a blank.
    for (const HangGroup *group : groups)
        text += Shown(group->signature).leftJustified(17) + " " + QByteArray::number(group->count).rightJustified(5)
            + " " + QByteArray::number(group->machineIds.size()).rightJustified(8) + " " + When(group->first) + " "
            + When(group->last) + " " + KindName(*group) + "\n";
    for (const HangGroup *group : groups) {
        text += "\nsignature " + Shown(group->signature) + ": " + Count(group->count, KindName(*group)) + " on "
            + Count(group->machineIds.size(), "machine") + "\n  machines:";
        for (const QByteArray &id : group->machineIds)
            text += " " + Machine(*group, id) + " " + QByteArray::number(group->counts.value(id)) + ",";
        text.chop(1);
        text += "\n  where: " + Shown(group->example.where) + "\n  threads on "
            + Machine(*group, group->example.machineId) + " at " + When(group->example.realtimeUsec) + ":\n";
        text += ThreadsText(group->example.threads, namer, unnamed);
    }
    return text + DeathsText(table);
}

// The lowest address the module's loadable segments ask for, rounded down to a 4096-byte page, or
// -1 where the file is no readable ELF file or has no such segment. Offsets in frames count from
// where the module was loaded; adding this base gives the address its debug data uses.
long long ModuleBase(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray head = file.read(sizeof(Elf64_Ehdr));
    if (head.size() < EI_NIDENT || memcmp(head.constData(), ELFMAG, SELFMAG) != 0)
        return -1;
    const bool is64 = head.at(EI_CLASS) == ELFCLASS64;
    const bool big = head.at(EI_DATA) == ELFDATA2MSB;
    // Puts a number together byte by byte in the file's own byte order, so neither the host's
    // order nor alignment matters. The big-endian bytes 12 34 give 0x34 first, then 0x12 shifted
    // by 8: 0x1234.
    auto number = [big](const char *at, int size) -> unsigned long long {
        unsigned long long value = 0;
        for (int i = 0; i < size; ++i)
            value |= static_cast<unsigned long long>(static_cast<unsigned char>(at[big ? size - 1 - i : i])) << (8 * i);
        return value;
    };
    // A field of a header at its offset in the 64-bit layout or the 32-bit one.
    auto field = [&](const char *header, size_t offset64, size_t offset32, int size64, int size32) {
        return is64 ? number(header + offset64, size64) : number(header + offset32, size32);
    };
    // The full length is checked only once the class is known: a 32-bit header is shorter than the
    // 64-bit one asked for above.
    if (head.size() < static_cast<int>(is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)))
        return -1;
    const char *h = head.constData();
    const unsigned long long phoff = field(h, offsetof(Elf64_Ehdr, e_phoff), offsetof(Elf32_Ehdr, e_phoff), 8, 4);
    const int phentsize = static_cast<int>(field(h, offsetof(Elf64_Ehdr, e_phentsize), offsetof(Elf32_Ehdr, e_phentsize), 2, 2));
    const int phnum = static_cast<int>(field(h, offsetof(Elf64_Ehdr, e_phnum), offsetof(Elf32_Ehdr, e_phnum), 2, 2));
    // An entry may be larger than the known structure, as the loop steps by phentsize, but not
    // smaller, or the fields would be read past its end.
    if (phentsize < static_cast<int>(is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr)) || !file.seek(static_cast<qint64>(phoff)))
        return -1;
    long long base = -1;
    for (int i = 0; i < phnum; ++i) {
        const QByteArray header = file.read(phentsize);
        if (header.size() < phentsize)
            return -1;
        const char *p = header.constData();
        const unsigned long long type = field(p, offsetof(Elf64_Phdr, p_type), offsetof(Elf32_Phdr, p_type), 4, 4);
        const unsigned long long vaddr = field(p, offsetof(Elf64_Phdr, p_vaddr), offsetof(Elf32_Phdr, p_vaddr), 8, 4);
        if (type == PT_LOAD && (base < 0 || static_cast<long long>(vaddr) < base))
            base = static_cast<long long>(vaddr);
    }
    // 0x400e10 becomes 0x400000.
    return base < 0 ? -1 : (base & ~0xfffLL);
}

// Runs a program without a shell and answers its standard output. Failure to start, a timeout, a
// crash and a non-zero exit code all give an empty result, which callers treat as nothing found.
static QByteArray Run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    // A debuginfod server may take its time to send a large file.
    if (!process.waitForFinished(120 * 1000)) {
        process.kill();
        process.waitForFinished();
        return QByteArray();
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? process.readAllStandardOutput()
                                                                                    : QByteArray();
}

static QString DebugFileFor(const QByteArray &buildId, const QString &debugDir)
{
    // Build-id "abcdef" is looked for as .build-id/ab/cdef.debug, the usual layout of separate
    // debug files.
    QString local = debugDir + "/.build-id/" + buildId.left(2) + "/" + buildId.mid(2) + ".debug";
    if (QFileInfo(local).isFile())
        return local;
    // With no server configured, no process is started for a build-id that is missing locally.
    if (qEnvironmentVariableIsEmpty("DEBUGINFOD_URLS"))
        return QString();
    return QString::fromLocal8Bit(Run("debuginfod-find", {"debuginfo", QString::fromLatin1(buildId)}).trimmed());
}

FrameName NameFrameFromDebugFile(const QByteArray &buildId, unsigned long long offset, const QString &debugDir)
{
    // Both caches last as long as the process and keep failures too, so a missing file is searched
    // for, or asked of a server, once for each build-id. The key is the build-id alone: debugDir
    // matters only at the first call for it.
    static QHash<QByteArray, QString> s_files;
    static QHash<QString, long long> s_bases;
    if (!s_files.contains(buildId))
        s_files.insert(buildId, DebugFileFor(buildId, debugDir));
    const QString file = s_files.value(buildId);
    if (file.isEmpty())
        return FrameName();
    if (!s_bases.contains(file))
        s_bases.insert(file, ModuleBase(file));
    const long long base = s_bases.value(file);
    if (base < 0)
        return FrameName();
    // With -f the function's name comes on a line before the source position, and -C demangles it.
    // For a base of 0x400000 and an offset of 0x1234 the address asked for is 0x401234.
    const QByteArray output = Run("eu-addr2line",
        {"-C", "-f", "-e", file, "0x" + QString::number(static_cast<unsigned long long>(base) + offset, 16)});
    const QByteArray function = output.left(output.indexOf('\n')).trimmed();
    if (function.isEmpty() || function == "??")
        return FrameName();
    return {function, file.toLocal8Bit()};
}
