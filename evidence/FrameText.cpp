/*
 * Writes a frame as one line of text and parses it back with a pattern that must match the whole
 * line.
 */
#include "FrameText.h"

#include <QRegularExpression>

QByteArray FrameText(const FrameParts &frame)
{
    return frame.module + " [" + frame.buildId + "] +" + frame.offset
        + (frame.function.isEmpty() ? QByteArray() : " " + frame.function);
}

bool ParseFrameText(const QByteArray &text, FrameParts *frame)
{
    // The function's group is optional: a frame without one parses with function empty.
    static const QRegularExpression pattern(R"(^(.+?) \[([0-9a-fA-F]*)\] \+(0x[0-9a-fA-F]+)(?: (.*))?$)");
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(text));
    if (!match.hasMatch())
        return false;
    *frame = {match.captured(1).toUtf8(), match.captured(2).toLatin1(), match.captured(3).toLatin1(),
        match.captured(4).toUtf8()};
    return true;
}
