// The fleet's hangs as one table, on the collector of the printers' journals: the watchdog's
// heartbeat-timeout events, as journalctl -o json prints them, grouped by signature; frames the
// printer could not name are named here from their module's debug file, found by build-id.
#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

struct HangEvent {
    QByteArray signature;
    QByteArray where;
    QByteArray threads;
    QByteArray hostname;
    QByteArray machineId;
    long long realtimeUsec = 0;
    // The printer's entry: its machine, boot and both clocks. systemd-journal-upload sends an entry
    // again where it did not learn that the collector took it (the collector went away meanwhile),
    // and the collector then holds it twice.
    QByteArray entry;
};

// One line of journalctl -o json; false where it is no heartbeat-timeout event with a signature.
// A field given as bytes (a JSON array of numbers) is taken as those bytes; one given more than
// once, by its first value.
bool ParseHangEvent(const QByteArray &jsonLine, HangEvent *event);

struct HangGroup {
    QByteArray signature;
    int count = 0;
    // Each machine by its machine ID, in the order first seen, with its latest host name and count.
    QList<QByteArray> machineIds;
    QHash<QByteArray, QByteArray> hostnames;
    QHash<QByteArray, int> counts;
    long long first = 0;
    long long last = 0;
    HangEvent example; // the latest
};

struct HangTable {
    QList<HangGroup> groups;
    QHash<QByteArray, int> index; // a signature's group
    QSet<QByteArray> entries;
    int hangs = 0;
};

// Counts the hang in its signature's group, once however often the collector holds its entry.
void AddHang(HangTable *table, const HangEvent &event);

// The name of the function at offset within the module of the build-id, from its debug file,
// with the file it was read from; empty where neither is known. eu-stack gives a caller's frame
// the address of its call, not the return address, so an offset is looked up as it is.
struct FrameName {
    QByteArray function;
    QByteArray source;
};
using FrameNamer = std::function<FrameName(const QByteArray &buildId, unsigned long long offset)>;

// The table: a line a signature, most hangs first, then each one's machines, where, and its latest
// example's threads, a frame a line. Printers' text is shown with control characters as "?".
// unnamed gets the build-ids of frames without a function name that namer could not name either.
QByteArray HangTableText(const HangTable &table, const FrameNamer &namer, QSet<QByteArray> *unnamed);

// Names frames from debug files: debugDir's .build-id tree (a -dbgsym package's files), else,
// where DEBUGINFOD_URLS is set, debuginfod-find's copy; eu-addr2line reads them.
FrameName NameFrameFromDebugFile(const QByteArray &buildId, unsigned long long offset, const QString &debugDir);

// The lowest address a module's ELF file loads at, page-aligned as the mapping eu-stack measures
// offsets from begins; -1 where the file is no ELF file.
long long ModuleBase(const QString &path);
