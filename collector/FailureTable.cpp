#include "FailureTable.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <tuple>

#include <QRegularExpression>

#include "WatchdogConfig.h"

long long SaturatingAdd(long long a, long long b) { return a > LLONG_MAX - b ? LLONG_MAX : a + b; }

// Joins the machine ID and the host name, since the ID alone does not tell apart printers that
// share one. Machine splits the key at the first slash, so the ID has to stay in front.
QByteArray MachineKey(const HangEvent &event) { return event.machineId + "/" + event.hostname; }

// FNV-1a: a 64-bit hash the same on every architecture.
static quint64 EntryHash(const QByteArray &entry)
{
    // The cast keeps the result equal everywhere: plain char is signed on some platforms, where a
    // byte such as 0xC3 would be widened with ones and change the hash.
    return std::accumulate(entry.begin(), entry.end(), quint64 {14695981039346656037ULL},
        [](quint64 hash, char c) { return (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL; });
}

// Whether the entry was counted for its machine before; noted as counted if not.
static bool CountedBefore(RecentEntries *recent, const HangEvent &event)
{
    if (event.boot.isEmpty() || event.monotonic == 0) {
        const quint64 hash = EntryHash(event.entry);
        if (std::find(recent->hashes.begin(), recent->hashes.end(), hash) != recent->hashes.end())
            return true;
        recent->hashes.at(static_cast<size_t>(recent->next)) = hash;
        recent->next = (recent->next + 1) % kRecentEntries;
        return false;
    }
    const quint64 boot = EntryHash(event.boot) | 1; // never 0, which is no boot
    const auto at = std::find(recent->boots.begin(), recent->boots.end(), boot);
    if (at == recent->boots.end()) {
        // A boot not among the latest: a new one (the upload sends in order, boot after boot).
        recent->boots.at(static_cast<size_t>(recent->nextBoot)) = boot;
        recent->monotonic.at(static_cast<size_t>(recent->nextBoot)) = event.monotonic;
        recent->nextBoot = (recent->nextBoot + 1) % kBootsKept;
        return false;
    }
    unsigned long long &latest = recent->monotonic.at(static_cast<size_t>(at - recent->boots.begin()));
    if (event.monotonic <= latest)
        return true;
    latest = event.monotonic;
    return false;
}

// Notes the machine among those of a row, within the bound on all rows' machines together.
template <typename Add> static bool AddMachine(HangTable *table, bool known, Add add)
{
    if (known)
        return true;
    if (table->pairs >= table->bounds.pairs)
        return false;
    // pairs counts combinations of a row and a machine, so one machine in three rows uses three.
    // When the bound is reached add is not called, and the caller counts the event without its
    // machine.
    ++table->pairs;
    add();
    return true;
}

// Whether the event's host name is one its machine ID may still be counted under as a machine.
static bool HostNameRoom(const HangTable &table, const HangEvent &event)
{
    if (!table.hostname.contains(event.machineId))
        return true;
    const auto names = table.cloned.constFind(event.machineId);
    return (names == table.cloned.constEnd() ? 1 : names->size()) < table.bounds.hostNames;
}

// A failure: a restart for a heartbeat timeout, or a death that says how the instance ended.
static bool IsFailure(const HangEvent &event)
{
    return event.kind == HangEvent::Hang || (event.kind == HangEvent::Death && !event.death.isEmpty());
}

long long DayOf(long long usec)
{
    constexpr long long kUsecADay = 86400LL * 1000000;
    return usec / kUsecADay - (usec % kUsecADay < 0 ? 1 : 0);
}

bool NamesBuild(const QByteArray &name, const QByteArray &buildId, const QByteArray &version)
{
    return !name.isEmpty() && (version == name || buildId.toLower().startsWith(name.toLower()));
}

// Whether the build has a row whatever the bound: the one gated or its baseline.
static bool Kept(const HangTable &table, const QByteArray &buildId, const QByteArray &version)
{
    return std::any_of(table.keep.begin(), table.keep.end(),
        [&](const QByteArray &name) { return NamesBuild(name, buildId, version); });
}

// The key of the event's build; empty where it names none: the start of an instance that never
// ran (the watchdog's first cycle) has no build to tell of.
static QByteArray BuildKey(const HangEvent &event)
{
    if (event.buildId.isEmpty() && event.version.isEmpty() && event.kind == HangEvent::Death && event.death.isEmpty())
        return {};
    // A build-id names the build whatever version a printer could tell; without one, the version does.
    const bool named = !event.buildId.isEmpty() && event.buildId != "none";
    return named ? event.buildId : event.buildId + "\n" + event.version;
}

// A new build row (within bounds.builds; the builds kept within as many again, however many
// build-ids printers send under their names), or -1 past the bound.
static int NewBuild(HangTable *table, const QByteArray &key, const HangEvent &event)
{
    const int most = Kept(*table, event.buildId, event.version) ? 2 * table->bounds.builds : table->bounds.builds;
    if (table->builds.size() >= most) {
        table->pastBuilds = SaturatingAdd(table->pastBuilds, 1);
        return -1;
    }
    BuildRow row;
    row.buildId = event.buildId;
    row.first = event.realtimeUsec;
    row.last = event.realtimeUsec;
    table->builds.append(row);
    return *table->buildIndex.insert(key, static_cast<int>(table->builds.size() - 1));
}

// The machine's figures of the build, made where it has room for one more.
static MachineBuild *MachineInBuild(RecentEntries *machine, int build)
{
    const auto at = std::find_if(
        machine->builds.begin(), machine->builds.end(), [build](const MachineBuild &each) { return each.build == build; });
    if (at != machine->builds.end())
        return &*at;
    MachineBuild figures;
    figures.build = build;
    figures.first = LLONG_MAX;
    figures.last = LLONG_MIN;
    machine->builds.push_back(figures);
    return &machine->builds.back();
}

// Counts the event for its build, for the machine in it (where the table keeps the machine), and
// for the day; the build's row, or -1 where there is none for it.
static int AddToBuild(HangTable *table, const HangEvent &event, RecentEntries *machine)
{
    table->first = std::min(table->first, event.realtimeUsec);
    table->last = std::max(table->last, event.realtimeUsec);
    const QByteArray key = BuildKey(event);
    if (key.isEmpty())
        return -1;
    const auto known = table->buildIndex.constFind(key);
    int build = known == table->buildIndex.constEnd() ? -1 : *known;
    // One machine naming build after build: its events past its share go to none of them.
    if (machine != nullptr && static_cast<int>(machine->builds.size()) >= table->bounds.machineBuilds
        && std::none_of(machine->builds.begin(), machine->builds.end(),
            [build](const MachineBuild &each) { return build >= 0 && each.build == build; })) {
        table->pastMachineBuilds = SaturatingAdd(table->pastMachineBuilds, 1);
        return -1;
    }
    if (build < 0)
        build = NewBuild(table, key, event);
    if (build < 0)
        return -1;
    MachineBuild *const mine = machine == nullptr ? nullptr : MachineInBuild(machine, build);
    // A watchdog counts at most kCycleLimit cycles between restarts: more is made up, and no hours.
    long long cycles = event.cycles;
    if (cycles > kCycleLimit) {
        table->pastCycles = SaturatingAdd(table->pastCycles, 1);
        cycles = 0;
    }
    BuildRow &row = table->builds[build];
    if (!event.version.isEmpty()
        && (row.version.isEmpty() || event.realtimeUsec < row.versionAt
            || (event.realtimeUsec == row.versionAt && event.version < row.version))) {
        row.version = event.version;
        row.versionAt = event.realtimeUsec;
    }
    row.first = std::min(row.first, event.realtimeUsec);
    row.last = std::max(row.last, event.realtimeUsec);
    row.cycles = SaturatingAdd(row.cycles, cycles);
    if (mine == nullptr)
        row.looseCycles = SaturatingAdd(row.looseCycles, cycles);
    if (event.kind == HangEvent::Crash)
        row.crashes = SaturatingAdd(row.crashes, event.count);
    const bool failure = IsFailure(event);
    if (failure) {
        long long &count = event.kind == HangEvent::Hang ? row.hangs : row.deaths;
        count = SaturatingAdd(count, 1);
    }
    const long long day = DayOf(event.realtimeUsec);
    if (mine != nullptr) {
        mine->cycles = SaturatingAdd(mine->cycles, cycles);
        mine->first = std::min(mine->first, event.realtimeUsec);
        mine->last = std::max(mine->last, event.realtimeUsec);
        mine->failures += failure ? 1 : 0;
        if (event.realtimeUsec > machine->currentAt
            || (event.realtimeUsec == machine->currentAt && machine->current >= 0
                && std::tie(row.buildId, row.version)
                    > std::tie(table->builds.at(machine->current).buildId, table->builds.at(machine->current).version))) {
            machine->current = build;
            machine->currentAt = event.realtimeUsec;
        }
    }
    auto days = table->days.find(day);
    if (days == table->days.end() && table->days.size() >= table->bounds.days) {
        table->pastDays = SaturatingAdd(table->pastDays, 1);
        return build;
    }
    if (days == table->days.end())
        days = table->days.insert(day, QVector<DayFigures>());
    if (days->size() <= build)
        days->resize(build + 1);
    DayFigures &figures = (*days)[build];
    figures.failures = SaturatingAdd(figures.failures, failure ? 1 : 0);
    figures.cycles = SaturatingAdd(figures.cycles, cycles);
    if (mine != nullptr && mine->lastDay != day) {
        mine->lastDay = day;
        ++figures.printers;
    }
    return build;
}

// The machine's entries, where the table keeps the machine (a new one only within the bounds of
// machines and of host names for one machine ID); nullptr otherwise. machine: its key, the table's
// own copy where it is kept (one copy however many rows name it); nameRoom: whether its host name
// had room.
static RecentEntries *KeptMachine(HangTable *table, const HangEvent &event, QByteArray *machine, bool *nameRoom)
{
    *machine = MachineKey(event);
    auto recent = table->recent.find(*machine);
    *nameRoom = recent != table->recent.end() || HostNameRoom(*table, event);
    if (recent == table->recent.end() && *nameRoom && table->recent.size() < table->bounds.machines)
        recent = table->recent.insert(*machine, RecentEntries());
    if (recent == table->recent.end())
        return nullptr;
    *machine = recent.key();
    return &*recent;
}

// The first host name of each machine ID, and each machine ID seen under several.
static void NoteHostName(HangTable *table, const HangEvent &event)
{
    const auto first = table->hostname.constFind(event.machineId);
    if (first == table->hostname.constEnd())
        table->hostname.insert(event.machineId, event.hostname);
    else if (*first != event.hostname)
        table->cloned[event.machineId] << *first << event.hostname;
}

// An event of a machine not kept: counted in its row, without its machine, said as why.
static void CountUnnamed(HangTable *table, const HangEvent &event, bool nameRoom, long long count)
{
    if (nameRoom) {
        table->pastMachines = SaturatingAdd(table->pastMachines, count);
        return;
    }
    table->pastHostNames = SaturatingAdd(table->pastHostNames, count);
    long long &further = table->furtherNames[event.machineId];
    further = SaturatingAdd(further, count);
}

// The death in the row of its words, and its machine there (named: the machine is kept).
static void AddDeath(HangTable *table, const HangEvent &event, const QByteArray &machine, bool named, bool nameRoom,
    bool roomForARow)
{
    auto words = table->deaths.find(event.death);
    if (words == table->deaths.end() && !roomForARow) {
        table->pastDeaths = SaturatingAdd(table->pastDeaths, 1);
        return;
    }
    if (words == table->deaths.end())
        words = table->deaths.insert(event.death, 0);
    *words = SaturatingAdd(*words, 1);
    QSet<QByteArray> &machines = table->deathMachines[event.death];
    if (!(named && AddMachine(table, machines.contains(machine), [&] { machines.insert(machine); })))
        CountUnnamed(table, event, nameRoom, 1);
}

// The hang or crash in the row of its signature, with its machine and build there; the row's
// index, or -1 where there was no room for a new one.
static int AddToGroup(HangTable *table, const HangEvent &event, const QByteArray &machine, RecentEntries *recent,
    int build, bool nameRoom, bool roomForARow)
{
    long long &kindCount = event.kind == HangEvent::Crash ? table->crashes : table->hangs;
    kindCount = SaturatingAdd(kindCount, event.count);
    auto at = table->index.constFind(event.signature);
    if (at == table->index.constEnd() && !roomForARow) {
        table->pastSignatures = SaturatingAdd(table->pastSignatures, event.count);
        return -1;
    }
    if (at == table->index.constEnd()) {
        HangGroup group;
        group.signature = event.signature;
        group.kind = event.kind;
        group.first = event.realtimeUsec;
        group.last = event.realtimeUsec;
        at = table->index.insert(event.signature, static_cast<int>(table->groups.size()));
        table->groups.append(group);
    }
    HangGroup &group = table->groups[*at];
    group.count = SaturatingAdd(group.count, event.count);
    const auto count = group.counts.find(machine);
    const bool named = recent != nullptr && AddMachine(table, count != group.counts.end(), [&] {
        group.machines.append(machine);
        group.counts.insert(machine, 0);
    });
    if (named) {
        long long &machineCount = group.counts[machine];
        machineCount = SaturatingAdd(machineCount, event.count);
    } else {
        CountUnnamed(table, event, nameRoom, event.count);
    }
    if (build >= 0) {
        HangGroup::InBuild &in = group.builds[build];
        in.count = SaturatingAdd(in.count, event.count);
        // Its machines in the build, each once: a machine counted in the row notes the builds it
        // failed in there (no more than its builds for each of its rows).
        const std::pair<int, int> pair(*at, build);
        if (named && std::find(recent->failed.begin(), recent->failed.end(), pair) == recent->failed.end()) {
            recent->failed.push_back(pair);
            ++in.machines;
        }
    }
    group.first = std::min(group.first, event.realtimeUsec);
    return *at;
}

// Whether the event becomes its row's example: the latest (equals by machine and monotonic time,
// however the files were read), and of the crashes left out, which have no threads of their own,
// only where the row has none yet.
static bool TakeAsExample(HangGroup *group, const HangEvent &event)
{
    if (event.realtimeUsec < group->last || (event.realtimeUsec == group->last && !group->example.signature.isEmpty()
                                               && std::tie(event.machineId, event.hostname, event.monotonic)
                                                   < std::tie(group->example.machineId, group->example.hostname, group->example.monotonic)))
        return false;
    group->last = event.realtimeUsec;
    if (event.leftOut && !group->example.signature.isEmpty())
        return false;
    group->example = event;
    return true;
}

bool AddHang(HangTable *table, const HangEvent &event)
{
    QByteArray machine;
    bool nameRoom = false;
    RecentEntries *const recent = KeptMachine(table, event, &machine, &nameRoom);
    if (recent != nullptr && CountedBefore(recent, event))
        return false;
    const int build = AddToBuild(table, event, recent);
    if (recent != nullptr)
        NoteHostName(table, event);
    // What has no row of its own counts for its build only.
    if (event.kind == HangEvent::Hourly || (event.kind == HangEvent::Death && event.death.isEmpty())
        || (event.kind != HangEvent::Death && event.signature.isEmpty()))
        return false;
    const bool roomForARow = table->groups.size() + table->deaths.size() < table->bounds.signatures;
    if (event.kind == HangEvent::Death) {
        AddDeath(table, event, machine, recent != nullptr, nameRoom, roomForARow);
        return false;
    }
    const int group = AddToGroup(table, event, machine, recent, build, nameRoom, roomForARow);
    return group >= 0 && TakeAsExample(&table->groups[group], event);
}

QList<QByteArray> DeathWords(const HangTable &table)
{
    QList<QByteArray> words = table.deaths.keys();
    std::sort(words.begin(), words.end(), [&](const QByteArray &a, const QByteArray &b) {
        const long long na = table.deaths.value(a), nb = table.deaths.value(b);
        return na != nb ? na > nb : a < b;
    });
    return words;
}

QList<const HangGroup *> GroupsByFailures(const HangTable &table)
{
    QList<const HangGroup *> groups;
    for (const HangGroup &group : table.groups)
        groups.append(&group);
    std::stable_sort(groups.begin(), groups.end(), [](const HangGroup *a, const HangGroup *b) {
        if (a->count != b->count)
            return a->count > b->count;
        return a->last != b->last ? a->last > b->last : a->signature < b->signature;
    });
    return groups;
}

QList<int> ShownMachines(const HangGroup &group)
{
    QList<int> shown;
    for (int i = 0; i < group.machines.size(); ++i)
        shown.append(i);
    std::sort(shown.begin(), shown.end(), [&group](int a, int b) {
        const long long na = group.counts.value(group.machines.at(a)), nb = group.counts.value(group.machines.at(b));
        return na != nb ? na > nb : group.machines.at(a) < group.machines.at(b);
    });
    return shown.mid(0, kMachinesShown);
}

QByteArray UploadCertificate(const QByteArray &line)
{
    static const QRegularExpression upload(R"(upload from \S+ at \S+, certificate (\S+) serial )");
    const QRegularExpressionMatch match = upload.match(QString::fromUtf8(line));
    return match.hasMatch() ? match.captured(1).toUtf8() : QByteArray();
}

QList<QByteArray> UncertifiedMachines(const HangTable &table, const QSet<QByteArray> &certified)
{
    QList<QByteArray> machines;
    for (auto each = table.recent.constBegin(); each != table.recent.constEnd(); ++each)
        if (!certified.contains(each.key().mid(each.key().indexOf('/') + 1)))
            machines.append(each.key());
    std::sort(machines.begin(), machines.end(), [](const QByteArray &a, const QByteArray &b) {
        return a.mid(a.indexOf('/') + 1) < b.mid(b.indexOf('/') + 1);
    });
    return machines;
}
