// Lines that would come in every cycle (a command that cannot run, an instance that dies at each
// start, the same crash again): said at most once in kCommandReportSeconds for one key, by the
// boot clock, the times left out counted in the next. A line a second would outgrow the log's
// bound.
#pragma once

#include <QByteArray>
#include <QList>

struct RepeatedLine {
    QByteArray key;
    long long saidAt; // boot clock, seconds
    int leftOut;      // since then
};

// Whether the line of this key is said now: -1 where it is left out (and counted), else how many
// times it was left out since it was last said. At most keep keys are remembered, the oldest
// forgotten first.
int SayAgainNow(QList<RepeatedLine> *lines, const QByteArray &key, int keep = 64);

// The lines left out since they were last said, once kCommandReportSeconds have passed since: each
// counts as said now.
QList<RepeatedLine> TakeLeftOut(QList<RepeatedLine> *lines);
