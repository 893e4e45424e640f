#include "FailureTable.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <tuple>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include "Builds.h"
#include "FrameText.h"
#include "WatchdogConfig.h"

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

long long SaturatingAdd(long long a, long long b) { return a > LLONG_MAX - b ? LLONG_MAX : a + b; }

// WATCHDOG_CRASH_NOT_REPORTED: decimal digits, however many (too many for a number: the most there
// is); anything else, none.
static long long LeftOut(const QByteArray &text)
{
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    bool ok = false;
    const long long n = text.toLongLong(&ok);
    return ok ? n : LLONG_MAX;
}

bool EventFromEntry(const EntryField &field, HangEvent *event)
{
    const QByteArray id = field("MESSAGE_ID");
    *event = HangEvent();
    if (id == kEventHeartbeatTimeout) {
        event->signature = field("WATCHDOG_HANG_SIGNATURE");
        event->where = field("WATCHDOG_HANG_WHERE");
    } else if (id == kEventCrash) {
        event->kind = HangEvent::Crash;
        event->signature = field("WATCHDOG_CRASH_SIGNATURE");
        event->where = field("WATCHDOG_CRASH_WHERE");
        event->count = SaturatingAdd(1, LeftOut(field("WATCHDOG_CRASH_NOT_REPORTED")));
    } else if (id == kEventCrashesNotReported) {
        // The crashes a printer left out in a crash loop, once it was over: no crash of its own.
        event->kind = HangEvent::Crash;
        event->signature = field("WATCHDOG_CRASH_SIGNATURE");
        event->where = field("WATCHDOG_CRASH_WHERE");
        event->count = LeftOut(field("WATCHDOG_CRASH_NOT_REPORTED"));
        event->leftOut = true;
        if (event->count == 0)
            return false;
    } else if (id == kEventServiceNotFound) {
        event->kind = HangEvent::Death;
        event->death = field("WATCHDOG_DEATH");
    } else if (id == kEventHourlyRestart) {
        event->kind = HangEvent::Hourly;
    } else {
        return false;
    }
    if (event->kind != HangEvent::Crash)
        event->cycles = LeftOut(field("WATCHDOG_CYCLE")); // digits, as a count is
    event->buildId = field("WATCHDOG_SERVICE_BUILD_ID").left(kTableBuildBytes);
    event->version = field("WATCHDOG_SERVICE_VERSION").left(kTableBuildBytes);
    // No longer than a real machine's: a longer one was made up, and is kept only so far.
    event->hostname = field("_HOSTNAME").left(kTableHostNameBytes);
    event->machineId = field("_MACHINE_ID").left(kTableMachineIdBytes);
    event->realtimeUsec = field("__REALTIME_TIMESTAMP").toLongLong();
    event->boot = field("_BOOT_ID");
    const QByteArray monotonic = field("__MONOTONIC_TIMESTAMP");
    event->monotonic = monotonic.toULongLong();
    event->entry = event->machineId + " " + event->boot + " " + monotonic + " " + QByteArray::number(event->realtimeUsec);
    return true;
}

bool ParseHangEvent(const QByteArray &jsonLine, HangEvent *event)
{
    const QJsonObject entry = QJsonDocument::fromJson(jsonLine).object();
    const auto field = [&entry](const char *name) { return FieldValue(entry.value(QLatin1String(name))); };
    if (!EventFromEntry(field, event))
        return false;
    if (event->kind == HangEvent::Hourly || event->kind == HangEvent::Death)
        return true;
    event->threads = field(event->kind == HangEvent::Crash ? "WATCHDOG_CRASH_THREADS" : "WATCHDOG_HANG_THREADS");
    return true;
}

QByteArray MachineKey(const HangEvent &event) { return event.machineId + "/" + event.hostname; }

// FNV-1a: a 64-bit hash the same on every architecture.
static quint64 EntryHash(const QByteArray &entry)
{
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
    if (build < 0 && (build = NewBuild(table, key, event)) < 0)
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

bool AddHang(HangTable *table, const HangEvent &event)
{
    QByteArray machine = MachineKey(event);
    auto recent = table->recent.find(machine);
    const bool nameRoom = recent != table->recent.end() || HostNameRoom(*table, event);
    if (recent == table->recent.end() && nameRoom && table->recent.size() < table->bounds.machines)
        recent = table->recent.insert(machine, RecentEntries());
    const bool kept = recent != table->recent.end();
    if (kept && CountedBefore(&*recent, event))
        return false;
    const int build = AddToBuild(table, event, kept ? &*recent : nullptr);
    if (kept) {
        machine = recent.key(); // one copy of the key however many rows name the machine
        const auto first = table->hostname.constFind(event.machineId);
        if (first == table->hostname.constEnd())
            table->hostname.insert(event.machineId, event.hostname);
        else if (*first != event.hostname)
            table->cloned[event.machineId] << *first << event.hostname;
    }
    // What has no row of its own counts for its build only.
    if (event.kind == HangEvent::Hourly || (event.kind == HangEvent::Death && event.death.isEmpty())
        || (event.kind != HangEvent::Death && event.signature.isEmpty()))
        return false;
    // An event of a machine not kept: counted in its row, without its machine, said as why.
    const auto unnamed = [&](long long count) {
        if (nameRoom) {
            table->pastMachines = SaturatingAdd(table->pastMachines, count);
            return;
        }
        table->pastHostNames = SaturatingAdd(table->pastHostNames, count);
        long long &further = table->furtherNames[event.machineId];
        further = SaturatingAdd(further, count);
    };
    const bool roomForARow = table->groups.size() + table->deaths.size() < table->bounds.signatures;
    bool named = kept;
    if (event.kind == HangEvent::Death) {
        auto words = table->deaths.find(event.death);
        if (words == table->deaths.end() && !roomForARow) {
            table->pastDeaths = SaturatingAdd(table->pastDeaths, 1);
            return false;
        }
        if (words == table->deaths.end())
            words = table->deaths.insert(event.death, 0);
        *words = SaturatingAdd(*words, 1);
        QSet<QByteArray> &machines = table->deathMachines[event.death];
        named = named && AddMachine(table, machines.contains(machine), [&] { machines.insert(machine); });
        if (!named)
            unnamed(1);
        return false;
    }
    long long &kindCount = event.kind == HangEvent::Crash ? table->crashes : table->hangs;
    kindCount = SaturatingAdd(kindCount, event.count);
    auto at = table->index.constFind(event.signature);
    if (at == table->index.constEnd() && !roomForARow) {
        table->pastSignatures = SaturatingAdd(table->pastSignatures, event.count);
        return false;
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
    named = named && AddMachine(table, count != group.counts.end(), [&] {
        group.machines.append(machine);
        group.counts.insert(machine, 0);
    });
    if (named) {
        long long &machineCount = group.counts[machine];
        machineCount = SaturatingAdd(machineCount, event.count);
    } else {
        unnamed(event.count);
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
    if (event.realtimeUsec < group.last || (event.realtimeUsec == group.last && !group.example.signature.isEmpty()
                                               && std::tie(event.machineId, event.hostname, event.monotonic)
                                                   < std::tie(group.example.machineId, group.example.hostname, group.example.monotonic)))
        return false;
    group.last = event.realtimeUsec;
    // The crashes left out have no threads of their own: the example stays a crash that has them.
    if (event.leftOut && !group.example.signature.isEmpty())
        return false;
    group.example = event;
    return true;
}

QByteArray Shown(QByteArray text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return text;
}

QByteArray Count(long long n, const char *what)
{
    const QByteArray name = what;
    return QByteArray::number(n) + " " + name + (n == 1 ? "" : name.endsWith("sh") ? "es" : "s");
}

const char *KindName(const HangGroup &group) { return group.kind == HangEvent::Crash ? "crash" : "hang"; }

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

// Every death of the service, by how it ended: a crash with a core is a signature above as well.
static QByteArray DeathsText(const HangTable &table)
{
    if (table.deaths.isEmpty() && table.pastDeaths == 0)
        return {};
    const QList<QByteArray> words = DeathWords(table);
    long long all = table.pastDeaths;
    for (const QByteArray &each : words)
        all = SaturatingAdd(all, table.deaths.value(each));
    QByteArray text = "\n" + Count(all, "death") + " of the service (not found by the presence check), by how it ended:\n"
        "count machines how\n";
    for (const QByteArray &each : words)
        text += QByteArray::number(table.deaths.value(each)).rightJustified(5) + " "
            + QByteArray::number(table.deathMachines.value(each).size()).rightJustified(8) + " " + Shown(each) + "\n";
    if (table.pastDeaths > 0)
        text += QByteArray::number(table.pastDeaths).rightJustified(5) + "        ? in other words, past the table's bound of "
            + QByteArray::number(table.bounds.signatures) + " signatures and words\n";
    return text;
}

QByteArray LocalTime(long long usec)
{
    return QDateTime::fromMSecsSinceEpoch(usec / 1000).toString("yyyy-MM-dd hh:mm:ss").toLatin1();
}


// A machine as the table names it: "host (first 8 digits of the machine ID)".
QByteArray Machine(const QByteArray &key)
{
    const int slash = key.indexOf('/');
    return Shown(key.mid(slash + 1)) + " (" + Shown(key.left(std::min(slash, 8))) + ")";
}

// A line for each machine ID under several host names (printers flashed from one image keep its
// /etc/machine-id), the first kClonedShown of them, with the events of host names past the bound.
static QByteArray ClonedText(const HangTable &table)
{
    constexpr int kClonedShown = 20;
    QList<QByteArray> ids = table.cloned.keys();
    for (auto each = table.furtherNames.constBegin(); each != table.furtherNames.constEnd(); ++each)
        if (!table.cloned.contains(each.key()))
            ids.append(each.key());
    std::sort(ids.begin(), ids.end());
    QByteArray text;
    for (int i = 0; i < ids.size() && i < kClonedShown; ++i) {
        QList<QByteArray> names;
        for (const QByteArray &name : table.cloned.value(ids.at(i), {table.hostname.value(ids.at(i))}))
            names.append(Shown(name));
        std::sort(names.begin(), names.end());
        text += "machine ID " + Shown(ids.at(i).left(8)) + " under " + Count(names.size(), "host name") + " ("
            + names.join(", ") + "): counted as " + Count(names.size(), "machine")
            + " (printers cloned from one image keep its /etc/machine-id)";
        const long long further = table.furtherNames.value(ids.at(i));
        if (further > 0)
            text += "; " + Count(further, "event") + " under further host names counted without their machine";
        text += "\n";
    }
    if (ids.size() > kClonedShown)
        text += "and " + QByteArray::number(ids.size() - kClonedShown) + " machine IDs more under several host names\n";
    return text;
}

QByteArray BoundLine(long long past, const char *what, const QByteArray &rest)
{
    return past > 0 ? "bound reached: " + Count(past, what) + rest + "\n" : QByteArray();
}

QByteArray BoundsText(const HangTable &table)
{
    return BoundLine(table.pastSignatures, "failure",
               " of signatures past the table's first " + QByteArray::number(table.bounds.signatures)
                   + " (with the deaths' words) in the totals only")
        + BoundLine(table.pastMachines, "event",
            " of machines past the table's " + QByteArray::number(table.bounds.machines) + " machines or "
                + QByteArray::number(table.bounds.pairs) + " machines of rows counted without their machine")
        + BoundLine(table.pastHostNames, "event",
            " of host names past a machine ID's first " + QByteArray::number(table.bounds.hostNames)
                + " counted without their machine");
}

static QByteArray FrameLine(const QByteArray &text, const FrameNamer &namer, QSet<QByteArray> *unnamed)
{
    FrameParts frame;
    if (!ParseFrameText(text, &frame) || !frame.function.isEmpty())
        return Shown(text);
    const QByteArray buildId = frame.buildId.toLower();
    bool ok = false;
    const unsigned long long offset = frame.offset.mid(2).toULongLong(&ok, 16);
    // A build-id is an even number of hex digits, and names a file: nothing else is looked up.
    if (!ok || buildId.size() < 2 || buildId.size() % 2 != 0)
        return Shown(text);
    const FrameName name = namer(buildId, offset);
    if (name.function.isEmpty()) {
        unnamed->insert(buildId);
        return Shown(text);
    }
    return Shown(text) + " " + Shown(name.function) + ", named here from " + Shown(name.source);
}

QByteArray ThreadsText(const QByteArray &threads, const FrameNamer &namer, QSet<QByteArray> *unnamed)
{
    QByteArray text;
    for (const QByteArray &line : threads.split('\n')) {
        if (line.isEmpty())
            continue;
        // Split where the watchdog joined: a function may be an operator|.
        const QStringList parts = QString::fromUtf8(line).split(kFrameSeparator);
        text += "    " + Shown(parts.first().toUtf8()) + "\n";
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
    const QList<const HangGroup *> groups = GroupsByFailures(table);
    QSet<QByteArray> machines;
    long long first = groups.isEmpty() ? 0 : groups.first()->first, last = 0;
    for (const HangGroup &group : table.groups) {
        for (const QByteArray &key : group.machines)
            machines.insert(key);
        first = std::min(first, group.first);
        last = std::max(last, group.last);
    }
    const QList<BuildFigures> builds = BuildsFigures(table);
    QByteArray text = Count(table.hangs, "hang") + (table.crashes > 0 ? " and " + Count(table.crashes, "crash") : "")
        + " of " + Count(groups.size(), "signature") + " on " + Count(machines.size(), "machine");
    const QByteArray cloned = ClonedText(table);
    if (groups.isEmpty())
        return text + "\n" + BoundsText(table) + (cloned.isEmpty() ? QByteArray() : "\n" + cloned) + DeathsText(table)
            + BuildsText(table, builds);
    text += ", " + LocalTime(first) + " to " + LocalTime(last) + "\n" + BoundsText(table) + "\n";
    text += "signature         count machines first seen          last seen           kind\n";
    for (const HangGroup *group : groups) {
        text += Shown(group->signature).leftJustified(17) + " " + QByteArray::number(group->count).rightJustified(5)
            + " " + QByteArray::number(group->machines.size()).rightJustified(8) + " " + LocalTime(group->first) + " "
            + LocalTime(group->last) + " " + KindName(*group);
        const int newIn = NewIn(builds, *group), roseIn = RoseIn(builds, *group);
        text += (newIn >= 0 ? "  new in " + BuildName(table.builds.at(builds.at(newIn).build)) : QByteArray())
            + (roseIn >= 0 ? "  rose in " + BuildName(table.builds.at(builds.at(roseIn).build)) : QByteArray()) + "\n";
    }
    if (!cloned.isEmpty())
        text += "\n" + cloned;
    for (const HangGroup *group : groups.mid(0, table.bounds.blocks)) {
        text += "\nsignature " + Shown(group->signature) + ": " + Count(group->count, KindName(*group)) + " on "
            + Count(group->machines.size(), "machine") + "\n  machines:";
        const QList<int> shown = ShownMachines(*group);
        for (const int i : shown)
            text += " " + Machine(group->machines.at(i)) + " " + QByteArray::number(group->counts.value(group->machines.at(i))) + ",";
        text.chop(1);
        if (group->machines.size() > shown.size())
            text += ", and " + QByteArray::number(group->machines.size() - shown.size()) + " more";
        text += "\n  builds: " + BuildsOf(table, builds, *group);
        text += "\n  where: " + Shown(group->example.where) + "\n  threads on "
            + Machine(MachineKey(group->example)) + " at " + LocalTime(group->example.realtimeUsec) + ":\n";
        text += ThreadsText(group->example.threads, namer, unnamed);
    }
    if (groups.size() > table.bounds.blocks)
        text += "\nand " + Count(groups.size() - table.bounds.blocks, "signature")
            + " more, with fewer failures: their rows are above, their machines and threads left out\n";
    return text + DeathsText(table) + BuildsText(table, builds);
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

QByteArray UncertifiedText(const HangTable &table, const QSet<QByteArray> &certified)
{
    constexpr int kUncertifiedShown = 20;
    const QList<QByteArray> machines = UncertifiedMachines(table, certified);
    if (machines.isEmpty())
        return {};
    QByteArray text = "\n" + Count(machines.size(), "machine")
        + " under host names no upload was let through with a certificate of (the front's log): their entries came "
          "with another printer's certificate, or before the log begins:\n";
    for (const QByteArray &machine : machines.mid(0, kUncertifiedShown))
        text += "  " + Machine(machine) + "\n";
    if (machines.size() > kUncertifiedShown)
        text += "  and " + QByteArray::number(machines.size() - kUncertifiedShown) + " more\n";
    return text;
}
