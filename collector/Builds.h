// The fleet's failures by build of the service: how long each build ran under supervision (the
// cycles its restarts counted, each about a second), its failures (hangs and deaths: a restart
// each) a 1,000 hours with a 95 % interval, each against the build first seen before it; the
// signatures new in a build; and the check a release pipeline gates a rollout on.
#pragma once

#include <QByteArray>
#include <QList>

#include "FailureTable.h"
#include "Rates.h"

struct BuildFigures {
    int build = 0; // in HangTable::builds
    long long printers = 0;
    double hours = 0;
    long long failures = 0;
    double rate = 0; // a 1,000 hours; NaN where it ran no hours
    Interval rateInterval;
    int previous = -1; // in the list, the build first seen before it
    double ratio = 0; // its rate over the previous one's; NaN where there is none to tell
    Interval ratioInterval;
};

// The builds, the first seen first.
QList<BuildFigures> BuildsFigures(const HangTable &table);

// "1.0-1 (1a2b3c4d)": a build by its version and its build-id's first digits.
QByteArray BuildName(const BuildRow &build);

// A figure as the table shows it: three digits or so, "-" for none, "inf" for no bound.
QByteArray Figure(double value);

// "[low, high]", each as Figure shows it.
QByteArray Bounded(const Interval &interval);

// The builds a signature occurred in, as places in the list (the first seen first).
QList<int> BuildsIn(const QList<BuildFigures> &builds, const HangGroup &group);

// The build (in table.builds) a signature is new in: the first seen of those it occurred in, where
// a build was seen before it; -1 for none.
int NewIn(const QList<BuildFigures> &builds, const HangGroup &group);

// The builds a signature occurred in, the first seen first, and the one it is new in.
QByteArray BuildsOf(const HangTable &table, const QList<BuildFigures> &builds, const HangGroup &group);

// The section of the table: a line a build; empty where no event named one.
QByteArray BuildsText(const HangTable &table, const QList<BuildFigures> &builds);

// The build in the list that name names (a version, or a build-id's first digits); -1 with why
// where none or several do.
int FindBuild(const HangTable &table, const QList<BuildFigures> &builds, const QByteArray &name, QByteArray *why);

// A release's check: build against baseline (indexes in the list), worse where the ratio's 95 %
// interval lies above maxRatio, or the build's rate's above maxRate (a 1,000 hours; NaN for no
// limit). status: 0 not worse, 3 worse, 2 nothing to judge by (no hours).
struct GateVerdict {
    int status = 0;
    QByteArray text;
    double ratio = 0;
    Interval ratioInterval;
};
constexpr int kGateWorse = 3;
constexpr int kGateUnknown = 2;
GateVerdict Gate(const HangTable &table, const QList<BuildFigures> &builds, int build, int baseline, double maxRatio,
    double maxRate);
