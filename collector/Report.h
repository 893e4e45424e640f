// The table for machines (one JSON document) and for people (one HTML page that needs nothing but
// itself: its charts are inline SVG, drawn here; no script, font or other file).
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>

#include "Builds.h"
#include "FailureTable.h"

struct ReportInput {
    const HangTable *table = nullptr;
    QList<BuildFigures> builds;
    FrameNamer namer;
    QByteArray headline; // the text table's first line
    // The gate's verdict, with the two builds (places in builds): the one asked for, or else the
    // newest build against its baseline (gateAsked false).
    const GateVerdict *gate = nullptr;
    bool gateAsked = false;
    int gateBuild = -1;
    int gateBaseline = -1;
    double maxRatio = 1;
    double maxRate = 0; // NaN: none
    const QSet<QByteArray> *certified = nullptr; // the front's log, where given
    // The window asked for (microseconds since the epoch, -1 for none), and when this was made.
    long long since = -1;
    long long until = -1;
    long long made = 0;
};

// The build at place in input.builds, as the table keeps it.
inline const BuildRow &RowAt(const ReportInput &input, int place)
{
    return input.table->builds.at(input.builds.at(place).build);
}

// "yyyy-MM-dd" of a day since the epoch (UTC).
inline QString IsoDay(long long day) { return QDateTime::fromSecsSinceEpoch(day * 86400, Qt::UTC).toString("yyyy-MM-dd"); }

// Every figure of the text table; unnamed as there (Document.cpp).
QByteArray ReportJson(const ReportInput &input, QSet<QByteArray> *unnamed);

// The page (Page.cpp): the verdict, the window, every bound reached, the builds' rates and crash-free
// printers with their intervals, each build's rate, hours and printers a day, the builds' table,
// the top signatures (bounds.blocks) by build each linking to its frames, the deaths.
QByteArray ReportHtml(const ReportInput &input, QSet<QByteArray> *unnamed);
