/*
 * Turns a finished HangTable into plain text and leaves the table itself unchanged. HangTableText
 * runs the whole: it sorts the signatures, writes a headline, a row for each and a longer block
 * for the leading ones, then adds the deaths and the builds. Sections with nothing to say return
 * an empty text, so callers join them without testing. The builds' figures are worked out once and
 * handed down as a list; a position in that list is not a row of table.builds, and each figure's
 * build field leads from one to the other.
 */
#include "TableText.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QStringList>

#include "Builds.h"
#include "FrameText.h"
#include "WatchdogConfig.h"

// Works on its own copy and replaces one byte by one, so the length stays. A line break in a host
// name becomes "?" too, which keeps a row on one line, and so does the escape character that
// starts a terminal's control sequences.
QByteArray Shown(QByteArray text)
{
    // The cast matters where char is signed: the bytes of a UTF-8 "é" (0xC3 0xA9) would compare as
    // negative numbers, below 0x20, and be replaced.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return text;
}

QByteArray Count(long long n, const char *what)
{
    const QByteArray name = what;
    // Just 1 is singular, so 0 gives "0 hangs"; a name ending in "sh" takes "es", as in "2
    // crashes". A new noun with another irregular plural needs a case of its own here.
    return QByteArray::number(n) + " " + name + (n == 1 ? "" : name.endsWith("sh") ? "es" : "s");
}

const char *KindName(const HangGroup &group) { return group.kind == HangEvent::Crash ? "crash" : "hang"; }

// Every death of the service, by how it ended: a crash with a core is a signature above as well.
static QByteArray DeathsText(const HangTable &table)
{
    // Deaths past the bound make a section even alone: their number is known though their words
    // are not.
    if (table.deaths.isEmpty() && table.pastDeaths == 0)
        return {};
    const QList<QByteArray> words = DeathWords(table);
    // The total starts from the deaths whose words were not kept. With 4 and 3 deaths in two words
    // and 2 past the bound, it reads 9, and the "?" row accounts for the 2.
    long long all = table.pastDeaths;
    for (const QByteArray &each : words)
        // cppcheck-suppress useStlAlgorithm ; a saturating sum, plainer as a loop than as a fold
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
    // Qt takes milliseconds, and the format shows whole seconds in the time zone of this process.
    // Its 19 characters are the width the "first seen" and "last seen" headings are spaced for.
    return QDateTime::fromMSecsSinceEpoch(usec / 1000).toString("yyyy-MM-dd hh:mm:ss").toLatin1();
}

// A machine as the table names it: "host (first 8 digits of the machine ID)".
QByteArray Machine(const QByteArray &key)
{
    const int slash = key.indexOf('/');
    // The key is the machine ID, a slash and the host name. The lesser of slash and 8 keeps a
    // short ID from running on into the name: "0123456789ab/lab-2" gives "lab-2 (01234567)",
    // "abc/lab-2" gives "lab-2 (abc)".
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
    // A QHash keeps no stable order; without the sort, the twenty IDs shown could differ between
    // two runs over the same table.
    std::sort(ids.begin(), ids.end());
    QByteArray text;
    for (int i = 0; i < ids.size() && i < kClonedShown; ++i) {
        QList<QByteArray> names;
        // An ID found in furtherNames alone has no set in cloned; the one host name kept for it
        // stands in, and the line then speaks of 1 host name.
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
    // A count of 0 gives no line, so the lines of several bounds can be added up without asking
    // which were reached.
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
    // A frame that does not parse, or that has a function name already, is shown as it came; namer
    // is not asked about it.
    if (!ParseFrameText(text, &frame) || !frame.function.isEmpty())
        return Shown(text);
    const QByteArray buildId = frame.buildId.toLower();
    bool ok = false;
    // The two characters before the digits are left off and the rest is read as hexadecimal:
    // "0x1f3" gives 499. ok is false where the rest is empty, malformed or past 64 bits.
    const unsigned long long offset = frame.offset.mid(2).toULongLong(&ok, 16);
    // A build-id is an even number of hex digits, and names a file: nothing else is looked up.
    if (!ok || buildId.size() < 2 || buildId.size() % 2 != 0)
        return Shown(text);
    const FrameName name = namer(buildId, offset);
    // Gathered so that main can say once, at the end, which modules lack debug files. A frame
    // turned away above for its offset or build-id is not among them.
    if (name.function.isEmpty()) {
        unnamed->insert(buildId);
        return Shown(text);
    }
    // The recorded text stays whole and the name follows with its source, so a reader can tell
    // what came from the printer from what was looked up here.
    return Shown(text) + " " + Shown(name.function) + ", named here from " + Shown(name.source);
}

QByteArray ThreadsText(const QByteArray &threads, const FrameNamer &namer, QSet<QByteArray> *unnamed)
{
    QByteArray text;
    for (const QByteArray &line : threads.split('\n')) {
        // A line break at the end of threads leaves an empty last piece, which would otherwise
        // print as a thread without a name.
        if (line.isEmpty())
            continue;
        // Split where the watchdog joined: a function may be an operator|.
        const QStringList parts = QString::fromUtf8(line).split(kFrameSeparator);
        text += "    " + Shown(parts.first().toUtf8()) + "\n";
        // Piece 0 is the thread itself, so piece 1 is frame #0. A "..." gets no number and no
        // lookup but keeps its place in the count: if it is piece 3, piece 4 is #3.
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
    // Started at 0, first would stay there under std::min, so it begins with the time of a real
    // group; last is a maximum and can begin at 0.
    long long first = groups.isEmpty() ? 0 : groups.first()->first, last = 0;
    for (const HangGroup &group : table.groups) {
        // A machine with several signatures is in several groups. The set counts it once, so the
        // rows' machines may add up to more than the headline's.
        for (const QByteArray &key : group.machines)
            machines.insert(key);
        first = std::min(first, group.first);
        last = std::max(last, group.last);
    }
    const QList<BuildFigures> builds = BuildsFigures(table);
    // main takes everything up to the first line break as the report's headline, so this line has
    // to make sense alone.
    QByteArray text = Count(table.hangs, "hang") + (table.crashes > 0 ? " and " + Count(table.crashes, "crash") : "")
        + " of " + Count(groups.size(), "signature") + " on " + Count(machines.size(), "machine");
    const QByteArray cloned = ClonedText(table);
    // Without groups there is no time span and no row, but the bounds, deaths and builds may still
    // have something to tell.
    if (groups.isEmpty())
        return text + "\n" + BoundsText(table) + (cloned.isEmpty() ? QByteArray() : "\n" + cloned) + DeathsText(table)
            + BuildsText(table, builds);
    text += ", " + LocalTime(first) + " to " + LocalTime(last) + "\n" + BoundsText(table) + "\n";
    text += "signature         count machines first seen          last seen           kind\n";
    for (const HangGroup *group : groups) {
        text += Shown(group->signature).leftJustified(17) + " " + QByteArray::number(group->count).rightJustified(5)
            + " " + QByteArray::number(group->machines.size()).rightJustified(8) + " " + LocalTime(group->first) + " "
            + LocalTime(group->last) + " " + KindName(*group);
        // Both give a position in builds, negative for none, and it takes the figure's build field
        // to reach the row in table.builds. Used on table.builds directly, the position could name
        // another build.
        const int newIn = NewIn(builds, *group), roseIn = RoseIn(builds, *group);
        text += (newIn >= 0 ? "  new in " + BuildName(table.builds.at(builds.at(newIn).build)) : QByteArray())
            + (roseIn >= 0 ? "  rose in " + BuildName(table.builds.at(builds.at(roseIn).build)) : QByteArray()) + "\n";
    }
    if (!cloned.isEmpty())
        text += "\n" + cloned;
    // Since groups is sorted by failures, the cut at bounds.blocks keeps the blocks of the
    // signatures that fail most; the rows above cover the others.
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
        // Frames are looked up for the blocks shown, so signatures past the cut add no build-id to
        // unnamed.
        text += ThreadsText(group->example.threads, namer, unnamed);
    }
    if (groups.size() > table.bounds.blocks)
        text += "\nand " + Count(groups.size() - table.bounds.blocks, "signature")
            + " more, with fewer failures: their rows are above, their machines and threads left out\n";
    return text + DeathsText(table) + BuildsText(table, builds);
}

QByteArray UncertifiedText(const HangTable &table, const QSet<QByteArray> &certified)
{
    constexpr int kUncertifiedShown = 20;
    const QList<QByteArray> machines = UncertifiedMachines(table, certified);
    // No machines give no text at all; otherwise it opens with an empty line, ready to be added
    // after the table.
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

QByteArray BuildName(const BuildRow &build)
{
    const QByteArray id = build.buildId.isEmpty() ? QByteArray("unnamed") : build.buildId.left(8);
    // With neither version nor build-id the result is "unnamed"; a version alone gives "1.0-1
    // (unnamed)", a build-id alone its first 8 digits without brackets.
    return Shown(build.version.isEmpty() ? id : build.version + " (" + id + ")");
}

QByteArray Figure(double value)
{
    // Tested first because the comparisons below are all false for NaN, which would then reach the
    // last format and print as "nan".
    if (std::isnan(value))
        return "-";
    if (std::isinf(value))
        return "inf";
    if (value == 0)
        return "0";
    // 123.4 gives "123", 12.34 "12.3", 1.234 "1.23"; below 1 the -1 picks the "g" format, so
    // 0.01234 gives "0.0123". The step is chosen before rounding, so 99.96 comes out as "100.0".
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : -1;
    return decimals >= 0 ? QByteArray::number(value, 'f', decimals) : QByteArray::number(value, 'g', 3);
}

QByteArray Bounded(const Interval &interval)
{
    return "[" + Figure(interval.low) + ", " + Figure(interval.high) + "]";
}

QByteArray BuildsOf(const HangTable &table, const QList<BuildFigures> &builds, const HangGroup &group)
{
    QByteArray text;
    for (const int i : BuildsIn(builds, group)) {
        const BuildFigures &build = builds.at(i);
        // group.builds is keyed by the row in table.builds, not by i, which is a position in
        // builds.
        const HangGroup::InBuild in = group.builds.value(build.build);
        text += (text.isEmpty() ? "" : "; ") + BuildName(table.builds.at(build.build)) + " " + QByteArray::number(in.count)
            + " on " + Count(in.machines, "machine")
            + (build.hours > 0 ? ", " + Figure(SignatureRate(build, in)) + " a 1,000 hours" : QByteArray());
    }
    if (text.isEmpty())
        text = "none named (past the table's bound of builds)";
    const int newIn = NewIn(builds, group), roseIn = RoseIn(builds, group);
    if (newIn >= 0)
        text += "; new in " + BuildName(table.builds.at(builds.at(newIn).build));
    if (roseIn >= 0)
        text += "; rose in " + BuildName(table.builds.at(builds.at(roseIn).build));
    return text;
}

QByteArray BuildBoundsText(const HangTable &table)
{
    return BoundLine(table.pastBuilds, "event",
               " of builds past the table's first " + QByteArray::number(table.bounds.builds) + " in no build's row")
        + BoundLine(table.pastMachineBuilds, "event",
            " of machines naming more than " + QByteArray::number(table.bounds.machineBuilds) + " builds each in no build's row")
        + BoundLine(table.pastCycles, "restart",
            " claiming more than " + QByteArray::number(kCycleLimit) + " cycles (more than a watchdog counts): their hours left out")
        + BoundLine(table.pastDays, "event",
            " on days past the table's " + QByteArray::number(table.bounds.days) + " in no day's figures");
}

QByteArray BuildsText(const HangTable &table, const QList<BuildFigures> &builds)
{
    const QByteArray bounds = BuildBoundsText(table);
    // Reached bounds alone still bring the heading, with no row under it. The text opens with a
    // line break, which main takes off when it prints this section by itself.
    if (builds.isEmpty() && bounds.isEmpty())
        return {};
    QByteArray text = "\nfailures by build of the service, in the order of their versions (printers: the machines that "
                      "ran it, now: those whose latest event names it, crash-free: the share of them without a failure "
                      "in it; failures: hangs and deaths, a restart each; hours: the cycles between restarts, each "
                      "about a second, on a machine no more than its events span; failures a 1,000 hours with Garwood's "
                      "exact 95 % Poisson interval, widened by the dispersion of its printers' failures; the ratio of "
                      "its rate to its baseline's, the build the fleet ran most before it, with the exact conditional "
                      "95 % interval):\n"
                      "build                    printers      now crash-free [95 %]          hours   hangs crashes  deaths "
                      "failures a 1,000 h [95 %]      dispersion baseline                 ratio [95 %]                  "
                      "build-id\n";
    for (const BuildFigures &build : builds) {
        const BuildRow &row = table.builds.at(build.build);
        const auto share = [](double value) { return std::isnan(value) ? QByteArray("-") : Figure(100 * value) + " %"; };
        // Without printers the share would be 0 divided by 0, so one dash stands for share and
        // interval together.
        const QByteArray crashFree = build.printers == 0 ? QByteArray("-")
            : share(static_cast<double>(build.crashFree) / static_cast<double>(build.printers)) + " ["
                + share(build.crashFreeInterval.low) + ", " + share(build.crashFreeInterval.high) + "]";
        const QByteArray rate = Figure(build.rate) + " " + (std::isnan(build.rate) ? "" : Bounded(build.rateInterval));
        const QByteArray ratio = Figure(build.ratio) + " " + (std::isnan(build.ratio) ? "" : Bounded(build.ratioInterval));
        const QByteArray baseline = build.baseline < 0 ? QByteArray("-") : BuildName(table.builds.at(builds.at(build.baseline).build));
        // Padding widens but does not cut: a long version pushes the rest of its row to the right
        // and nothing is lost. The widths match the heading above, so a column changed here has to
        // change there too.
        text += BuildName(row).leftJustified(24) + " " + QByteArray::number(build.printers).rightJustified(8) + " "
            + QByteArray::number(build.printersNow).rightJustified(8) + " " + crashFree.leftJustified(24) + " "
            + Figure(build.hours).rightJustified(12) + " " + QByteArray::number(row.hangs).rightJustified(7) + " "
            + QByteArray::number(row.crashes).rightJustified(7) + " " + QByteArray::number(row.deaths).rightJustified(7)
            + " " + rate.leftJustified(30) + " " + Figure(build.dispersion).rightJustified(10) + " "
            + baseline.leftJustified(24) + " " + ratio.leftJustified(30) + " "
            + (row.buildId.isEmpty() ? QByteArray("-") : Shown(row.buildId)) + "\n";
    }
    return text + bounds;
}
