/*
 * Turns the failure table and the figures worked out for each build into two documents: ReportJson
 * gives one JSON object, ReportHtml one HTML page with its charts drawn as SVG. Both walk the same
 * ReportInput: the builds, the signatures with the most failures first, the deaths and the days.
 * Two kinds of build number run through the code and must not be mixed: a place in input.builds,
 * and an index in table.builds, which BuildFigures::build holds. Both hand the caller's unnamed
 * set to ThreadsText with the frames of the signatures shown, so it may not be null.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "WatchdogConfig.h"

static QString Text(const QByteArray &bytes) { return QString::fromUtf8(bytes); }

// JSON has no NaN and no infinity, so both become null: the upper bound that RateRatioInterval
// gives when k0 is 0 is infinite, for one, and a reader sees null there.
static QJsonValue Number(double value)
{
    return std::isnan(value) || std::isinf(value) ? QJsonValue(QJsonValue::Null) : QJsonValue(value);
}

// A reader that keeps JSON numbers as doubles holds these exactly only up to 2^53.
static QJsonValue Whole(long long value) { return QJsonValue(static_cast<qint64>(value)); }

// The division drops what is below a millisecond, and UTC makes the text the same wherever the
// report is made: 1700000000123456 becomes 2023-11-14T22:13:20.123Z.
static QString Iso(long long usec)
{
    return QDateTime::fromMSecsSinceEpoch(usec / 1000, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Takes a count of whole days since the epoch, the key of table.days: day 19675 is second
// 1699920000, so "2023-11-14".
static QString Day(long long day) { return QDateTime::fromSecsSinceEpoch(day * 86400, Qt::UTC).toString("yyyy-MM-dd"); }

// Splits a machine's key at its first slash, so a further slash stays in the host name:
// "ab12/printer-7" gives machineId "ab12" and hostName "printer-7".
static QJsonObject MachineJson(const QByteArray &key)
{
    const int slash = key.indexOf('/');
    return {{"machineId", Text(key.left(slash))}, {"hostName", Text(key.mid(slash + 1))}};
}

// One array element a line. Empty lines are dropped, so a newline at the end of the text adds no
// empty element.
static QJsonArray Lines(const QByteArray &text)
{
    QJsonArray lines;
    for (const QByteArray &line : text.split('\n'))
        if (!line.isEmpty())
            lines.append(Text(line));
    return lines;
}

// Needs input.gate set, and gateBuild and gateBaseline as valid places in input.builds, since at()
// checks nothing in a release build. Each place leads to a BuildFigures, whose build is the index
// into the table. A status that is neither 0 nor kGateWorse reads "cannot tell"; a maxRate of NaN,
// which stands for no limit, comes out as null.
static QJsonObject GateJson(const ReportInput &input)
{
    const HangTable &table = *input.table;
    return {{"build", Text(table.builds.at(input.builds.at(input.gateBuild).build).buildId)},
        {"baseline", Text(table.builds.at(input.builds.at(input.gateBaseline).build).buildId)},
        {"maxRatio", Number(input.maxRatio)}, {"maxRate", Number(input.maxRate)},
        {"verdict", input.gate->status == 0 ? "not worse" : input.gate->status == kGateWorse ? "worse" : "cannot tell"},
        {"status", input.gate->status}, {"ratio", Number(input.gate->ratio)},
        {"ratioLow", Number(input.gate->ratioInterval.low)}, {"ratioHigh", Number(input.gate->ratioInterval.high)},
        {"text", Text(input.gate->text)}};
}

// The builds go out first, in the order of input.builds, and later references to a build
// ("previous", "builds", "newIn" and the numbers of a day) go by the place in that array, never by
// the table's index. Only the gate names its builds by build-id.
QByteArray ReportJson(const ReportInput &input, QSet<QByteArray> *unnamed)
{
    const HangTable &table = *input.table;
    QJsonObject document {{"schema", 1}, {"headline", Text(input.headline)}, {"hangs", Whole(table.hangs)},
        {"crashes", Whole(table.crashes)}};
    QJsonArray builds;
    QHash<int, int> position; // a build's place in the list, by its index in the table
    // The loop also fills position, which the signatures below need to turn a table index into a
    // place.
    for (int i = 0; i < input.builds.size(); ++i) {
        const BuildFigures &figures = input.builds.at(i);
        const BuildRow &row = table.builds.at(figures.build);
        position.insert(figures.build, i);
        builds.append(QJsonObject {{"name", Text(BuildName(row))}, {"buildId", Text(row.buildId)},
            {"version", Text(row.version)}, {"firstSeen", Iso(row.first)}, {"lastSeen", Iso(row.last)},
            {"printers", Whole(figures.printers)}, {"hours", figures.hours}, {"hangs", Whole(row.hangs)},
            {"crashes", Whole(row.crashes)}, {"deaths", Whole(row.deaths)}, {"failures", Whole(figures.failures)},
            {"rate", Number(figures.rate)}, {"rateLow", Number(figures.rateInterval.low)},
            {"rateHigh", Number(figures.rateInterval.high)},
            {"previous", figures.previous < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(figures.previous)},
            {"ratio", Number(figures.ratio)}, {"ratioLow", Number(figures.ratioInterval.low)},
            {"ratioHigh", Number(figures.ratioInterval.high)}});
    }
    document.insert("builds", builds);
    QJsonArray signatures;
    const QList<const HangGroup *> groups = GroupsByFailures(table);
    // Gathered over all groups, also those past bounds.blocks, as a set, so that a machine with
    // several signatures counts once: groups on {A, B} and {B, C} make 3 machines, not 4.
    QSet<QByteArray> machines;
    for (int i = 0; i < groups.size(); ++i) {
        const HangGroup &group = *groups.at(i);
        for (const QByteArray &key : group.machines)
            machines.insert(key);
        QJsonArray in;
        // BuildsIn already gives places in input.builds, so they go out unchanged.
        for (const int place : BuildsIn(input.builds, group))
            in.append(place);
        // NewIn gives an index in the table, or a negative number for none, hence the way through
        // position: with the table's builds 4 and 2 listed in that order, 2 is written as 1.
        const int newIn = NewIn(input.builds, group);
        QJsonObject signature {{"signature", Text(group.signature)}, {"kind", KindName(group)},
            {"count", Whole(group.count)}, {"machines", group.machines.size()}, {"firstSeen", Iso(group.first)},
            {"lastSeen", Iso(group.last)}, {"builds", in},
            {"newIn", newIn < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(position.value(newIn))},
            {"where", Text(group.example.where)}};
        // Only the first bounds.blocks signatures carry their machines and an example with its
        // frames; the later ones keep the summary fields. The groups are sorted by failures, so
        // these are the ones with the most.
        if (i < table.bounds.blocks) {
            QJsonArray counts;
            // ShownMachines gives positions in group.machines, while group.counts goes by the
            // machine's key, so each position is first turned into the key.
            for (const int m : ShownMachines(group)) {
                QJsonObject machine = MachineJson(group.machines.at(m));
                machine.insert("count", Whole(group.counts.value(group.machines.at(m))));
                counts.append(machine);
            }
            signature.insert("topMachines", counts);
            // The example is a single event, so its machine comes from the event itself and need
            // not be among the top machines.
            QJsonObject example = MachineJson(MachineKey(group.example));
            example.insert("time", Iso(group.example.realtimeUsec));
            example.insert("threads", Lines(ThreadsText(group.example.threads, input.namer, unnamed)));
            signature.insert("example", example);
        }
        signatures.append(signature);
    }
    // Known only once the loop has seen every group. The place in the code does not affect the
    // output: QJsonObject keeps its keys sorted.
    document.insert("machines", machines.size());
    document.insert("signatures", signatures);
    QJsonArray deaths;
    for (const QByteArray &words : DeathWords(table))
        deaths.append(QJsonObject {{"how", Text(words)}, {"count", Whole(table.deaths.value(words))},
            {"machines", table.deathMachines.value(words).size()}});
    document.insert("deaths", deaths);
    QJsonArray days;
    for (auto day = table.days.constBegin(); day != table.days.constEnd(); ++day) {
        // One number for each build, in the order of input.builds. A day's list can be shorter
        // than the table's builds, so an index beyond its end counts as 0: a day with 2 entries
        // gives 0 for build 3.
        QJsonArray failures;
        for (const BuildFigures &figures : input.builds)
            failures.append(Whole(figures.build < day->size() ? day->at(figures.build) : 0));
        days.append(QJsonObject {{"day", Day(day.key())}, {"failures", failures}});
    }
    document.insert("days", days);
    QJsonArray cloned;
    for (auto each = table.cloned.constBegin(); each != table.cloned.constEnd(); ++each) {
        QJsonArray names;
        for (const QByteArray &name : *each)
            names.append(Text(name));
        cloned.append(QJsonObject {{"machineId", Text(each.key())}, {"hostNames", names},
            {"furtherEvents", Whole(table.furtherNames.value(each.key()))}});
    }
    document.insert("cloned", cloned);
    document.insert("bounds",
        QJsonObject {{"signatures", table.bounds.signatures}, {"machines", table.bounds.machines},
            {"pairs", Whole(table.bounds.pairs)}, {"blocks", table.bounds.blocks}, {"hostNames", table.bounds.hostNames},
            {"builds", table.bounds.builds}, {"days", table.bounds.days},
            {"pastSignatures", Whole(table.pastSignatures)}, {"pastDeaths", Whole(table.pastDeaths)},
            {"pastMachines", Whole(table.pastMachines)}, {"pastHostNames", Whole(table.pastHostNames)},
            {"pastBuilds", Whole(table.pastBuilds)}, {"pastDays", Whole(table.pastDays)}});
    // Without a gate, or without the certified machines below, the key is left out altogether
    // rather than written as null.
    if (input.gate != nullptr)
        document.insert("gate", GateJson(input));
    if (input.certified != nullptr) {
        // The count is of all the uncertified machines, while the list stops at the first
        // kJsonMachines; a reader must not take the list's length for the count.
        const QList<QByteArray> uncertified = UncertifiedMachines(table, *input.certified);
        QJsonArray listed;
        for (const QByteArray &key : uncertified.mid(0, kJsonMachines))
            listed.append(MachineJson(key));
        document.insert("uncertified", QJsonObject {{"count", uncertified.size()}, {"machines", listed}});
    }
    // Read only now, after the last call of ThreadsText has had the set. A QSet has no fixed
    // order, so the ids are sorted to give the same document for the same input.
    QList<QByteArray> ids = unnamed->values();
    std::sort(ids.begin(), ids.end());
    QJsonArray unnamedIds;
    for (const QByteArray &id : ids)
        unnamedIds.append(Text(id));
    document.insert("unnamedBuildIds", unnamedIds);
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

// A printer's text, safe in HTML.
static QByteArray Html(const QByteArray &text) { return QString::fromUtf8(Shown(text)).toHtmlEscaped().toUtf8(); }

// Both charts pick by the build's place in input.builds, so a build has the same colour in each.
// The ninth build (i = 8) starts again with the first colour.
static const char *const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"};
static QByteArray Colour(int i) { return kColours[i % static_cast<int>(sizeof kColours / sizeof kColours[0])]; }

// An SVG coordinate with one decimal, never with an exponent and always with a point, whatever the
// locale: 12.34 becomes "12.3".
static QByteArray Px(double value) { return QByteArray::number(value, 'f', 1); }

// The builds' rates: a dot each, its interval a bar through it, on one scale from 0.
static QByteArray RatesChart(const ReportInput &input)
{
    constexpr double kLeft = 260, kWidth = 900, kRow = 30, kTop = 20;
    // The scale ends at the largest finite rate or upper bound. Infinite and NaN values are left
    // out, as one of them would make every position on the scale useless.
    double most = 0;
    for (const BuildFigures &build : input.builds)
        for (const double value : {build.rate, build.rateInterval.high})
            if (std::isfinite(value))
                most = std::max(most, value);
    // Besides telling the reader, this keeps x below from dividing by zero.
    if (most <= 0)
        return "<p>No build ran under supervision long enough for a rate.</p>\n";
    const double height = kTop + kRow * input.builds.size() + 30;
    // Maps 0 to 260 and most to 860: with most = 8, a rate of 4 lies at 260 + 600 * 4 / 8 = 560.
    // The min holds an infinite upper bound at 860, so its bar runs to the end of the scale.
    const auto x = [&](double value) { return kLeft + (kWidth - kLeft - 40) * std::min(value, most) / most; };
    QByteArray svg = "<svg id=\"rates\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Px(kWidth) + "\" height=\""
        + Px(height) + "\" role=\"img\" aria-label=\"failures a 1,000 hours by build\">\n";
    // Five grid lines at equal steps, both ends included: 0, 2, 4, 6 and 8 where most is 8.
    for (int tick = 0; tick <= 4; ++tick) {
        const double value = most * tick / 4;
        svg += "<line x1=\"" + Px(x(value)) + "\" y1=\"" + Px(kTop - 10) + "\" x2=\"" + Px(x(value)) + "\" y2=\""
            + Px(height - 25) + "\" stroke=\"#ddd\"/><text x=\"" + Px(x(value)) + "\" y=\"" + Px(height - 10)
            + "\" text-anchor=\"middle\">" + Figure(value) + "</text>\n";
    }
    for (int i = 0; i < input.builds.size(); ++i) {
        const BuildFigures &build = input.builds.at(i);
        // The middle of the row: 35 for the first build, 65 for the second.
        const double y = kTop + kRow * i + kRow / 2;
        svg += "<text x=\"" + Px(kLeft - 10) + "\" y=\"" + Px(y + 5) + "\" text-anchor=\"end\">"
            + Html(BuildName(input.table->builds.at(build.build))) + "</text>\n";
        // Only after the name is drawn: a build without a rate keeps its row, with no bar or dot,
        // and the rows below stay in place.
        if (!std::isfinite(build.rate))
            continue;
        svg += "<line class=\"interval\" x1=\"" + Px(x(build.rateInterval.low)) + "\" y1=\"" + Px(y) + "\" x2=\""
            + Px(x(build.rateInterval.high)) + "\" y2=\"" + Px(y) + "\" stroke=\"" + Colour(i)
            + "\" stroke-width=\"8\" stroke-opacity=\"0.5\"/><circle class=\"rate\" cx=\"" + Px(x(build.rate)) + "\" cy=\""
            + Px(y) + "\" r=\"7\" fill=\"" + Colour(i) + "\"><title>" + Figure(build.rate) + " "
            + Bounded(build.rateInterval) + "</title></circle>\n";
    }
    return svg + "</svg>\n";
}

// The failures a day, a bar a day stacked by build, for the last kPageDays days up to the last one.
static QByteArray DailyChart(const ReportInput &input)
{
    const HangTable &table = *input.table;
    if (table.days.isEmpty())
        return "<p>No failures.</p>\n";
    // The days are sorted by key, so the window ends at the last day that has an entry, not at
    // today. With entries from day 100 to 150 and a kPageDays of 30, first is max(100, 121) = 121
    // and count is 30.
    const long long last = table.days.lastKey();
    const long long first = std::max(table.days.firstKey(), last - kPageDays + 1);
    const int count = static_cast<int>(last - first + 1);
    // Starts at 1 so that y has something to divide by even if every day adds up to 0. The sum
    // takes in every build of a day, as the bars are stacked, and saturates instead of
    // overflowing.
    long long most = 1;
    for (auto day = table.days.lowerBound(first); day != table.days.constEnd(); ++day) {
        most = std::max(most, std::accumulate(day->begin(), day->end(), 0LL, SaturatingAdd));
    }
    constexpr double kLeft = 60, kWidth = 900, kHeight = 240, kBottom = 40;
    // The width is shared among calendar days, not entries, so a day without failures leaves a
    // gap: 30 days get 820 / 30 = 27.3 each.
    const double bar = (kWidth - kLeft - 20) / count;
    QByteArray svg = "<svg id=\"daily\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Px(kWidth) + "\" height=\""
        + Px(kHeight + 20 * input.builds.size()) + "\" role=\"img\" aria-label=\"failures a day by build\">\n";
    // SVG's y grows downwards: 0 failures lie at 200 and most at 10. With most = 10, 5 failures
    // lie at 200 - 190 * 5 / 10 = 105.
    const auto y = [&](double n) { return kHeight - kBottom - (kHeight - kBottom - 10) * n / static_cast<double>(most); };
    svg += "<text x=\"" + Px(kLeft - 6) + "\" y=\"" + Px(y(static_cast<double>(most)) + 5) + "\" text-anchor=\"end\">"
        + QByteArray::number(most) + "</text><text x=\"" + Px(kLeft - 6) + "\" y=\"" + Px(y(0) + 5)
        + "\" text-anchor=\"end\">0</text>\n";
    for (auto day = table.days.lowerBound(first); day != table.days.constEnd(); ++day) {
        const double left = kLeft + bar * static_cast<double>(day.key() - first);
        // The failures already drawn for this day; the next build's bar stands on them.
        double stacked = 0;
        for (int i = 0; i < input.builds.size(); ++i) {
            const int build = input.builds.at(i).build;
            const long long n = build < day->size() ? day->at(build) : 0;
            if (n == 0)
                continue;
            // With most = 10, a first build with 3 failures fills 200 up to 143 and a second with
            // 2 goes on from 143 to 105. The bars leave one unit between days, but are at least
            // one unit wide however many days there are.
            const double top = y(stacked + static_cast<double>(n));
            svg += "<rect class=\"day\" x=\"" + Px(left) + "\" y=\"" + Px(top) + "\" width=\"" + Px(std::max(1.0, bar - 1))
                + "\" height=\"" + Px(y(stacked) - top) + "\" fill=\"" + Colour(i) + "\"><title>" + Day(day.key()).toUtf8()
                + ": " + QByteArray::number(n) + "</title></rect>\n";
            stacked += static_cast<double>(n);
        }
    }
    // The 0.5 puts each date under the middle of its bar.
    for (const long long day : {first, last})
        svg += "<text x=\"" + Px(kLeft + bar * (static_cast<double>(day - first) + 0.5)) + "\" y=\"" + Px(kHeight - kBottom + 18)
            + "\" text-anchor=\"middle\">" + Day(day).toUtf8() + "</text>\n";
    // The legend, a line of 20 units for each build below the plot; the height given to the svg
    // element above grows by the same 20, so the two change together.
    for (int i = 0; i < input.builds.size(); ++i)
        svg += "<rect x=\"" + Px(kLeft) + "\" y=\"" + Px(kHeight + 20 * i - 12) + "\" width=\"12\" height=\"12\" fill=\""
            + Colour(i) + "\"/><text x=\"" + Px(kLeft + 18) + "\" y=\"" + Px(kHeight + 20 * i - 2) + "\">"
            + Html(BuildName(table.builds.at(input.builds.at(i).build))) + "</text>\n";
    return svg + "</svg>\n";
}

// The text goes in as markup, which the signature's link and the "new in" mark need, so a
// printer's text must have gone through Html before. The class is appended only in the branch
// where cls is not null.
static QByteArray Cell(const QByteArray &text, const char *cls = nullptr)
{
    return (cls == nullptr ? QByteArray("<td>") : QByteArray("<td class=\"") + cls + "\">") + text + "</td>";
}

// Returns markup, already escaped, which ReportHtml puts in as it is. The gate's verdict comes
// first where there is one; otherwise the last entry of input.builds is taken as the latest build
// and set against the one at its previous.
static QByteArray Headline(const ReportInput &input)
{
    if (input.gate != nullptr)
        return Html(input.gate->text);
    if (input.builds.isEmpty())
        return "No build of the service in the journals read.";
    const BuildFigures &latest = input.builds.last();
    QByteArray text = "Latest build " + Html(BuildName(input.table->builds.at(latest.build))) + ": " + Figure(latest.rate)
        + " failures a 1,000 hours " + Bounded(latest.rateInterval);
    // With no build before it, or no ratio to tell, the sentence ends after the rate.
    if (latest.previous < 0 || std::isnan(latest.ratio))
        return text + ".";
    const QByteArray before = Html(BuildName(input.table->builds.at(input.builds.at(latest.previous).build)));
    text += ", " + Figure(latest.ratio) + " times the rate of " + before + " " + Bounded(latest.ratioInterval);
    // A difference is claimed only where the whole interval lies on one side of 1: 1.2 to 3.4 is
    // worse, 0.3 to 0.9 better, and 0.8 to 1.6 no difference.
    return text
        + (latest.ratioInterval.low > 1        ? ": worse beyond the 95 % interval."
                : latest.ratioInterval.high < 1 ? ": better beyond the 95 % interval."
                                                : ": no difference beyond the 95 % interval.");
}

// Puts the page together from top to bottom in one byte array. What comes from the printers goes
// through Html or toHtmlEscaped on its way in, and a new column or section has to keep to that.
QByteArray ReportHtml(const ReportInput &input, QSet<QByteArray> *unnamed)
{
    const HangTable &table = *input.table;
    QByteArray page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + QByteArray(kServiceName)
        + ": failures by build</title>\n<style>\n"
          "body { font-family: sans-serif; margin: 2em; color: #222; }\n"
          "table { border-collapse: collapse; margin: 1em 0; }\n"
          "td, th { border-bottom: 1px solid #ddd; padding: 0.2em 0.6em; text-align: right; }\n"
          "td.text, th.text { text-align: left; }\n"
          "td.name, td.rate-interval, td.ratio-interval { white-space: nowrap; }\n"
          "td.build-id { font-family: monospace; font-size: 0.8em; }\n"
          ".new { color: #d62728; font-weight: bold; }\n"
          "pre { background: #f6f6f6; padding: 0.6em; overflow-x: auto; }\n"
          "svg text { font-size: 13px; fill: #222; }\n"
          "</style>\n</head>\n<body>\n<h1>"
        + QByteArray(kServiceName) + ": failures by build</h1>\n<p id=\"headline\"><strong>" + Headline(input)
        + "</strong></p>\n<p id=\"totals\">" + Html(input.headline)
        + "</p>\n<p>Failures are the service's hangs and deaths, a restart each; hours are the cycles between "
          "restarts, each about a second; rates are failures a 1,000 hours with Garwood's exact 95 % Poisson "
          "interval; each ratio is a build's rate to the rate of the build first seen before it, with the exact "
          "conditional 95 % interval.</p>\n<h2>Failures a 1,000 hours by build</h2>\n"
        + RatesChart(input) + "<table id=\"builds\">\n<tr><th class=\"text\">build</th><th>printers</th><th>hours</th>"
                              "<th>hangs</th><th>crashes</th><th>deaths</th><th>failures a 1,000 h</th><th>95 %</th>"
                              "<th>ratio to the one before</th><th>95 %</th><th class=\"text\">build-id</th></tr>\n";
    // The cells follow the order of the header row just above. A build without a rate or a ratio
    // gets an empty interval cell.
    for (const BuildFigures &build : input.builds) {
        const BuildRow &row = table.builds.at(build.build);
        page += "<tr>" + Cell(Html(BuildName(row)), "text name") + Cell(QByteArray::number(build.printers), "printers")
            + Cell(Figure(build.hours), "hours") + Cell(QByteArray::number(row.hangs), "hangs")
            + Cell(QByteArray::number(row.crashes), "crashes") + Cell(QByteArray::number(row.deaths), "deaths")
            + Cell(Figure(build.rate), "rate") + Cell(std::isnan(build.rate) ? "" : Bounded(build.rateInterval), "rate-interval")
            + Cell(Figure(build.ratio), "ratio")
            + Cell(std::isnan(build.ratio) ? "" : Bounded(build.ratioInterval), "ratio-interval")
            + Cell(Html(row.buildId), "text build-id") + "</tr>\n";
    }
    page += "</table>\n<h2>Failures a day by build</h2>\n" + DailyChart(input);
    const QList<const HangGroup *> groups = GroupsByFailures(table);
    // Both the table of signatures and the frames below walk this one list, as the row's link
    // "#s3" leads to the section with id "s3" by position alone. mid copes with fewer groups than
    // bounds.blocks.
    const QList<const HangGroup *> shown = groups.mid(0, table.bounds.blocks);
    page += "<h2>Top signatures</h2>\n<p>" + QByteArray::number(shown.size()) + " of " + QByteArray::number(groups.size())
        + ", the most failures first.</p>\n<table id=\"signatures\">\n<tr><th class=\"text\">signature</th>"
          "<th class=\"text\">kind</th><th>count</th><th>machines</th><th class=\"text\">builds</th>"
          "<th class=\"text\">where</th></tr>\n";
    for (int i = 0; i < shown.size(); ++i) {
        const HangGroup &group = *shown.at(i);
        const int newIn = NewIn(input.builds, group);
        QByteArray builds;
        for (const int place : BuildsIn(input.builds, group))
            builds += (builds.isEmpty() ? "" : ", ") + Html(BuildName(table.builds.at(input.builds.at(place).build)));
        // NewIn's result is an index in the table and is used there directly, unlike the places in
        // the loop above, which go through input.builds.
        if (newIn >= 0)
            builds += " <span class=\"new\">new in " + Html(BuildName(table.builds.at(newIn))) + "</span>";
        page += "<tr>" + Cell("<a href=\"#s" + QByteArray::number(i) + "\">" + Html(group.signature) + "</a>", "text")
            + Cell(KindName(group), "text") + Cell(QByteArray::number(group.count)) + Cell(QByteArray::number(group.machines.size()))
            + Cell(builds, "text") + Cell(Html(group.example.where), "text") + "</tr>\n";
    }
    page += "</table>\n";
    const QList<QByteArray> words = DeathWords(table);
    // The whole section, heading included, is left out when nothing died.
    if (!words.isEmpty()) {
        page += "<h2>Deaths by how they ended</h2>\n<table id=\"deaths\">\n<tr><th>count</th><th>machines</th>"
                "<th class=\"text\">how</th></tr>\n";
        for (const QByteArray &each : words)
            page += "<tr>" + Cell(QByteArray::number(table.deaths.value(each)))
                + Cell(QByteArray::number(table.deathMachines.value(each).size())) + Cell(Html(each), "text") + "</tr>\n";
        page += "</table>\n";
    }
    page += "<h2>Frames</h2>\n";
    for (int i = 0; i < shown.size(); ++i) {
        const HangGroup &group = *shown.at(i);
        page += "<section id=\"s" + QByteArray::number(i) + "\">\n<h3>" + Html(group.signature) + ": "
            + Count(group.count, KindName(group)) + " on " + Count(group.machines.size(), "machine") + "</h3>\n<p>where: "
            + Html(group.example.where) + "<br>threads on " + Html(Machine(MachineKey(group.example))) + " at "
            + LocalTime(group.example.realtimeUsec) + ":</p>\n<pre>"
            + QString::fromUtf8(ThreadsText(group.example.threads, input.namer, unnamed)).toHtmlEscaped().toUtf8()
            + "</pre>\n</section>\n";
    }
    return page + "</body>\n</html>\n";
}
