// The table for machines (one JSON document) and for people (one HTML page that needs nothing but
// itself: its charts are inline SVG, drawn here; no script, font or other file).
#pragma once

#include <QByteArray>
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

// Every figure of the text table; unnamed as there.
QByteArray ReportJson(const ReportInput &input, QSet<QByteArray> *unnamed);

// The page: the verdict, the window, every bound reached, the builds' rates and crash-free
// printers with their intervals, each build's rate, hours and printers a day, the builds' table,
// the top signatures (bounds.blocks) by build each linking to its frames, the deaths.
QByteArray ReportHtml(const ReportInput &input, QSet<QByteArray> *unnamed);
