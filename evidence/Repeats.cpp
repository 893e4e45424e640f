/*
 * Rations repeated log lines per key in a list the caller owns: SayAgainNow lets a line through or
 * counts it, TakeLeftOut hands over counts whose window has passed, and both restart that window.
 */
#include "Repeats.h"

#include <algorithm>
#include <ctime>

#include "UtilSystem.h"
#include "WatchdogConfig.h"

int SayAgainNow(QList<RepeatedLine> *lines, const QByteArray &key, int keep)
{
    timespec now {};
    g_pfnClockGetTime(CLOCK_BOOTTIME, &now);
    const auto found
        = std::find_if(lines->begin(), lines->end(), [&](const RepeatedLine &line) { return line.key == key; });
    RepeatedLine *line = found != lines->end() ? &*found : nullptr;
    if (line != nullptr && now.tv_sec - line->saidAt < kCommandReportSeconds) {
        ++line->leftOut;
        return -1;
    }
    if (line == nullptr) {
        // A key pushed out here loses its pending count, and its next line is said at once as a
        // new one.
        while (lines->size() >= keep)
            lines->removeFirst();
        lines->append({key, 0, 0});
        line = &lines->last();
    }
    const int leftOut = line->leftOut;
    line->saidAt = now.tv_sec;
    line->leftOut = 0;
    return leftOut;
}

QList<RepeatedLine> TakeLeftOut(QList<RepeatedLine> *lines)
{
    timespec now {};
    g_pfnClockGetTime(CLOCK_BOOTTIME, &now);
    QList<RepeatedLine> due;
    for (RepeatedLine &line : *lines) {
        if (line.leftOut == 0 || now.tv_sec - line.saidAt < kCommandReportSeconds)
            continue;
        // Copied before the reset, so the caller still gets the count and the old time.
        due.append(line);
        line.saidAt = now.tv_sec;
        line.leftOut = 0;
    }
    return due;
}
