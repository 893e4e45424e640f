#include "Builds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "WatchdogConfig.h"

static const double kNone = std::numeric_limits<double>::quiet_NaN();

static bool IsUnnamed(const BuildRow &build) { return build.buildId.isEmpty() && build.version.isEmpty(); }

// The ratio of two builds' rates, with its interval; NaN where either ran no hours or neither failed.
static void Ratio(const BuildFigures &build, const BuildFigures &baseline, double *ratio, Interval *interval)
{
    *ratio = kNone;
    *interval = {kNone, kNone};
    if (build.hours <= 0 || baseline.hours <= 0 || (build.failures == 0 && baseline.failures == 0))
        return;
    *ratio = baseline.failures == 0 ? std::numeric_limits<double>::infinity()
                                    : (static_cast<double>(build.failures) / build.hours)
            / (static_cast<double>(baseline.failures) / baseline.hours);
    *interval = RateRatioInterval(build.failures, build.hours, baseline.failures, baseline.hours);
}

QList<BuildFigures> BuildsFigures(const HangTable &table)
{
    QList<BuildFigures> builds;
    for (int i = 0; i < table.builds.size(); ++i) {
        BuildFigures figures;
        figures.build = i;
        builds.append(figures);
    }
    // Events that name no build (an older watchdog's) last, compared with none.
    std::stable_sort(builds.begin(), builds.end(), [&table](const BuildFigures &a, const BuildFigures &b) {
        const BuildRow &x = table.builds.at(a.build), &y = table.builds.at(b.build);
        return IsUnnamed(x) != IsUnnamed(y) ? IsUnnamed(y) : x.first < y.first;
    });
    // A machine counts as a printer of each build it ran.
    QVector<long long> printers(table.builds.size());
    for (const RecentEntries &machine : table.recent)
        for (quint64 bits = machine.builds; bits != 0; bits &= bits - 1)
            ++printers[__builtin_ctzll(bits)];
    for (int i = 0; i < builds.size(); ++i) {
        BuildFigures &figures = builds[i];
        const BuildRow &row = table.builds.at(figures.build);
        figures.printers = printers.at(figures.build);
        figures.hours = static_cast<double>(row.cycles) / 3600;
        figures.failures = SaturatingAdd(row.hangs, row.deaths);
        const Interval count = PoissonInterval(figures.failures);
        const double scale = figures.hours > 0 ? 1000 / figures.hours : kNone;
        figures.rate = static_cast<double>(figures.failures) * scale;
        figures.rateInterval = {count.low * scale, count.high * scale};
        figures.previous = i > 0 && !IsUnnamed(row) ? i - 1 : -1;
        figures.ratio = kNone;
        figures.ratioInterval = {kNone, kNone};
        if (figures.previous >= 0)
            Ratio(figures, builds.at(i - 1), &figures.ratio, &figures.ratioInterval);
    }
    return builds;
}

QByteArray BuildName(const BuildRow &build)
{
    const QByteArray id = build.buildId.isEmpty() ? QByteArray("unnamed") : build.buildId.left(8);
    return Shown(build.version.isEmpty() ? id : build.version + " (" + id + ")");
}

QByteArray Figure(double value)
{
    if (std::isnan(value))
        return "-";
    if (std::isinf(value))
        return "inf";
    if (value == 0)
        return "0";
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : -1;
    return decimals >= 0 ? QByteArray::number(value, 'f', decimals) : QByteArray::number(value, 'g', 3);
}

int NewIn(const QList<BuildFigures> &builds, const HangGroup &group)
{
    const auto first = std::find_if(builds.begin(), builds.end(),
        [&group](const BuildFigures &build) { return (group.builds >> build.build & 1) != 0; });
    return first == builds.end() || first == builds.begin() || first->previous < 0 ? -1 : first->build;
}

QList<int> BuildsIn(const QList<BuildFigures> &builds, const HangGroup &group)
{
    QList<int> in;
    for (int i = 0; i < builds.size(); ++i)
        if ((group.builds >> builds.at(i).build & 1) != 0)
            in.append(i);
    return in;
}

QByteArray BuildsOf(const HangTable &table, const QList<BuildFigures> &builds, const HangGroup &group)
{
    QByteArray text;
    for (const int i : BuildsIn(builds, group))
        text += (text.isEmpty() ? "" : ", ") + BuildName(table.builds.at(builds.at(i).build));
    if (text.isEmpty())
        text = "none named (past the table's bound of builds)";
    const int newIn = NewIn(builds, group);
    return newIn < 0 ? text : text + "; new in " + BuildName(table.builds.at(newIn));
}

QByteArray Bounded(const Interval &interval)
{
    return "[" + Figure(interval.low) + ", " + Figure(interval.high) + "]";
}

QByteArray BuildsText(const HangTable &table, const QList<BuildFigures> &builds)
{
    if (builds.isEmpty() && table.pastBuilds == 0)
        return {};
    QByteArray text = "\nfailures by build of the service, the first seen first (failures: hangs and deaths, a restart "
                      "each; hours: the cycles between restarts, each about a second; failures a 1,000 hours with "
                      "Garwood's exact 95 % Poisson interval; the ratio of each build's rate to the one's before it, "
                      "with the exact conditional 95 % interval):\n"
                      "build                    printers        hours   hangs crashes  deaths failures a 1,000 h [95 %]"
                      "    ratio to the one before [95 %]  build-id\n";
    for (const BuildFigures &build : builds) {
        const BuildRow &row = table.builds.at(build.build);
        const QByteArray rate = Figure(build.rate) + " " + (std::isnan(build.rate) ? "" : Bounded(build.rateInterval));
        const QByteArray ratio = Figure(build.ratio) + " " + (std::isnan(build.ratio) ? "" : Bounded(build.ratioInterval));
        text += BuildName(row).leftJustified(24) + " " + QByteArray::number(build.printers).rightJustified(8) + " "
            + Figure(build.hours).rightJustified(12) + " " + QByteArray::number(row.hangs).rightJustified(7)
            + " " + QByteArray::number(row.crashes).rightJustified(7) + " " + QByteArray::number(row.deaths).rightJustified(7)
            + " " + rate.leftJustified(30) + " " + ratio.leftJustified(32) + " "
            + (row.buildId.isEmpty() ? QByteArray("-") : Shown(row.buildId)) + "\n";
    }
    if (table.pastBuilds > 0)
        text += "bound reached: " + QByteArray::number(table.pastBuilds) + " events of builds past the table's first "
            + QByteArray::number(table.bounds.builds) + " in no build's row\n";
    if (table.pastDays > 0)
        text += "bound reached: " + QByteArray::number(table.pastDays) + " failures on days past the table's "
            + QByteArray::number(table.bounds.days) + " in no day's count\n";
    return text;
}

int FindBuild(const HangTable &table, const QList<BuildFigures> &builds, const QByteArray &name, QByteArray *why)
{
    QList<int> found;
    for (int i = 0; i < builds.size(); ++i) {
        const BuildRow &row = table.builds.at(builds.at(i).build);
        if (!name.isEmpty() && (row.version == name || row.buildId.toLower().startsWith(name.toLower())))
            found.append(i);
    }
    if (found.size() == 1)
        return found.first();
    QByteArray names;
    for (const int i : found)
        names += (names.isEmpty() ? "" : ", ") + BuildName(table.builds.at(builds.at(i).build));
    *why = found.isEmpty() ? "no build " + Shown(name) + " in the table"
                           : Shown(name) + " names several builds (" + names + "): give more of the build-id";
    return -1;
}

static QByteArray Described(const HangTable &table, const BuildFigures &build)
{
    return BuildName(table.builds.at(build.build)) + ", " + Count(build.failures, "failure") + " in "
        + Figure(build.hours) + " hours on " + Count(build.printers, "printer") + ": "
        + Figure(build.rate) + " a 1,000 hours " + Bounded(build.rateInterval);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the build, then what it is judged against, as the option reads
GateVerdict Gate(const HangTable &table, const QList<BuildFigures> &builds, int build, int baseline, double maxRatio,
    double maxRate)
{
    GateVerdict verdict;
    const BuildFigures &now = builds.at(build), &before = builds.at(baseline);
    const std::array<const BuildFigures *, 2> both = {&now, &before};
    const auto idle = std::find_if(both.begin(), both.end(), [](const BuildFigures *each) { return each->hours <= 0; });
    if (idle != both.end()) {
        verdict.status = kGateUnknown;
        verdict.text = "cannot tell: " + BuildName(table.builds.at((*idle)->build))
            + " has no hours under supervision in the table (no restart of it yet)";
        return verdict;
    }
    Ratio(now, before, &verdict.ratio, &verdict.ratioInterval);
    const bool worseRatio = !std::isnan(verdict.ratio) && verdict.ratioInterval.low > maxRatio;
    const bool worseRate = !std::isnan(maxRate) && now.rateInterval.low > maxRate;
    verdict.status = worseRatio || worseRate ? kGateWorse : 0;
    QByteArray why;
    if (worseRatio)
        why = "its rate's ratio to the baseline's is above " + Figure(maxRatio) + " beyond the 95 % interval";
    if (worseRate)
        why += (why.isEmpty() ? "" : "; ") + QByteArray("its rate is above the limit of ") + Figure(maxRate)
            + " a 1,000 hours beyond the 95 % interval";
    if (why.isEmpty())
        why = "its ratio to the baseline is not above " + Figure(maxRatio) + " beyond the 95 % interval"
            + (std::isnan(maxRate) ? QByteArray() : ", nor its rate above the limit of " + Figure(maxRate));
    verdict.text = QByteArray(verdict.status == 0 ? "not worse" : "worse") + ": " + Described(table, now)
        + "; against the baseline " + Described(table, before) + "; ratio " + Figure(verdict.ratio) + " "
        + Bounded(verdict.ratioInterval) + ": " + why;
    return verdict;
}
