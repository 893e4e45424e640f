/*
 * Renders a ReportInput as one HTML page with its style sheet and SVG charts inline. ReportHtml
 * appends the sections in reading order; the helpers above it return Markup pieces, which it joins
 * and gives out as bytes at the end. Two indexes run through the code: a place is an index in
 * input.builds, as gateBuild and gateBaseline are, while BuildFigures::build is the index in
 * table.builds and in each day's list. Mixing them shows one build's figures under another's name.
 * Figures that do not exist travel as NaN, and the charts leave them undrawn.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "TableText.h"
#include "WatchdogConfig.h"

// The page's markup: made only of literals this file writes and of text escaped on its way in, so
// that nothing a printer sent can become markup, wherever it is put.
class Markup {
public:
    // A literal is markup as it stands.
    // NOLINTNEXTLINE(google-explicit-constructor)
    template <int N> Markup(const char (&literal)[N]) : m_html(literal, N - 1) {} // cppcheck-suppress noExplicitConstructor
    // Any text: control characters as "?", every character markup gives a meaning escaped.
    static Markup Of(const QByteArray &text)
    {
        // toHtmlEscaped leaves the single quote alone, so it is replaced here. That has to come
        // last: done earlier, the ampersand of the inserted entity would be escaped in turn and
        // the page would show the entity's letters.
        return Markup(QString::fromUtf8(Shown(text)).toHtmlEscaped().toUtf8().replace('\'', "&#39;"));
    }
    Markup &operator+=(const Markup &more)
    {
        m_html += more.m_html;
        return *this;
    }
    // Found as soon as one operand is Markup; a literal on the other side is converted by the
    // constructor above. Two plain arrays cannot be added, which is why Legend wraps the colour
    // constants in Markup first.
    friend Markup operator+(Markup a, const Markup &b) { return a += b; }
    const QByteArray &Html() const { return m_html; }

private:
    // Takes its bytes as finished markup, hence private: outside the class a QByteArray has to go
    // through Of, and where that is forgotten the code does not compile.
    explicit Markup(QByteArray html) : m_html(std::move(html)) {}
    QByteArray m_html;
};

static Markup Of(const QByteArray &text) { return Markup::Of(text); }

// For whole numbers only. A double passed here would convert silently and lose its fraction, so
// fractions go through Figure, Px or TickText first.
static Markup Of(long long n) { return Markup::Of(QByteArray::number(n)); }

// An SVG coordinate or size with one decimal, never in exponent form. NaN or infinity would be
// written out as a word, so the charts test a value before they place it.
static Markup Px(double value) { return Markup::Of(QByteArray::number(value, 'f', 1)); }

// Text of several lines, each escaped, each between before and after.
static Markup OfLines(const QByteArray &text, const Markup &before = "", const Markup &after = "\n")
{
    // Empty lines are dropped, also the one after a final line break: "a", an empty line and "b"
    // give two list items, not three.
    const QList<QByteArray> lines = text.split('\n');
    return std::accumulate(lines.begin(), lines.end(), Markup(""), [&](const Markup &all, const QByteArray &line) {
        return line.isEmpty() ? all : all + before + Of(line) + after;
    });
}

// A printer's name cut to chars characters, for a chart's label: the cell or label keeps its size.
static QByteArray Cut(const QByteArray &text, int chars)
{
    // Counted in QString's UTF-16 units, not in bytes. The ellipsis takes one of the places: at
    // 32, a name of 40 keeps 31 characters and the ellipsis. The result is still plain text, to be
    // escaped after the cut, since a cut through escaped text could split an entity.
    const QString whole = QString::fromUtf8(text);
    return whole.size() <= chars ? text : (whole.left(chars - 1) + QChar(0x2026)).toUtf8();
}

// Roles, not places in a list, give the colours: the build judged, its baseline, the others.
static const char kCandidate[] = "#d95f02";

static const char kBaseline[] = "#1b6ca8";

static const char kOther[] = "#9a9a9a";

// The place is an index in input.builds. A negative gateBuild or gateBaseline means there is none,
// and then matches no place.
static Markup RoleColour(const ReportInput &input, int place)
{
    if (place == input.gateBuild)
        return kCandidate;
    if (place == input.gateBaseline)
        return kBaseline;
    return kOther;
}

// Ticks at round numbers (1, 2 or 5 times a power of ten) from 0 to at least most.
static QList<double> Ticks(double most)
{
    // Written as a negation so that NaN is caught too. The last tick is above 0 in any case, so
    // the charts can divide by it.
    if (!(most > 0) || !std::isfinite(most))
        return {0, 1};
    // A quarter of the range, rounded up to the next round step. For 37, rough is 9.25 and power
    // 1, so the step is 10 and the ticks run 0, 10, 20, 30, 40; for 0.7, rough is 0.175 and power
    // 0.1, so the step is 0.2 and they end at 0.8.
    const double rough = most / 4, power = std::pow(10, std::floor(std::log10(rough)));
    const double step = power * (rough <= power ? 1 : rough <= 2 * power ? 2 : rough <= 5 * power ? 5 : 10);
    QList<double> ticks;
    // The step is at least a quarter of most, so about five ticks reach it; the 12 only bounds the
    // loop. The empty test has to stand before last(), which needs an element. Multiplying by i
    // keeps rounding errors from adding up.
    for (int i = 0; i < 12 && (ticks.isEmpty() || ticks.last() < most); ++i)
        ticks.append(step * i);
    return ticks;
}

// Six significant digits hide the binary remainder: three steps of 0.2 are 0.6000000000000001 and
// print as 0.6.
static Markup TickText(double value) { return Of(QByteArray::number(value, 'g', 6)); }

// A row a build, its value a dot, its interval a bar, on one scale from 0 (to 1 for shares).
struct Dots {
    // Becomes the svg element's id, so it has to differ from every other id on the page.
    const char *id;
    const char *label;
    // The values stay between 0 and 1; only the tick labels and the dots' titles are multiplied by
    // 100 and given a percent sign.
    bool share;
};

// Goes over the builds twice: once for the largest finite value or upper bound, which sets the
// scale, then to draw a row each. The function gives a build's value and its interval and is
// called in both passes.
static Markup DotsChart(const ReportInput &input, const Dots &dots, const std::function<std::pair<double, Interval>(const BuildFigures &)> &of)
{
    constexpr double kLeft = 260, kWidth = 900, kRow = 26, kTop = 20;
    double most = dots.share ? 1 : 0;
    for (const BuildFigures &build : input.builds) {
        const auto value = of(build);
        // An upper bound can be infinite. It is kept out of the scale, which would otherwise have
        // no end, and its bar is drawn to the axis's end below.
        for (const double each : {value.first, value.second.high})
            if (std::isfinite(each))
                most = std::max(most, each);
    }
    if (most <= 0)
        return "<p>No build ran under supervision long enough for a figure.</p>\n";
    const QList<double> ticks = dots.share ? QList<double> {0, 0.25, 0.5, 0.75, 1} : Ticks(most);
    // The scale ends at the last tick, not at the largest value, so that the grid spans every dot:
    // with 37 as the largest, the axis ends at 40.
    most = ticks.last();
    const double height = kTop + kRow * input.builds.size() + 30;
    // Maps 0 to 260 and most to 860; with most at 40, a value of 10 lands at 410. The 40 pixels
    // left on the right hold the half of the last tick's label that reaches past its line.
    const auto x = [&](double value) { return kLeft + (kWidth - kLeft - 40) * std::min(value, most) / most; };
    Markup svg = "<svg id=\"" + Of(dots.id) + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Px(kWidth)
        + "\" height=\"" + Px(height) + "\" role=\"img\" aria-label=\"" + Of(dots.label) + "\">\n";
    for (const double tick : ticks)
        // cppcheck-suppress useStlAlgorithm ; markup written piece by piece, in the order it is read
        svg += "<line x1=\"" + Px(x(tick)) + "\" y1=\"" + Px(kTop - 10) + "\" x2=\"" + Px(x(tick)) + "\" y2=\""
            + Px(height - 25) + "\" stroke=\"#ddd\"/><text class=\"tick\" x=\"" + Px(x(tick)) + "\" y=\"" + Px(height - 10)
            + "\" text-anchor=\"middle\">" + (dots.share ? Of(QByteArray::number(tick * 100)) + " %" : TickText(tick))
            + "</text>\n";
    for (int i = 0; i < input.builds.size(); ++i) {
        const auto value = of(input.builds.at(i));
        // The middle of the row: 33 for the first, 59 for the second. The name's baseline goes 5
        // lower, so that its letters look centred on the bar.
        const double y = kTop + kRow * i + kRow / 2;
        svg += "<text x=\"" + Px(kLeft - 10) + "\" y=\"" + Px(y + 5) + "\" text-anchor=\"end\">"
            + Of(Cut(BuildName(RowAt(input, i)), 32)) + "</text>\n";
        // The name is already written, so a build without a figure keeps an empty row of its own,
        // and the rows still fill the height computed from all builds.
        if (!std::isfinite(value.first))
            continue;
        const Interval &interval = value.second;
        // SVG paints in document order, so the bar comes first and the dot lies on it.
        svg += "<line class=\"interval\" x1=\"" + Px(x(interval.low)) + "\" y1=\"" + Px(y) + "\" x2=\""
            + Px(x(std::isfinite(interval.high) ? interval.high : most)) + "\" y2=\"" + Px(y) + "\" stroke=\""
            + RoleColour(input, i) + "\" stroke-width=\"8\" stroke-opacity=\"0.5\"/><circle class=\"value\" cx=\""
            + Px(x(value.first)) + "\" cy=\"" + Px(y) + "\" r=\"7\" fill=\"" + RoleColour(input, i) + "\"><title>"
            + Of(dots.share ? Figure(100 * value.first) + " % [" + Figure(100 * interval.low) + ", "
                        + Figure(100 * interval.high) + "]"
                            : Figure(value.first) + " " + Bounded(interval))
            + "</title></circle>\n";
    }
    return svg + "</svg>\n";
}

// The days the page shows: the last kPageDays up to the window's end (the last event, where the
// window has none).
static std::pair<long long, long long> PageDays(const ReportInput &input)
{
    const HangTable &table = *input.table;
    const long long end = DayOf(input.until >= 0 ? input.until : table.last);
    // firstKey needs a map with an entry, hence the empty test. With neither a start nor any day,
    // the range is the end day alone.
    const long long start = input.since >= 0 ? DayOf(input.since) : table.days.isEmpty() ? end : table.days.firstKey();
    // Both days belong to the range, hence the + 1: were kPageDays 30 and the end day 100, the
    // first would be 71. A start after the end is returned as it is, and DailyChart answers it
    // with "No events."
    return {std::max(start, end - kPageDays + 1), end};
}

// A line a build of one figure a day, for the days the page shows.
struct Daily {
    const char *id;
    const char *label;
    bool (*faint)(const DayFigures &) = nullptr; // a day drawn hollow, its figure a rough one
};

// Draws a line for each chosen build over the days of PageDays. The function gives a build's
// figure for one day, or NaN where it has none.
static Markup DailyChart(const ReportInput &input, const Daily &daily, const std::function<double(const DayFigures &)> &of)
{
    const HangTable &table = *input.table;
    const std::pair<long long, long long> days = PageDays(input);
    const long long first = days.first, last = days.second;
    if (table.days.isEmpty() || last < first)
        return "<p>No events.</p>\n";
    const int count = static_cast<int>(last - first + 1);
    double most = 0;
    // Starts at the first day present in the map, so days without an entry cost nothing. The scale
    // takes in every build of those days, also those left out of the drawing further down, so the
    // axis can reach higher than any line shown.
    for (auto day = table.days.lowerBound(first); day != table.days.constEnd() && day.key() <= last; ++day)
        for (const DayFigures &each : *day)
            if (std::isfinite(of(each)))
                most = std::max(most, of(each));
    const QList<double> ticks = Ticks(most);
    most = ticks.last();
    constexpr double kLeft = 70, kWidth = 900, kHeight = 220, kBottom = 40;
    // There is one gap fewer than there are days: 31 days share 810 pixels in steps of 27. A
    // single day would divide by 0, hence the max; it then stands at the left edge.
    const double step = (kWidth - kLeft - 20) / std::max(1, count - 1);
    const auto x = [&](long long day) { return kLeft + step * static_cast<double>(day - first); };
    // SVG's y grows downwards: 0 lies at 180, most at 10 and half of most at 95.
    const auto y = [&](double n) { return kHeight - kBottom - (kHeight - kBottom - 10) * n / most; };
    Markup svg = "<svg id=\"" + Of(daily.id) + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Px(kWidth)
        + "\" height=\"" + Px(kHeight) + "\" role=\"img\" aria-label=\"" + Of(daily.label) + "\">\n";
    for (const double tick : ticks)
        // cppcheck-suppress useStlAlgorithm ; markup written piece by piece, in the order it is read
        svg += "<line x1=\"" + Px(kLeft) + "\" y1=\"" + Px(y(tick)) + "\" x2=\"" + Px(kWidth - 20) + "\" y2=\""
            + Px(y(tick)) + "\" stroke=\"#ddd\"/><text class=\"tick\" x=\"" + Px(kLeft - 6) + "\" y=\"" + Px(y(tick) + 5)
            + "\" text-anchor=\"end\">" + TickText(tick) + "</text>\n";
    svg += "<text x=\"" + Px(x(first)) + "\" y=\"" + Px(kHeight - kBottom + 18) + "\" text-anchor=\"start\">"
        + Of(IsoDay(first).toUtf8()) + "</text>\n";
    // With one day, both labels would name the same date.
    if (last != first)
        svg += "<text x=\"" + Px(x(last)) + "\" y=\"" + Px(kHeight - kBottom + 18) + "\" text-anchor=\"end\">"
            + Of(IsoDay(last).toUtf8()) + "</text>\n";
    // The others first, so that the judged build and its baseline are drawn over them; of the
    // others those that ran most, at most kPageBuilds.
    QList<int> order;
    for (int i = 0; i < input.builds.size(); ++i)
        if (i != input.gateBuild && i != input.gateBaseline)
            order.append(i);
    // Stable, so that builds with equal hours keep their order in input.builds.
    std::stable_sort(order.begin(), order.end(),
        [&input](int a, int b) { return input.builds.at(a).hours > input.builds.at(b).hours; });
    // Cut before the baseline and the judged build are added, so these two do not count towards
    // the limit and are drawn however little they ran.
    order = order.mid(0, kPageBuilds);
    for (const int i : {input.gateBaseline, input.gateBuild})
        if (i >= 0)
            order.append(i);
    for (const int i : order) {
        const int build = input.builds.at(i).build;
        Markup points = "", dots = "";
        for (auto day = table.days.lowerBound(first); day != table.days.constEnd() && day.key() <= last; ++day) {
            // A day's list can be shorter than the table's list of builds. A build past its end
            // has no figure that day, and the size has to be tested before at().
            const double value = build < day->size() ? of(day->at(build)) : std::nan("");
            // A day without a figure adds neither point nor dot. The line runs straight from the
            // day before the gap to the one after it, so the dots alone show which days have a
            // figure.
            if (!std::isfinite(value))
                continue;
            points += Px(x(day.key())) + "," + Px(y(value)) + " ";
            const bool faint = daily.faint != nullptr && daily.faint(day->at(build));
            // Both arms leave their last attribute open; the quote that closes it begins the next
            // literal.
            dots += "<circle class=\"day\" cx=\"" + Px(x(day.key())) + "\" cy=\"" + Px(y(value)) + "\" r=\"2.5\" "
                + (faint ? "fill=\"none\" stroke=\"" + RoleColour(input, i) : "fill=\"" + RoleColour(input, i))
                + "\"><title>" + Of(Cut(BuildName(RowAt(input, i)), 32)) + " "
                + Of(IsoDay(day.key()).toUtf8()) + ": " + Of(Figure(value)) + "</title></circle>\n";
        }
        // The dots follow their line, to lie on top of it and show their titles under the pointer.
        svg += "<polyline fill=\"none\" stroke=\"" + RoleColour(input, i) + "\" stroke-width=\"1.5\" points=\"" + points
            + "\"/>\n" + dots;
    }
    return svg + "</svg>\n";
}

static Markup Legend(const ReportInput &input)
{
    Markup legend = "<p class=\"legend\">";
    if (input.gateBuild >= 0)
        legend += "<span style=\"color:" + Markup(kCandidate) + "\">&#9632;</span> "
            + Of(BuildName(RowAt(input, input.gateBuild))) + " (judged) ";
    if (input.gateBaseline >= 0)
        legend += "<span style=\"color:" + Markup(kBaseline) + "\">&#9632;</span> "
            + Of(BuildName(RowAt(input, input.gateBaseline))) + " (its baseline) ";
    return legend + "<span style=\"color:" + Markup(kOther) + "\">&#9632;</span> other builds</p>\n";
}

// The content has to be markup already. cls may name several classes with spaces between them, as
// "text kind" does; without one the cell gets no class attribute.
static Markup Cell(const Markup &content, const char *cls = nullptr)
{
    return (cls == nullptr ? Markup("<td>") : "<td class=\"" + Of(cls) + "\">") + content + "</td>";
}

// A build's name in a cell of its own size, the whole of it in its title.
static Markup NameCell(const Markup &before, const QByteArray &name)
{
    // The style for td.name cuts a long name at the cell's edge, so the title is where it can be
    // read whole.
    return "<td class=\"text name\" title=\"" + Of(name) + "\">" + before + Of(name) + "</td>";
}

static Markup Share(double value) { return std::isnan(value) ? Markup("-") : Of(Figure(100 * value)) + " %"; }

// The verdict as a mark: the gate's, or the newest build's against its baseline at the default margin.
static Markup Verdict(const ReportInput &input)
{
    // Without a gate there may be no judged build or baseline, and the lines below index
    // input.builds with both. A gate that is set therefore requires both places to be valid.
    if (input.gate == nullptr)
        return input.builds.isEmpty() ? Markup("<p id=\"verdict\">No build of the service in the journals read.</p>\n")
                                      : Markup("<p id=\"verdict\">No build before the newest to judge it against.</p>\n");
    const GateVerdict &gate = *input.gate;
    // The mark is also the CSS class that colours the box, so it has to match the style sheet in
    // ReportHtml. Any status but the two tested is shown as cannot-tell.
    const Markup mark = gate.status == kGateWorse ? Markup("worse") : gate.status == kGateNotWorse ? Markup("not-worse")
                                                                                                   : Markup("cannot-tell");
    const BuildFigures &build = input.builds.at(input.gateBuild), &baseline = input.builds.at(input.gateBaseline);
    const Comparison &c = gate.comparison;
    // An infinite or NaN ratio is put in words, and only a finite one is printed with its
    // interval.
    const Markup ratio = std::isinf(c.ratio) ? Markup("it failed where its baseline did not")
        : std::isnan(c.ratio)               ? Markup("no failure on either to compare")
                                            : Of(Figure(c.ratio)) + " times its baseline's rate " + Of(Bounded(c.interval));
    return "<div id=\"verdict\" class=\"verdict " + mark + "\"><span class=\"mark\">" + Of(VerdictName(gate.status))
        + "</span> " + (input.gateAsked ? Markup("") : Markup("newest build: ")) + Of(BuildName(RowAt(input, input.gateBuild)))
        + ", " + Of(Figure(build.rate)) + " failures a 1,000 hours " + Of(Bounded(build.rateInterval)) + ", against its baseline "
        + Of(BuildName(RowAt(input, input.gateBaseline))) + ", " + Of(Figure(baseline.rate)) + " "
        + Of(Bounded(baseline.rateInterval)) + ": " + ratio + " (margin " + Of(Figure(input.maxRatio)) + ")</div>\n<p id=\"gate\">"
        + Of(gate.text) + "</p>\n";
}

// The input is only read. unnamed is handed on to ThreadsText with the input's namer and not used
// otherwise, so that call alone decides what goes into it.
QByteArray ReportHtml(const ReportInput &input, QSet<QByteArray> *unnamed)
{
    const HangTable &table = *input.table;
    // The class names in this style sheet are those given to the cells and boxes below; one
    // renamed in a single place loses its style without an error.
    Markup page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + Of(kServiceName)
        + ": failures by build</title>\n<style>\n"
          "body { font-family: sans-serif; margin: 2em; color: #222; max-width: 1400px; }\n"
          "table { border-collapse: collapse; margin: 1em 0; table-layout: auto; }\n"
          "td, th { border-bottom: 1px solid #ddd; padding: 0.2em 0.6em; text-align: right; }\n"
          "td.text, th.text { text-align: left; }\n"
          "td.text, td.build-id { max-width: 24em; overflow-wrap: anywhere; }\n"
          "td.name { max-width: 16em; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }\n"
          ".wide { overflow-x: auto; }\n"
          "td.crash-free-interval, td.rate-interval, td.ratio-interval, td.kind { white-space: nowrap; }\n"
          "td.build-id { font-family: monospace; font-size: 0.8em; }\n"
          ".new, .rose { color: #b2182b; font-weight: bold; }\n"
          ".verdict { padding: 0.6em 1em; border-radius: 4px; font-size: 1.1em; overflow-wrap: anywhere; }\n"
          ".verdict .mark { font-weight: bold; text-transform: uppercase; margin-right: 0.5em; }\n"
          ".worse { background: #f8d0d0; border-left: 8px solid #b2182b; }\n"
          ".not-worse { background: #d4efd4; border-left: 8px solid #1a7f37; }\n"
          ".cannot-tell { background: #fcefc7; border-left: 8px solid #b58100; }\n"
          "pre { background: #f6f6f6; padding: 0.6em; overflow-x: auto; }\n"
          "p, li, h3 { overflow-wrap: anywhere; }\n"
          "svg text { font-size: 13px; fill: #222; }\n"
          "</style>\n</head>\n<body>\n<h1>"
        + Of(kServiceName) + ": failures by build</h1>\n" + Verdict(input);
    const auto when = [](long long usec) { return Of(LocalTime(usec)); };
    page += "<p id=\"window\">Window: " + (input.since >= 0 ? "from " + when(input.since) : Markup("from the first entry"))
        + (input.until >= 0 ? " to " + when(input.until) : Markup(" to the last entry"))
        + (table.first <= table.last ? " (events " + when(table.first) + " to " + when(table.last) + ")" : Markup(""))
        + "; made " + when(input.made) + ".</p>\n<p id=\"totals\">" + Of(input.headline) + "</p>\n";
    const QByteArray bounds = BoundsText(table) + BuildBoundsText(table);
    // Leaves out the list altogether where neither text has anything to say.
    if (!bounds.isEmpty()) {
        page += "<ul id=\"bounds\">\n" + OfLines(bounds, "<li>", "</li>\n") + "</ul>\n";
    }
    page += "<p>Failures are the service's hangs and deaths, a restart each; hours are the cycles between restarts, "
            "each about a second, on a machine no more than its events span. Rates are failures a 1,000 hours with "
            "Garwood's exact 95 % interval, widened by the dispersion of the printers' failures (one printer failing "
            "again and again widens it instead of moving the verdict); a build's baseline is the build the fleet ran "
            "most before it. Crash-free printers are the share of a build's printers without a failure in it, with "
            "Clopper and Pearson's 95 % interval.</p>\n"
        + Legend(input) + "<h2>Failures a 1,000 hours by build</h2>\n"
        + DotsChart(input, {"rates", "failures a 1,000 hours by build", false},
            [](const BuildFigures &build) { return std::make_pair(build.rate, build.rateInterval); })
        + "<h2>Crash-free printers by build</h2>\n"
        + DotsChart(input, {"crash-free", "share of printers without a failure by build", true},
            [](const BuildFigures &build) {
                // The casts keep the fraction: 9 of 10 printers are 0.9, where dividing whole
                // numbers would give 0. Without printers the share is NaN, which the chart leaves
                // undrawn.
                return std::make_pair(build.printers > 0 ? static_cast<double>(build.crashFree) / static_cast<double>(build.printers)
                                                         : std::nan(""),
                    build.crashFreeInterval);
            })
        + "<div class=\"wide\"><table id=\"builds\">\n<tr><th class=\"text\">build</th><th>printers</th><th>now</th><th>crash-free</th>"
          "<th>95 %</th><th>hours</th><th>hangs</th><th>crashes</th><th>deaths</th><th>failures a 1,000 h</th>"
          "<th>95 %</th><th>dispersion</th><th class=\"text\">baseline</th><th>ratio</th><th>95 %</th>"
          "<th class=\"text\">build-id</th></tr>\n";
    for (int i = 0; i < input.builds.size(); ++i) {
        const BuildFigures &build = input.builds.at(i);
        // The event counts and the build-id come from the table's row, the computed figures from
        // build. build.baseline, in contrast, is a place in input.builds, so its name is looked up
        // with RowAt; a negative one is shown as "-".
        const BuildRow &row = table.builds.at(build.build);
        // NaN here prints as "-", and the interval's cell beside it stays empty, as do those of a
        // rate or ratio that is NaN.
        const double crashFree = build.printers > 0 ? static_cast<double>(build.crashFree) / static_cast<double>(build.printers) : std::nan("");
        page += "<tr>" + NameCell("<span style=\"color:" + RoleColour(input, i) + "\">&#9632;</span> ", BuildName(row))
            + Cell(Of(build.printers), "printers") + Cell(Of(build.printersNow), "now") + Cell(Share(crashFree), "crash-free")
            + Cell(std::isnan(crashFree) ? Markup("") : "[" + Share(build.crashFreeInterval.low) + ", " + Share(build.crashFreeInterval.high) + "]", "crash-free-interval")
            + Cell(Of(Figure(build.hours)), "hours") + Cell(Of(row.hangs), "hangs") + Cell(Of(row.crashes), "crashes")
            + Cell(Of(row.deaths), "deaths") + Cell(Of(Figure(build.rate)), "rate")
            + Cell(std::isnan(build.rate) ? Markup("") : Of(Bounded(build.rateInterval)), "rate-interval")
            + Cell(Of(Figure(build.dispersion)), "dispersion")
            + NameCell("", build.baseline < 0 ? QByteArray("-") : BuildName(RowAt(input, build.baseline)))
            + Cell(Of(Figure(build.ratio)), "ratio")
            + Cell(std::isnan(build.ratio) ? Markup("") : Of(Bounded(build.ratioInterval)), "ratio-interval")
            + Cell(Of(row.buildId), "text build-id") + "</tr>\n";
    }
    page += "</table></div>\n<h2>Failures a 1,000 hours a day by build</h2>\n"
        + DailyChart(input,
            {"daily-rates", "failures a 1,000 hours a day by build",
                [](const DayFigures &day) { return day.cycles < 3600; }},
            [](const DayFigures &day) {
                // A cycle counts as a second: 2 failures in 36,000 cycles, 10 hours, are 200 a
                // 1,000 hours. The cast comes first so that the product is computed in floating
                // point and cannot overflow an integer. A day without cycles has no rate, even if
                // it has failures.
                return day.cycles > 0 ? static_cast<double>(day.failures) * 1000 * 3600 / static_cast<double>(day.cycles)
                                      : std::nan("");
            })
        + "<p>A day's rate wherever the build ran that day; hollow where it ran less than an hour, a rough "
          "figure.</p>\n<h2>Hours a day by build</h2>\n"
        + DailyChart(input, {"daily-hours", "hours under supervision a day by build"},
            [](const DayFigures &day) { return day.cycles > 0 ? static_cast<double>(day.cycles) / 3600 : std::nan(""); })
        + "<h2>Printers running each build a day</h2>\n"
        + DailyChart(input, {"daily-printers", "printers running each build a day"},
            [](const DayFigures &day) { return day.printers > 0 ? static_cast<double>(day.printers) : std::nan(""); });
    const QList<const HangGroup *> groups = GroupsByFailures(table);
    // The table below and the frames at the page's end both go through this list, and its index
    // makes the anchors: the link to s0 leads to the section s0. Both loops have to keep the same
    // list and order. The pointers lead to groups held elsewhere, which must stay unchanged until
    // the page is done.
    const QList<const HangGroup *> shown = groups.mid(0, table.bounds.blocks);
    page += "<h2>Top signatures</h2>\n<p>" + Of(shown.size()) + " of " + Of(groups.size())
        + ", the most failures first.</p>\n<table id=\"signatures\">\n<tr><th class=\"text\">signature</th>"
          "<th class=\"text\">kind</th><th>count</th><th>machines</th><th class=\"text\">first seen</th>"
          "<th class=\"text\">last seen</th><th class=\"text\">by build: failures, machines, a 1,000 hours</th>"
          "<th class=\"text\">where</th></tr>\n";
    for (int i = 0; i < shown.size(); ++i) {
        const HangGroup &group = *shown.at(i);
        Markup builds = "";
        for (const int place : BuildsIn(input.builds, group)) {
            // BuildsIn gives places, but group.builds is keyed by the table's index, hence the
            // step through .build. The place still serves for the name and for the rate.
            const HangGroup::InBuild in = group.builds.value(input.builds.at(place).build);
            builds += "<span class=\"in-build\">" + Of(BuildName(RowAt(input, place))) + ": " + Of(in.count) + ", "
                + Of(in.machines) + ", " + Of(Figure(SignatureRate(input.builds.at(place), in))) + "</span><br>";
        }
        // Each is a place in input.builds, or negative for none. They are tested separately, so a
        // signature can carry both marks.
        const int newIn = NewIn(input.builds, group), roseIn = RoseIn(input.builds, group);
        if (newIn >= 0)
            builds += "<span class=\"new\">new in " + Of(BuildName(RowAt(input, newIn))) + "</span> ";
        if (roseIn >= 0)
            builds += "<span class=\"rose\">rose in " + Of(BuildName(RowAt(input, roseIn))) + "</span>";
        page += "<tr>" + Cell("<a href=\"#s" + Of(i) + "\">" + Of(group.signature) + "</a>", "text")
            + Cell(Of(KindName(group)), "text kind") + Cell(Of(group.count)) + Cell(Of(group.machines.size()))
            + Cell(when(group.first), "text") + Cell(when(group.last), "text") + Cell(builds, "text")
            + Cell(Of(group.example.where), "text") + "</tr>\n";
    }
    page += "</table>\n";
    const QList<QByteArray> words = DeathWords(table);
    if (!words.isEmpty()) {
        page += "<h2>Deaths by how they ended</h2>\n<table id=\"deaths\">\n<tr><th>count</th><th>machines</th>"
                "<th class=\"text\">how</th></tr>\n";
        for (const QByteArray &each : words)
            // cppcheck-suppress useStlAlgorithm ; markup written piece by piece, in the order it is read
            page += "<tr>" + Cell(Of(table.deaths.value(each))) + Cell(Of(table.deathMachines.value(each).size()))
                + Cell(Of(each), "text") + "</tr>\n";
        page += "</table>\n";
    }
    page += "<h2>Frames</h2>\n";
    for (int i = 0; i < shown.size(); ++i) {
        const HangGroup &group = *shown.at(i);
        // The threads are those of the group's one example event, while the heading counts the
        // whole group. They are escaped line by line and stand in a pre element, which keeps their
        // indentation.
        page += "<section id=\"s" + Of(i) + "\">\n<h3>" + Of(group.signature) + ": " + Of(Count(group.count, KindName(group)))
            + " on " + Of(Count(group.machines.size(), "machine")) + "</h3>\n<p>where: " + Of(group.example.where)
            + "<br>threads on " + Of(Machine(MachineKey(group.example))) + " at " + when(group.example.realtimeUsec)
            + ":</p>\n<pre>" + OfLines(ThreadsText(group.example.threads, input.namer, unnamed)) + "</pre>\n</section>\n";
    }
    // Html() refers into a temporary that ends with this statement. Returning by value copies the
    // bytes in time; a reference returned here would dangle.
    return (page + "</body>\n</html>\n").Html();
}
