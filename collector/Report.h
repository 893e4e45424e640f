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
    const GateVerdict *gate = nullptr; // where one was asked for, with the two builds (in builds)
    int gateBuild = -1;
    int gateBaseline = -1;
    double maxRatio = 1;
    double maxRate = 0; // NaN: none
    const QSet<QByteArray> *certified = nullptr; // the front's log, where given
};

// Every figure of the text table; unnamed as there.
QByteArray ReportJson(const ReportInput &input, QSet<QByteArray> *unnamed);

// The page: the headline, the builds' rates with their intervals and the failures a day by build
// as charts, the builds' table, the top signatures (bounds.blocks) each linking to its frames, the
// deaths.
QByteArray ReportHtml(const ReportInput &input, QSet<QByteArray> *unnamed);
