// The capture of a hung instance, before it is stopped: what each of its threads was doing, as the
// kernel shows it and, where eu-stack is installed, as its own stack shows it; a report in the log
// directory; and a signature, the same wherever the service hangs in the same functions. Only an
// instance of the watchdog's own user is looked into: another user's program under the service's
// name is never attached to nor parsed, and has no say in the signature.
#pragma once

#include <QByteArray>

struct HangCapture {
    QByteArray signature; // 16 hex digits; empty when no live instance of the watchdog's user was found
    QByteArray where;     // the stuck threads' top frames in words
    QByteArray report;    // the report's path: this hang's, or an earlier one of the same signature
    QByteArray threads;   // the threads and their top frames, for the event
};

// Captures every live instance of the service that procDir (a /proc tree) lists under processName,
// within kCaptureLimitSeconds, sending keep-alives meanwhile; writes the report (unless this
// signature was reported within kHangReportRepeatSeconds) and logs a line naming it.
HangCapture CaptureHang(const char *procDir, const QByteArray &processName, long long heartbeatAge);
