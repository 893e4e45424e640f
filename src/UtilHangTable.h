// The fleet's failures as one table, on the collector of the printers' journals: the watchdog's
// heartbeat-timeout and crash events, as journalctl -o json prints them, grouped by signature,
// hangs and crashes side by side; frames the printer could not name are named here from their
// module's debug file, found by build-id. Every death of the service (its service-not-found
// events) is counted by how it ended.
#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

struct HangEvent {
    enum Kind { Hang, Crash, Death } kind = Hang;
    int count = 1; // a crash event also counts the crashes of its signature the printer left out
    QByteArray death; // a death's words: "exit status 3", "SIGKILL, OOM killer"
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

// One line of journalctl -o json; false where it is no heartbeat-timeout or crash event with a
// signature, nor a service-not-found event that says how the instance ended.
// A field given as bytes (a JSON array of numbers) is taken as those bytes; one given more than
// once, by its first value.
bool ParseHangEvent(const QByteArray &jsonLine, HangEvent *event);

struct HangGroup {
    QByteArray signature;
    HangEvent::Kind kind = HangEvent::Hang;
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
    int crashes = 0;
    // Deaths by their words, the most first when shown, with the machines they were seen on.
    QHash<QByteArray, int> deaths;
    QHash<QByteArray, QSet<QByteArray>> deathMachines;
};

// Counts the hang or crash in its signature's group, or the death by its words, once however often
// the collector holds its entry.
void AddHang(HangTable *table, const HangEvent &event);

// The name of the function at offset within the module of the build-id, from its debug file,
// with the file it was read from; empty where neither is known. eu-stack gives a caller's frame
// the address of its call, not the return address, so an offset is looked up as it is.
struct FrameName {
    QByteArray function;
    QByteArray source;
};
using FrameNamer = std::function<FrameName(const QByteArray &buildId, unsigned long long offset)>;

// The table: a line a signature, most failures first, then each one's machines, where, and its
// latest example's threads, a frame a line; then the deaths by how they ended. Printers' text is shown with control characters as "?".
// unnamed gets the build-ids of frames without a function name that namer could not name either.
QByteArray HangTableText(const HangTable &table, const FrameNamer &namer, QSet<QByteArray> *unnamed);

// Names frames from debug files: debugDir's .build-id tree (a -dbgsym package's files), else,
// where DEBUGINFOD_URLS is set, debuginfod-find's copy; eu-addr2line reads them.
FrameName NameFrameFromDebugFile(const QByteArray &buildId, unsigned long long offset, const QString &debugDir);

// The lowest address a module's ELF file loads at, page-aligned as the mapping eu-stack measures
// offsets from begins; -1 where the file is no ELF file.
long long ModuleBase(const QString &path);
