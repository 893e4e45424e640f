// The table as text, for a terminal: the signatures, their machines and examples, the bounds
// reached, the machine IDs under several host names, the deaths, the builds.
#pragma once

#include <QByteArray>
#include <QSet>

#include "Builds.h"
#include "FailureTable.h"

// A printer's text as a terminal shows it: control characters as "?".
QByteArray Shown(QByteArray text);
// "yyyy-MM-dd hh:mm:ss", local time.
QByteArray LocalTime(long long usec);
// "3 hangs", "1 crash".
QByteArray Count(long long n, const char *what);
const char *KindName(const HangGroup &group);
// A machine as the table names it: "host (first 8 digits of the machine ID)".
QByteArray Machine(const QByteArray &key);

// The table: a line a signature, most failures first, then each one's machines, where, and its
// latest example's threads, a frame a line (for the first bounds.blocks); a line for each bound
// reached; a line for each machine ID seen under several host
// names; then the deaths by how they ended. Printers' text is shown with control characters as "?".
// unnamed gets the build-ids of frames without a function name that namer could not name either.
QByteArray HangTableText(const HangTable &table, const FrameNamer &namer, QSet<QByteArray> *unnamed);
// "bound reached: 3 events" and the rest of the line, for a count past a bound; empty for none.
QByteArray BoundLine(long long past, const char *what, const QByteArray &rest);
// "bound reached:" lines of signatures, machines and host names: what a bound left out.
QByteArray BoundsText(const HangTable &table);
// An example's threads as the table shows them: a line a thread, then a line a frame, indented.
QByteArray ThreadsText(const QByteArray &threads, const FrameNamer &namer, QSet<QByteArray> *unnamed);

// A line for each machine whose host name no upload was let through with a certificate of, among
// the names of certified (the front's log), the first ones of them, and how many more.
QByteArray UncertifiedText(const HangTable &table, const QSet<QByteArray> &certified);

// "1.0-1 (1a2b3c4d)": a build by its version and its build-id's first digits.
QByteArray BuildName(const BuildRow &build);

// A figure as the table shows it: three digits or so, "-" for none, "inf" for no bound.
QByteArray Figure(double value);

// "[low, high]", each as Figure shows it.
QByteArray Bounded(const Interval &interval);

// A signature's failures, machines and rate in each build it occurred in, the one it is new in
// and the one it rose in.
QByteArray BuildsOf(const HangTable &table, const QList<BuildFigures> &builds, const HangGroup &group);

// The section of the table: a line a build; empty where no event named one.
QByteArray BuildsText(const HangTable &table, const QList<BuildFigures> &builds);

// "bound reached:" lines of the builds, the days and the restarts' cycles.
QByteArray BuildBoundsText(const HangTable &table);
