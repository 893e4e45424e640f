/*
 * Writes the whole report as one JSON document. The order of input.builds is the document's
 * numbering of builds: baselines, signatures and the gate refer to a build by its place there, and
 * each day's arrays run in step with it. Going through the signatures also gathers the machines
 * that failed and, through ThreadsText, the build-ids without names, so both are written only
 * after that loop. Values that cannot be told become null rather than a number.
 */
#include "Report.h"

#include <cmath>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "TableText.h"
#include "WatchdogConfig.h"

// Bytes that are not valid UTF-8 become replacement characters, so whatever a printer sent still
// makes a valid JSON string.
static QString Text(const QByteArray &bytes) { return QString::fromUtf8(bytes); }

// JSON has no NaN or infinity. An interval without an upper end, for one, has null there.
static QJsonValue Number(double value)
{
    return std::isnan(value) || std::isinf(value) ? QJsonValue(QJsonValue::Null) : QJsonValue(value);
}

static QJsonValue Whole(long long value) { return QJsonValue(static_cast<qint64>(value)); }

// Place 0 is the first build and stays a number; only a negative place, which means none, becomes
// null.
static QJsonValue Place(int place) { return place < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(place); }

// Microseconds are cut to milliseconds and given in UTC: 1500999 gives 1970-01-01T00:00:01.500Z.
static QString Iso(long long usec)
{
    return QDateTime::fromMSecsSinceEpoch(usec / 1000, Qt::UTC).toString(Qt::ISODateWithMs);
}

static QJsonObject MachineJson(const QByteArray &key)
{
    // MachineKey joins the two with a slash. The cut is at the first one, so a further slash stays
    // in the host name: "ab12/printer/3" gives "ab12" and "printer/3".
    const int slash = key.indexOf('/');
    return {{"machineId", Text(key.left(slash))}, {"hostName", Text(key.mid(slash + 1))}};
}

// Empty lines are dropped, the one after a final newline among them: "a\n\nb\n" gives two entries.
static QJsonArray Lines(const QByteArray &text)
{
    QJsonArray lines;
    for (const QByteArray &line : text.split('\n'))
        if (!line.isEmpty())
            lines.append(Text(line));
    return lines;
}

// Reads input.gate without a check, so it may be called only where there is a verdict. The hours
// and printers still needed are null for a verdict already reached, and the printers also where
// the hours are NaN, as a 0 would read as none needed.
static QJsonObject GateJson(const ReportInput &input)
{
    const GateVerdict &gate = *input.gate;
    return {{"build", Text(RowAt(input, input.gateBuild).buildId)}, {"buildPlace", input.gateBuild},
        {"baseline", Text(RowAt(input, input.gateBaseline).buildId)}, {"baselinePlace", input.gateBaseline},
        {"maxRatio", Number(input.maxRatio)}, {"maxRate", Number(input.maxRate)}, {"verdict", VerdictName(gate.status)},
        {"status", gate.status}, {"ratio", Number(gate.comparison.ratio)}, {"ratioLow", Number(gate.comparison.interval.low)},
        {"ratioHigh", Number(gate.comparison.interval.high)}, {"dispersion", Number(gate.comparison.dispersion)},
        {"hoursMore", gate.status == kGateCannotTell ? Number(gate.hoursMore) : QJsonValue(QJsonValue::Null)},
        {"printersMore", gate.status == kGateCannotTell && !std::isnan(gate.hoursMore) ? Whole(gate.printersMore)
                                                                                         : QJsonValue(QJsonValue::Null)},
        {"text", Text(gate.text)}};
}

// unnamed must not be null. Ids it already holds when called are listed along with those found
// here.
QByteArray ReportJson(const ReportInput &input, QSet<QByteArray> *unnamed)
{
    const HangTable &table = *input.table;
    QJsonObject document {{"schema", 2}, {"headline", Text(input.headline)}, {"hangs", Whole(table.hangs)},
        {"crashes", Whole(table.crashes)}};
    // The first event lies after the last only while the table has counted none, since AddToBuild
    // moves both with each event; the two times are then null.
    document.insert("window",
        QJsonObject {{"since", input.since < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(Iso(input.since))},
            {"until", input.until < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(Iso(input.until))},
            {"firstEvent", table.first > table.last ? QJsonValue(QJsonValue::Null) : QJsonValue(Iso(table.first))},
            {"lastEvent", table.first > table.last ? QJsonValue(QJsonValue::Null) : QJsonValue(Iso(table.last))},
            {"made", Iso(input.made)}});
    QJsonArray builds;
    for (const BuildFigures &figures : input.builds) {
        // Two numberings meet here: figures.build is the row in table.builds, while the place in
        // input.builds is what the document uses. Mixing them up would name the wrong build.
        const BuildRow &row = table.builds.at(figures.build);
        builds.append(QJsonObject {{"name", Text(BuildName(row))}, {"buildId", Text(row.buildId)},
            {"version", Text(row.version)}, {"firstSeen", Iso(row.first)}, {"lastSeen", Iso(row.last)},
            {"fleetFirstSeen", Iso(figures.fleetFirst)}, {"printers", Whole(figures.printers)},
            {"printersNow", Whole(figures.printersNow)}, {"crashFree", Whole(figures.crashFree)},
            {"crashFreeLow", Number(figures.crashFreeInterval.low)}, {"crashFreeHigh", Number(figures.crashFreeInterval.high)},
            {"hours", figures.hours}, {"hangs", Whole(row.hangs)}, {"crashes", Whole(row.crashes)},
            {"deaths", Whole(row.deaths)}, {"failures", Whole(figures.failures)}, {"rate", Number(figures.rate)},
            {"rateLow", Number(figures.rateInterval.low)}, {"rateHigh", Number(figures.rateInterval.high)},
            {"dispersion", figures.dispersion}, {"baseline", Place(figures.baseline)}, {"ratio", Number(figures.ratio)},
            {"ratioLow", Number(figures.ratioInterval.low)}, {"ratioHigh", Number(figures.ratioInterval.high)}});
    }
    document.insert("builds", builds);
    QJsonArray signatures;
    const QList<const HangGroup *> groups = GroupsByFailures(table);
    // A set, as a machine that failed under several signatures counts once. Machines seen only in
    // deaths or hourly restarts are not in it.
    QSet<QByteArray> machines;
    for (int i = 0; i < groups.size(); ++i) {
        const HangGroup &group = *groups.at(i);
        for (const QByteArray &key : group.machines)
            machines.insert(key);
        QJsonArray in, byBuild;
        for (const int place : BuildsIn(input.builds, group)) {
            in.append(place);
            // The table keys a signature's counts by its own row number, so the place is
            // translated first; the document then gets the place.
            const HangGroup::InBuild counts = group.builds.value(input.builds.at(place).build);
            byBuild.append(QJsonObject {{"build", place}, {"count", Whole(counts.count)},
                {"machines", Whole(counts.machines)}, {"rate", Number(SignatureRate(input.builds.at(place), counts))}});
        }
        QJsonObject signature {{"signature", Text(group.signature)}, {"kind", KindName(group)},
            {"count", Whole(group.count)}, {"machines", group.machines.size()}, {"firstSeen", Iso(group.first)},
            {"lastSeen", Iso(group.last)}, {"builds", in}, {"byBuild", byBuild},
            {"newIn", Place(NewIn(input.builds, group))}, {"roseIn", Place(RoseIn(input.builds, group))},
            {"where", Text(group.example.where)}};
        // The groups come with the most failures first, so only the top ones get machines and an
        // example. ThreadsText, which may have to name frames, runs for no others.
        if (i < table.bounds.blocks) {
            QJsonArray counts;
            // These are indexes into group.machines, the machine with the most failures first, and
            // no more than kMachinesShown of them.
            for (const int m : ShownMachines(group)) {
                QJsonObject machine = MachineJson(group.machines.at(m));
                machine.insert("count", Whole(group.counts.value(group.machines.at(m))));
                counts.append(machine);
            }
            signature.insert("topMachines", counts);
            QJsonObject example = MachineJson(MachineKey(group.example));
            example.insert("time", Iso(group.example.realtimeUsec));
            example.insert("threads", Lines(ThreadsText(group.example.threads, input.namer, unnamed)));
            signature.insert("example", example);
        }
        signatures.append(signature);
    }
    document.insert("machines", machines.size());
    document.insert("signatures", signatures);
    QJsonArray deaths;
    for (const QByteArray &words : DeathWords(table))
        deaths.append(QJsonObject {{"how", Text(words)}, {"count", Whole(table.deaths.value(words))},
            {"machines", table.deathMachines.value(words).size()}});
    document.insert("deaths", deaths);
    QJsonArray days;
    for (auto day = table.days.constBegin(); day != table.days.constEnd(); ++day) {
        QJsonArray failures, hours, printers;
        for (const BuildFigures &figures : input.builds) {
            // A day's row reaches only as far as the highest build that had an event that day.
            // With a row of 3, build 4 lies past its end and gets zeros, which keeps the three
            // arrays as long as the list of builds.
            const DayFigures each = figures.build < day->size() ? day->at(figures.build) : DayFigures();
            failures.append(Whole(each.failures));
            // A cycle is about a second: 7200 cycles make 2 hours.
            hours.append(static_cast<double>(each.cycles) / 3600);
            printers.append(Whole(each.printers));
        }
        days.append(QJsonObject {{"day", IsoDay(day.key())}, {"failures", failures}, {"hours", hours}, {"printers", printers}});
    }
    document.insert("days", days);
    QJsonArray cloned;
    // Machine IDs seen under more than one host name. furtherEvents counts the failures left
    // without a machine because the ID had reached its bound of host names.
    for (auto each = table.cloned.constBegin(); each != table.cloned.constEnd(); ++each) {
        QJsonArray names;
        for (const QByteArray &name : *each)
            names.append(Text(name));
        cloned.append(QJsonObject {{"machineId", Text(each.key())}, {"hostNames", names},
            {"furtherEvents", Whole(table.furtherNames.value(each.key()))}});
    }
    document.insert("cloned", cloned);
    // Each bound goes with the count of what fell past it, so a reader can tell where figures are
    // incomplete. These are events or failures, not distinct things: one signature turned away for
    // five hangs adds 5 to pastSignatures.
    document.insert("bounds",
        QJsonObject {{"signatures", table.bounds.signatures}, {"machines", table.bounds.machines},
            {"pairs", Whole(table.bounds.pairs)}, {"blocks", table.bounds.blocks}, {"hostNames", table.bounds.hostNames},
            {"builds", table.bounds.builds}, {"machineBuilds", table.bounds.machineBuilds}, {"days", table.bounds.days},
            {"cycles", kCycleLimit}, {"pastSignatures", Whole(table.pastSignatures)},
            {"pastDeaths", Whole(table.pastDeaths)}, {"pastMachines", Whole(table.pastMachines)},
            {"pastHostNames", Whole(table.pastHostNames)}, {"pastBuilds", Whole(table.pastBuilds)},
            {"pastMachineBuilds", Whole(table.pastMachineBuilds)}, {"pastDays", Whole(table.pastDays)},
            {"pastCycles", Whole(table.pastCycles)}, {"lines", Lines(BoundsText(table) + BuildBoundsText(table))}});
    if (input.gate != nullptr && input.gateAsked)
        document.insert("gate", GateJson(input));
    // Without a list of certified names the key is left out altogether, which differs from a count
    // of 0, where every machine kept has a certificate.
    if (input.certified != nullptr) {
        const QList<QByteArray> uncertified = UncertifiedMachines(table, *input.certified);
        QJsonArray listed;
        // The count covers all of them, the list only the first kJsonMachines by host name.
        for (const QByteArray &key : uncertified.mid(0, kJsonMachines))
            listed.append(MachineJson(key));
        document.insert("uncertified", QJsonObject {{"count", uncertified.size()}, {"machines", listed}});
    }
    // A QSet has no fixed order; sorting keeps the document the same from run to run.
    QList<QByteArray> ids = unnamed->values();
    std::sort(ids.begin(), ids.end());
    QJsonArray unnamedIds;
    for (const QByteArray &id : ids)
        unnamedIds.append(Text(id));
    document.insert("unnamedBuildIds", unnamedIds);
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}
