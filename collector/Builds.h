// The fleet's failures by build of the service: how long each build ran under supervision (the
// cycles its restarts counted, each about a second, no more on a machine than its events span),
// on how many printers and how many of them never failed, its failures (hangs and deaths: a
// restart each) a 1,000 hours with a 95 % interval that widens as far as its printers disagree,
// each against its baseline; each signature's failures by build, and those new or risen in one;
// and the check a release pipeline gates a rollout on.
#pragma once

#include <QByteArray>
#include <QList>

#include "FailureTable.h"
#include "Rates.h"

struct BuildFigures {
    int build = 0; // in HangTable::builds
    long long printers = 0; // machines that ran it
    long long printersNow = 0; // machines whose latest event names it
    long long crashFree = 0; // of its printers, those without a failure in it
    Interval crashFreeInterval; // of their share
    double hours = 0;
    long long failures = 0;
    // Pearson's statistic of its printers' failures against the build's rate, its terms (printers
    // with hours), and the dispersion it gives.
    double pearson = 0;
    long long terms = 0;
    double dispersion = 1;
    double rate = 0; // a 1,000 hours; NaN where it ran no hours
    Interval rateInterval;
    long long fleetFirst = 0; // when the fleet first ran it: the middle of its printers' first events
    int baseline = -1; // in the list: what the fleet ran most of the builds before it
    double ratio = 0; // its rate over the baseline's; NaN where there is none to tell
    Interval ratioInterval;
};

// The builds: those with a version in Debian's order of versions, then those without by when the
// fleet first ran them, then events that name no build (an older watchdog's), compared with none.
QList<BuildFigures> BuildsFigures(const HangTable &table);

// dpkg's order of two Debian versions ("1.0-1" < "1.0-2" < "1.1~rc1" < "1.1"): < 0, 0 or > 0.
int CompareVersions(const QByteArray &a, const QByteArray &b);

// One build's rate against another's, with the dispersion of both builds' printers together; the
// build's hours, failures and Pearson's statistic taken more times (the rates seen, over more
// hours: what the gate would say then).
struct Comparison {
    double ratio = 0; // NaN where either ran no hours or neither failed
    Interval interval;
    double dispersion = 1;
};
Comparison Compare(const BuildFigures &build, const BuildFigures &baseline, double more = 1);

// The builds a signature occurred in, as places in the list (the first first).
QList<int> BuildsIn(const QList<BuildFigures> &builds, const HangGroup &group);

// A signature's failures a 1,000 hours of the build; NaN where it ran no hours.
double SignatureRate(const BuildFigures &build, const HangGroup::InBuild &in);

// The place in the list of the build a signature is new in: the first of those it occurred in,
// where a named build came before it; -1 for none.
int NewIn(const QList<BuildFigures> &builds, const HangGroup &group);

// The place in the list of the latest build a signature rose in: its rate there above its rate in
// the build's baseline beyond the 95 % interval (the dispersion of both builds allowed for); -1
// for none.
int RoseIn(const QList<BuildFigures> &builds, const HangGroup &group);

// The build in the list that name names (a version, or a build-id's first digits); -1 with why
// where none or several do.
int FindBuild(const HangTable &table, const QList<BuildFigures> &builds, const QByteArray &name, QByteArray *why);

// A release's check: build against baseline (places in the list). Worse where the ratio's 95 %
// interval lies above maxRatio, or the build's rate's above maxRate (a 1,000 hours; NaN for no
// limit); not worse where it lies below both; otherwise it cannot tell yet, and says how many
// printer-hours more of the build would tell at the rates seen.
struct GateVerdict {
    int status = 0; // kGateNotWorse, kGateWorse, kGateCannotTell
    QByteArray text;
    Comparison comparison;
    double hoursMore = 0; // where it cannot tell: NaN where more of the build alone would not
    long long printersMore = 0;
};
constexpr int kGateNotWorse = 0;
constexpr int kGateUnknown = 2; // nothing to judge by: an unknown build, a name that fits several
constexpr int kGateWorse = 3;
constexpr int kGateCannotTell = 4;
GateVerdict Gate(const HangTable &table, const QList<BuildFigures> &builds, int build, int baseline, double maxRatio,
    double maxRate);

// The words of a verdict's status: "not worse", "worse", "cannot tell yet".
const char *VerdictName(int status);
