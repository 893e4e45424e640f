// The fleet's failures as one table: the watchdog's heartbeat-timeout and crash events grouped by
// signature, hangs and crashes side by side; every death of the service (its service-not-found
// events) counted by how it ended. A machine is its machine ID and host name: printers flashed from
// one image share a machine ID.
#pragma once

#include <array>
#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include "DebugNames.h"
#include "WatchdogConfig.h"

struct HangEvent {
    enum Kind { Hang, Crash, Death } kind = Hang;
    // A crash event also counts the crashes of its signature the printer left out: a number the
    // printer writes, so every count saturates (SaturatingAdd) rather than overflow.
    long long count = 1;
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

// An entry's field by name ("MESSAGE_ID", "__REALTIME_TIMESTAMP", "_BOOT_ID"), empty where it has
// none.
using EntryField = std::function<QByteArray(const char *name)>;
// The event an entry is; false where it is no heartbeat-timeout or crash event with a signature,
// nor a service-not-found event that says how the instance ended. The threads field is left out
// (read it only for an example: it is the longest).
bool EventFromEntry(const EntryField &field, HangEvent *event);
// One line of journalctl -o json, threads too. A field given as bytes (a JSON array of numbers) is
// taken as those bytes; one given more than once, by its first value.
bool ParseHangEvent(const QByteArray &jsonLine, HangEvent *event);

struct HangGroup {
    QByteArray signature;
    HangEvent::Kind kind = HangEvent::Hang;
    long long count = 0;
    // Each machine (MachineKey), in the order first seen, with its count.
    QList<QByteArray> machines;
    QHash<QByteArray, long long> counts;
    long long first = 0;
    long long last = 0;
    HangEvent example; // the latest
};

// The entries last counted on one machine, to count an entry sent again once: the upload sends
// again only what it sent just before the collector went away, so a few suffice.
constexpr int kRecentEntries = 8;
struct RecentEntries {
    std::array<quint64, kRecentEntries> hashes {};
    int next = 0;
};

// What the table keeps at most, so that a peer sending made-up signatures or host names cannot
// grow it (nor its text) without end. Past a bound an event is still counted in the totals; what
// it would have added is not kept, and the table says how many events that was.
struct TableBounds {
    int signatures = kTableSignatures; // hang and crash signatures and deaths' words, together
    int machines = kTableMachines;
    long long pairs = kTablePairs; // a signature's or a death's machines, over all of them
    int blocks = kTableBlocks; // signatures shown with their machines and threads, the most failures first
    int hostNames = kTableHostNames; // host names of one machine ID counted as machines
};

// Memory grows with signatures and machines, never with events, and stops at the bounds.
struct HangTable {
    TableBounds bounds;
    QList<HangGroup> groups;
    QHash<QByteArray, int> index; // a signature's group
    QHash<QByteArray, RecentEntries> recent; // by machine
    QHash<QByteArray, QByteArray> hostname; // each machine ID's first host name
    QHash<QByteArray, QSet<QByteArray>> cloned; // the host names of a machine ID seen under several
    QHash<QByteArray, long long> furtherNames; // by machine ID, events of host names past bounds.hostNames
    long long hangs = 0;
    long long crashes = 0;
    // Deaths by their words, the most first when shown, with the machines they were seen on.
    QHash<QByteArray, long long> deaths;
    QHash<QByteArray, QSet<QByteArray>> deathMachines;
    long long pairs = 0;
    // Events past a bound: of a new signature or death's words (in the totals only), of a new
    // machine (counted in their row without it, and never taken for a copy), or of a row that
    // could take no more machines; of a machine ID's host names past bounds.hostNames (likewise).
    long long pastSignatures = 0;
    long long pastDeaths = 0;
    long long pastMachines = 0;
    long long pastHostNames = 0;
};

// a + b for counts (b >= 0), at most LLONG_MAX.
long long SaturatingAdd(long long a, long long b);

// A machine: its machine ID and host name, each as EventFromEntry cut it (kTableMachineIdBytes,
// kTableHostNameBytes).
QByteArray MachineKey(const HangEvent &event);

// Counts the hang or crash in its signature's group, or the death by its words, once however often
// the collector holds its entry (among the machine's kRecentEntries last), within the table's
// bounds. true where the event is
// now its group's example (the latest): its threads, if left out, are the caller's to fill in.
bool AddHang(HangTable *table, const HangEvent &event);

using FrameNamer = std::function<FrameName(const QByteArray &buildId, unsigned long long offset)>;

// The table: a line a signature, most failures first, then each one's machines, where, and its
// latest example's threads, a frame a line (for the first bounds.blocks); a line for each bound
// reached; a line for each machine ID seen under several host
// names; then the deaths by how they ended. Printers' text is shown with control characters as "?".
// unnamed gets the build-ids of frames without a function name that namer could not name either.
QByteArray HangTableText(const HangTable &table, const FrameNamer &namer, QSet<QByteArray> *unnamed);

// The certificate's name in a line of the TLS front's log that let an upload through ("upload from
// ADDRESS at TIME, certificate NAME serial ..."), wherever in the line it is (journalctl's short
// output or its bare message); empty for any other line.
QByteArray UploadCertificate(const QByteArray &line);

// A line for each machine whose host name no upload was let through with a certificate of, among
// the names of certified (the front's log), the first ones of them, and how many more.
QByteArray UncertifiedText(const HangTable &table, const QSet<QByteArray> &certified);
