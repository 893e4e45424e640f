/*
 * Turns the failure table into rates by build, and judges one build against another. BuildsFigures
 * does the counting, sorts the builds from oldest to newest and gives a named build a baseline
 * among those before it; the functions after it work on that sorted list. Two kinds of number must
 * not be mixed: BuildFigures::build and the keys of HangGroup::builds index table.builds, while
 * baselines, arguments and results of the later functions are positions in the sorted list. The
 * list must therefore come from the same, unchanged table. Unknown figures are NaN, missing
 * positions -1.
 */
#include "Builds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "TableText.h"
#include "WatchdogConfig.h"

// Comparisons with NaN are false, so an unknown interval lies neither above nor below a limit; it
// takes std::isnan to notice one.
static const double kNone = std::numeric_limits<double>::quiet_NaN();
static const double kInfinity = std::numeric_limits<double>::infinity();

// Such a row can't be placed in an order of versions: it sorts last and gets no baseline.
static bool IsUnnamed(const BuildRow &build) { return build.buildId.isEmpty() && build.version.isEmpty(); }

// dpkg's weight of a character in a version's part that is not digits: the end and digits 0,
// letters before everything else, "~" before even the end.
static int Weight(const char *c)
{
    if (*c == '\0' || (*c >= '0' && *c <= '9'))
        return 0;
    if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z'))
        return *c;
    // Adding 256 puts other characters after the letters: "+" weighs 43 + 256 = 299 against 122
    // for "z". With "~" at -1 and the end at 0, "1.0~rc1" comes before "1.0".
    return *c == '~' ? -1 : static_cast<unsigned char>(*c) + 256;
}

static bool IsDigit(const char *c) { return *c >= '0' && *c <= '9'; }

// dpkg's verrevcmp: parts that are not digits by Weight, then digits as numbers, in turn.
static int ComparePart(const char *a, const char *b)
{
    while (*a != '\0' || *b != '\0') {
        // Runs while either side has a character that isn't a digit. Such a character never weighs
        // 0, the weight of the end and of digits, so a side that has run out differs and returns
        // before its pointer could pass the end.
        while ((*a != '\0' && !IsDigit(a)) || (*b != '\0' && !IsDigit(b))) {
            if (Weight(a) != Weight(b))
                return Weight(a) - Weight(b);
            ++a;
            ++b;
        }
        // Leading zeros don't count, so "1.09" and "1.9" are equal.
        while (*a == '0')
            ++a;
        while (*b == '0')
            ++b;
        // The first differing digit decides only if both numbers are equally long. For "10"
        // against "9" it remembers '1' - '9' = -8, but the left number still has a digit, so it is
        // greater and 1 is returned.
        int first = 0;
        for (; IsDigit(a) && IsDigit(b); ++a, ++b)
            first = first != 0 ? first : *a - *b;
        if (IsDigit(a))
            return 1;
        if (IsDigit(b))
            return -1;
        if (first != 0)
            return first;
    }
    return 0;
}

// Negative, zero or positive, as a sorts before, with or after b. Zero doesn't mean the same text:
// a missing revision equals "0", so "1.0" and "1.0-0" compare equal, and callers needing a full
// order must go on to another key.
int CompareVersions(const QByteArray &a, const QByteArray &b)
{
    // [epoch:]upstream[-revision]
    const auto parts = [](const QByteArray &version) {
        // The epoch ends at the first colon and the revision starts after the last dash:
        // "1:2.3-4-5" gives "1", "2.3-4" and "5". Without a colon the epoch is "0", so "1:1.0"
        // comes after "2.0".
        const int colon = version.indexOf(':');
        const QByteArray rest = colon < 0 ? version : version.mid(colon + 1);
        const int dash = rest.lastIndexOf('-');
        return std::array<QByteArray, 3> {colon < 0 ? QByteArray("0") : version.left(colon),
            dash < 0 ? rest : rest.left(dash), dash < 0 ? QByteArray() : rest.mid(dash + 1)};
    };
    const std::array<QByteArray, 3> x = parts(a), y = parts(b);
    for (size_t i = 0; i < x.size(); ++i) {
        const int order = ComparePart(x.at(i).constData(), y.at(i).constData());
        if (order != 0)
            return order;
    }
    return 0;
}

// Rate of build over rate of baseline, with its interval. The factor more pretends that the build
// had run that many times as long with failures at the same rate; Gate uses it to ask how much
// more would decide.
Comparison Compare(const BuildFigures &build, const BuildFigures &baseline, double more)
{
    Comparison comparison;
    comparison.ratio = kNone;
    comparison.interval = {kNone, kNone};
    const double t1 = build.hours * more, t0 = baseline.hours;
    // Without hours on both sides there is no rate to compare, and ratio and interval stay NaN.
    if (t1 <= 0 || t0 <= 0)
        return comparison;
    // One degree of freedom goes for each of the two rates estimated from the data, hence the 2.
    // The build's statistic is scaled along with its hours.
    comparison.dispersion = Dispersion(build.pearson * more + baseline.pearson, build.terms + baseline.terms - 2);
    if (build.failures == 0 && baseline.failures == 0) {
        comparison.interval = {0, kInfinity}; // nothing to tell them apart by
        return comparison;
    }
    const double k1 = static_cast<double>(build.failures) * more, k0 = static_cast<double>(baseline.failures);
    // If k0 is 0 here, the build has failures, as the case of none on both sides has returned.
    // Otherwise 6 failures in 2,000 hours against 4 in 4,000 make 0.003 / 0.001 = 3.
    comparison.ratio = k0 == 0 ? kInfinity : (k1 / t1) / (k0 / t0);
    // Dividing both counts by the dispersion leaves their ratio alone but widens the interval: at
    // a dispersion of 2, counts of 6 and 4 weigh as 3 and 2.
    comparison.interval = RateRatioInterval(k1 / comparison.dispersion, t1, k0 / comparison.dispersion, t0);
    return comparison;
}

// A rate a 1,000 hours and its interval, of failures over hours spread by dispersion.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): failures over hours, as a rate reads
static Interval RateInterval(double failures, double hours, double dispersion)
{
    if (hours <= 0)
        return {kNone, kNone};
    // The interval is taken for the reduced count and scaled back up. With 8 failures in 4,000
    // hours at dispersion 2, the count is 4 and the scale 2 * 1000 / 4000 = 0.5, so the middle is
    // still 2 a 1,000 hours, within wider bounds.
    const Interval count = PoissonInterval(failures / dispersion);
    const double scale = dispersion * 1000 / hours;
    return {count.low * scale, count.high * scale};
}

// Works in passes whose order matters: hours and counts from the machines, then rates, then the
// scatter of the printers around those rates, then the dispersion and its intervals, and last the
// sorting, after which baselines can be chosen.
QList<BuildFigures> BuildsFigures(const HangTable &table)
{
    const int count = static_cast<int>(table.builds.size());
    QVector<BuildFigures> all(count);
    std::vector<std::vector<long long>> firsts(static_cast<size_t>(count));
    std::vector<double> cycles(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        all[i].build = i;
        // These sums are in seconds until divided by 3600 below. They start from the row's
        // looseCycles, to which the machines' hours are added.
        cycles.at(static_cast<size_t>(i)) = static_cast<double>(table.builds.at(i).looseCycles);
    }
    // A machine's hours in a build no more than its events there span, and one restart's before.
    const auto hoursOf = [](const MachineBuild &each) {
        // The times are in microseconds, the cycles in seconds. A last before the first counts as
        // a span of 0. Events 100 seconds apart allow at most 100 + kCycleLimit seconds, however
        // many cycles are recorded.
        const double span = each.last >= each.first ? static_cast<double>(each.last - each.first) / 1e6 : 0;
        return std::min(static_cast<double>(each.cycles), span + kCycleLimit);
    };
    for (const RecentEntries &machine : table.recent) {
        for (const MachineBuild &each : machine.builds) {
            BuildFigures &figures = all[each.build];
            ++figures.printers;
            figures.crashFree += each.failures == 0 ? 1 : 0;
            cycles.at(static_cast<size_t>(each.build)) += hoursOf(each);
            firsts.at(static_cast<size_t>(each.build)).push_back(each.first);
        }
        // A negative current names no build and must not be used as an index.
        if (machine.current >= 0)
            ++all[machine.current].printersNow;
    }
    for (int i = 0; i < count; ++i) {
        BuildFigures &figures = all[i];
        const BuildRow &row = table.builds.at(i);
        figures.hours = cycles.at(static_cast<size_t>(i)) / 3600;
        figures.failures = SaturatingAdd(row.hangs, row.deaths);
        figures.rate = figures.hours > 0 ? static_cast<double>(figures.failures) * 1000 / figures.hours : kNone;
        figures.crashFreeInterval
            = figures.printers > 0 ? ShareInterval(figures.crashFree, figures.printers) : Interval {kNone, kNone};
        std::vector<long long> &times = firsts.at(static_cast<size_t>(i));
        // Brings the median first time to the middle; of four times that is the third smallest. A
        // median keeps a few machines with odd clocks from moving the date. With no times at all
        // nth_element does nothing, and the row's own first is used.
        std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
        figures.fleetFirst = times.empty() ? row.first : times.at(times.size() / 2);
    }
    // Pearson's statistic: each printer's failures in the build against what its hours there
    // would have at the build's rate.
    for (const RecentEntries &machine : table.recent)
        for (const MachineBuild &each : machine.builds) {
            BuildFigures &figures = all[each.build];
            // Needs the rate from the loop before. A printer with 500 hours in a build at 2
            // failures a 1,000 hours is expected to have 1; if it had 3, it adds (3 - 1)² / 1 = 4.
            const double expected = hoursOf(each) / 3600 * figures.rate / 1000;
            // Written as a negation so that a NaN, from a build without hours, is caught too. A
            // printer with failures but no expected ones counts as a term yet adds nothing to the
            // statistic, which would divide by zero.
            if (!(expected > 0) && each.failures == 0)
                continue;
            ++figures.terms;
            if (expected > 0) {
                const double off = static_cast<double>(each.failures) - expected;
                figures.pearson += off * off / expected;
            }
        }
    for (BuildFigures &figures : all) {
        // One degree of freedom is used up by the build's own rate.
        figures.dispersion = Dispersion(figures.pearson, figures.terms - 1);
        figures.rateInterval = RateInterval(static_cast<double>(figures.failures), figures.hours, figures.dispersion);
    }
    QList<BuildFigures> builds(all.begin(), all.end());
    // Named builds come before unnamed ones, and those with a version before those with a build-id
    // alone. Then the version decides, then the median first time, then the build-id, so that
    // rebuilds of one version get a steady order.
    std::stable_sort(builds.begin(), builds.end(), [&table](const BuildFigures &a, const BuildFigures &b) {
        const BuildRow &x = table.builds.at(a.build), &y = table.builds.at(b.build);
        if (IsUnnamed(x) != IsUnnamed(y))
            return IsUnnamed(y);
        if (x.version.isEmpty() != y.version.isEmpty())
            return y.version.isEmpty();
        const int order = CompareVersions(x.version, y.version);
        if (order != 0)
            return order < 0;
        return a.fleetFirst != b.fleetFirst ? a.fleetFirst < b.fleetFirst : x.buildId < y.buildId;
    });
    for (int i = 0; i < builds.size(); ++i) {
        BuildFigures &figures = builds[i];
        figures.baseline = -1;
        figures.ratio = kNone;
        figures.ratioInterval = {kNone, kNone};
        if (IsUnnamed(table.builds.at(figures.build)))
            continue;
        // The baseline is the earlier build with the most hours, as the steadiest yardstick.
        // Because of >=, a tie goes to the later one: after builds with 500, 900 and 900 hours,
        // position 2 is chosen. The oldest build finds none and keeps -1.
        for (int j = 0; j < i; ++j)
            if (figures.baseline < 0 || builds.at(j).hours >= builds.at(figures.baseline).hours)
                figures.baseline = j;
        if (figures.baseline < 0)
            continue;
        const Comparison comparison = Compare(figures, builds.at(figures.baseline));
        figures.ratio = comparison.ratio;
        figures.ratioInterval = comparison.interval;
    }
    return builds;
}

// Positions come in ascending order, oldest build first; NewIn takes the first and RoseIn keeps
// the last on the strength of that.
QList<int> BuildsIn(const QList<BuildFigures> &builds, const HangGroup &group)
{
    QList<int> in;
    for (int i = 0; i < builds.size(); ++i)
        if (group.builds.contains(builds.at(i).build))
            in.append(i);
    return in;
}

// The group's failures a 1,000 hours of the whole build, or NaN for a build without hours.
double SignatureRate(const BuildFigures &build, const HangGroup::InBuild &in)
{
    return build.hours > 0 ? static_cast<double>(in.count) * 1000 / build.hours : kNone;
}

// The first build with the group counts as new if there is an earlier one to compare with. The
// result is -1 for a group in no build, in the oldest build already, or first seen in a build
// without a baseline.
int NewIn(const QList<BuildFigures> &builds, const HangGroup &group)
{
    const QList<int> in = BuildsIn(builds, group);
    return in.isEmpty() || in.first() == 0 || builds.at(in.first()).baseline < 0 ? -1 : in.first();
}

// Goes from old to new and overwrites rose, so the answer is the newest build in which the group's
// rate is clearly above that in the baseline, or -1.
int RoseIn(const QList<BuildFigures> &builds, const HangGroup &group)
{
    int rose = -1;
    for (const int i : BuildsIn(builds, group)) {
        const BuildFigures &build = builds.at(i);
        // A group that the baseline doesn't have can't have risen from it, so it is passed over
        // here.
        if (build.baseline < 0 || !group.builds.contains(builds.at(build.baseline).build))
            continue;
        const BuildFigures &baseline = builds.at(build.baseline);
        if (build.hours <= 0 || baseline.hours <= 0)
            continue;
        // The dispersion comes from the failures of both builds as a whole, not from this group's
        // counts.
        const double dispersion = Compare(build, baseline).dispersion;
        const Interval ratio = RateRatioInterval(static_cast<double>(group.builds.value(build.build).count) / dispersion,
            build.hours, static_cast<double>(group.builds.value(baseline.build).count) / dispersion, baseline.hours);
        // The whole interval has to lie above 1: 1.2 to 3 is a rise, 0.9 to 4 isn't.
        if (ratio.low > 1)
            rose = i;
    }
    return rose;
}

// Returns a position in builds, if exactly one build goes by the name. Otherwise it returns -1 and
// writes the reason to *why, which must point to a string; on success *why is left as it was.
int FindBuild(const HangTable &table, const QList<BuildFigures> &builds, const QByteArray &name, QByteArray *why)
{
    QList<int> found;
    for (int i = 0; i < builds.size(); ++i) {
        const BuildRow &row = table.builds.at(builds.at(i).build);
        if (NamesBuild(name, row.buildId, row.version))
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

const char *VerdictName(int status)
{
    // A status other than the two decided ones reads as "cannot tell yet".
    return status == kGateNotWorse ? "not worse" : status == kGateWorse ? "worse" : "cannot tell yet";
}

static QByteArray Described(const HangTable &table, const BuildFigures &build)
{
    return BuildName(table.builds.at(build.build)) + ", " + Count(build.failures, "failure") + " in "
        + Figure(build.hours) + " hours on " + Count(build.printers, "printer") + " ("
        + QByteArray::number(build.crashFree) + " without one): " + Figure(build.rate) + " a 1,000 hours "
        + Bounded(build.rateInterval);
}

// What the gate judges by: the margin of the ratio, and a limit of the rate (NaN for none).
struct Limits {
    double ratio;
    double rate;
};

// What the gate decides of build against baseline, the build's hours and failures scaled by more.
struct Decision {
    // At most one of worse and within is true; with both false the data doesn't decide.
    bool worse = false;
    bool within = false;
    Comparison comparison;
    Interval rate;
};
static Decision Decide(const BuildFigures &build, const BuildFigures &baseline, double more, const Limits &limits)
{
    const double maxRatio = limits.ratio, maxRate = limits.rate;
    Decision decision;
    decision.comparison = Compare(build, baseline, more);
    // The rate's interval uses the build's own dispersion, while the ratio's uses that of both
    // builds together.
    decision.rate = RateInterval(static_cast<double>(build.failures) * more, build.hours * more, build.dispersion);
    const Interval &ratio = decision.comparison.interval;
    const bool limited = !std::isnan(maxRate);
    // One limit exceeded is enough for worse, but within takes both. At a margin of 1.5, a ratio
    // between 1.6 and 2.4 is worse, 0.7 to 1.3 is within, and 1.2 to 1.9 is neither.
    decision.worse = ratio.low > maxRatio || (limited && decision.rate.low > maxRate);
    decision.within = ratio.high < maxRatio && (!limited || decision.rate.high < maxRate);
    return decision;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the build, then what it is judged against, as the option reads
GateVerdict Gate(const HangTable &table, const QList<BuildFigures> &builds, int build, int baseline, double maxRatio,
    double maxRate)
{
    GateVerdict verdict;
    const BuildFigures &now = builds.at(build), &before = builds.at(baseline);
    const QByteArray margin = "the margin of " + Figure(maxRatio) + " times the baseline's rate"
        + (std::isnan(maxRate) ? QByteArray() : " and the limit of " + Figure(maxRate) + " a 1,000 hours");
    if (build == baseline) {
        verdict.status = kGateNotWorse;
        verdict.comparison.ratio = 1;
        verdict.comparison.interval = {1, 1};
        verdict.text = "not worse: " + Described(table, now) + "; it is its own baseline";
        return verdict;
    }
    // The build stands first, so it is the one named if both are without hours. This has to come
    // before deciding: the intervals would be NaN, and the search below would look in vain.
    const std::array<const BuildFigures *, 2> both = {&now, &before};
    const auto idle = std::find_if(both.begin(), both.end(), [](const BuildFigures *each) { return each->hours <= 0; });
    if (idle != both.end()) {
        verdict.status = kGateCannotTell;
        verdict.hoursMore = kNone;
        verdict.text = "cannot tell yet: " + Described(table, now) + "; against the baseline " + Described(table, before)
            + ": " + BuildName(table.builds.at((*idle)->build)) + " has no hours under supervision yet (no restart of it)";
        return verdict;
    }
    const Limits limits = {maxRatio, maxRate};
    const Decision decision = Decide(now, before, 1, limits);
    verdict.comparison = decision.comparison;
    verdict.status = decision.worse ? kGateWorse : decision.within ? kGateNotWorse : kGateCannotTell;
    QByteArray why;
    if (decision.worse)
        why = "above " + margin + " beyond the 95 % interval";
    else if (decision.within)
        why = "below " + margin + " beyond the 95 % interval";
    else {
        // How much more of the build would decide, at the rates seen and its printers' dispersion.
        double low = 1, high = 2;
        const auto decided = [&](double more) {
            const Decision at = Decide(now, before, more, limits);
            return at.worse || at.within;
        };
        // Doubles until the factor decides. From 2, the first value past the bound is 2^30, about
        // 1.07e9; reaching it means that the baseline's own uncertainty keeps the interval too
        // wide.
        while (high < 1e9 && !decided(high))
            high *= 2;
        if (high >= 1e9) {
            verdict.hoursMore = kNone;
            why = "its 95 % interval spans " + margin + "; more hours of it alone would not tell: the baseline needs more too";
        } else {
            // Halves the range between a factor that doesn't decide and one that does; the
            // conditional picks the end that the midpoint replaces. If 5 is needed, doubling stops
            // at 8, then 4.5 becomes low and 6.25 high. It ends within a thousandth, or after 60
            // steps.
            for (int i = 0; i < 60 && high - low > 1e-3 * low; ++i)
                (decided((low + high) / 2) ? high : low) = (low + high) / 2;
            // The factor includes what has been seen, hence the 1 taken off. At a factor of 3, a
            // build with 2,000 hours on 10 printers needs 4,000 hours more, or 20 printers more.
            verdict.hoursMore = now.hours * (high - 1);
            verdict.printersMore = static_cast<long long>(std::ceil(static_cast<double>(now.printers) * (high - 1)));
            why = "its 95 % interval spans " + margin + "; at the rates seen, about " + Figure(verdict.hoursMore)
                + " printer-hours more of it would tell (about " + Count(verdict.printersMore, "printer")
                + " more at their hours so far)";
        }
    }
    verdict.text = QByteArray(VerdictName(verdict.status)) + ": " + Described(table, now) + "; against the baseline "
        + Described(table, before) + "; ratio " + Figure(verdict.comparison.ratio) + " "
        + Bounded(verdict.comparison.interval) + ", dispersion " + Figure(verdict.comparison.dispersion) + ": " + why;
    return verdict;
}
