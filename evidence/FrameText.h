// A frame as text, the one thing the watchdog's events and the collector's table both read: the
// watchdog writes it into a report and the event's threads field, the table parses it back to name
// what the printer could not.
#pragma once

#include <QByteArray>

// "module [build-id] +0xoffset[ function]": the module by its file name, the build-id in hex (empty
// where the module has none), the offset within the module.
struct FrameParts {
    QByteArray module;
    QByteArray buildId;
    QByteArray offset; // "0x..."
    QByteArray function;
};
QByteArray FrameText(const FrameParts &frame);
// false where text is no frame so written.
bool ParseFrameText(const QByteArray &text, FrameParts *frame);

// What joins a thread's kernel line and its frames in the event's threads field: a function's name
// may hold "|" (an operator|), never this.
constexpr char kFrameSeparator[] = " | ";
