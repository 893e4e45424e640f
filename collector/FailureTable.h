// The fleet's failures as one table: the watchdog's heartbeat-timeout and crash events grouped by
// signature, hangs and crashes side by side; every death of the service (its service-not-found
// events) counted by how it ended. A machine is its machine ID and host name: printers flashed from
// one image share a machine ID.
#pragma once

#include <array>
#include <climits>
#include <functional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QVector>

#include "DebugNames.h"
#include "Events.h"
#include "WatchdogConfig.h"

struct HangGroup {
    QByteArray signature;
    HangEvent::Kind kind = HangEvent::Hang;
    long long count = 0;
    // Each machine (MachineKey), in the order first seen, with its count.
    QList<QByteArray> machines;
    QHash<QByteArray, long long> counts;
    long long first = 0;
    long long last = 0;
    // Its failures and machines in each build it occurred in (by BuildRow's index).
    struct InBuild {
        long long count = 0;
        long long machines = 0;
    };
    QMap<int, InBuild> builds;
    HangEvent example; // the latest (of equals, the greatest machine and monotonic time)
};

// A build of the service: one build-id (a script's "none" and a build-id not given, by version
// too), what it did and how long it ran under supervision.
struct BuildRow {
    QByteArray buildId;
    QByteArray version; // that of its earliest event that gives one
    long long versionAt = LLONG_MAX;
    long long first = 0; // its events' times
    long long last = 0;
    long long cycles = 0; // of its restarts, at most kCycleLimit each
    long long looseCycles = 0; // of those of machines the table keeps no state of
    long long hangs = 0; // heartbeat timeouts
    long long crashes = 0; // crash events, with the crashes left out
    long long deaths = 0; // services not found that say how the instance ended
};

// What one machine did in one build: its restarts' cycles, its events' times (its hours are no
// more than they span), its failures, and the last day it ran the build.
struct MachineBuild {
    int build = -1;
    long long cycles = 0;
    long long first = 0;
    long long last = 0;
    long long failures = 0;
    long long lastDay = LLONG_MIN;
};

// What the table keeps of one machine. An entry is counted once however often it is sent: within
// a boot an entry's monotonic time grows, so one at or before the latest counted of its boot was
// counted already (whole batches sent again, and the copies two collectors hold, are read in that
// order: the journal library interleaves the files by boot and monotonic time). An entry without
// them is looked for among the machine's last kRecentEntries.
constexpr int kRecentEntries = 8;
constexpr int kBootsKept = 4;
struct RecentEntries {
    std::array<quint64, kRecentEntries> hashes {};
    int next = 0;
    std::array<quint64, kBootsKept> boots {}; // hashes of the latest boots, 0 for none
    std::array<unsigned long long, kBootsKept> monotonic {}; // the latest counted of each
    int nextBoot = 0;
    std::vector<MachineBuild> builds; // at most bounds.machineBuilds
    std::vector<std::pair<int, int>> failed; // (group, build) of its hangs and crashes
    int current = -1; // the build of its latest event (of equals, the greatest build)
    long long currentAt = LLONG_MIN;
};

// A day's figures of one build: failures, cycles of restarts, and the machines that ran it.
struct DayFigures {
    long long failures = 0;
    long long cycles = 0;
    long long printers = 0;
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
    int builds = kTableBuilds;
    int machineBuilds = kTableMachineBuilds; // builds one machine is counted in
    int days = kTableDays; // days by build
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
    // The builds, in the order first read, and each day's figures by build (days since the epoch,
    // UTC; an item a build, by its index).
    QList<BuildRow> builds;
    QHash<QByteArray, int> buildIndex;
    QMap<long long, QVector<DayFigures>> days;
    // Builds that get a row however many others there are (up to as many again): the one gated and
    // its baseline (a version or a build-id's first digits, as FindBuild takes them).
    QList<QByteArray> keep;
    long long pastBuilds = 0; // events of builds past bounds.builds (in no build's row)
    long long pastMachineBuilds = 0; // events of a machine's builds past bounds.machineBuilds
    long long pastDays = 0; // events of days past bounds.days (in no day)
    long long pastCycles = 0; // restarts claiming more cycles than a watchdog counts: no hours
    long long first = LLONG_MAX; // the times of all its events
    long long last = LLONG_MIN;
};

// Days since the epoch (UTC) of a time in microseconds, rounded down for times before it too.
long long DayOf(long long usec);

// Whether name (a version, or a build-id's first digits, in either case) names the build.
bool NamesBuild(const QByteArray &name, const QByteArray &buildId, const QByteArray &version);

// a + b for counts (b >= 0), at most LLONG_MAX.
long long SaturatingAdd(long long a, long long b);

// A machine: its machine ID and host name, each as EventFromEntry cut it (kTableMachineIdBytes,
// kTableHostNameBytes).
QByteArray MachineKey(const HangEvent &event);

// Counts the hang or crash in its signature's group, or the death by its words, once however often
// the collector holds its entry (RecentEntries), within the table's
// bounds. true where the event is
// now its group's example (the latest): its threads, if left out, are the caller's to fill in.
bool AddHang(HangTable *table, const HangEvent &event);

// The signatures, most failures first; the latest first among equals, then by signature.
QList<const HangGroup *> GroupsByFailures(const HangTable &table);
// The deaths' words, the most deaths first.
QList<QByteArray> DeathWords(const HangTable &table);
// The indexes of the machines a signature's block names: those with the most first, equals by
// name, at most kMachinesShown (however the files were read).
constexpr int kMachinesShown = 10;
QList<int> ShownMachines(const HangGroup &group);

using FrameNamer = std::function<FrameName(const QByteArray &buildId, unsigned long long offset)>;


// The certificate's name in a line of the TLS front's log that let an upload through ("upload from
// ADDRESS at TIME, certificate NAME serial ..."), wherever in the line it is (journalctl's short
// output or its bare message); empty for any other line.
QByteArray UploadCertificate(const QByteArray &line);

// The machines (MachineKey) whose host name is none of certified, by host name.
QList<QByteArray> UncertifiedMachines(const HangTable &table, const QSet<QByteArray> &certified);
