// The capture of a hung instance, before it is stopped: what each of its threads was doing, as the
// kernel shows it and, where eu-stack is installed, as its own stack shows it; a report in the log
// directory; and a signature, the same wherever the same build hangs in the same place.
#pragma once

#include <QByteArray>
#include <QList>

struct HangCapture {
    QByteArray signature; // 16 hex digits; empty when no live instance was found
    QByteArray where;     // the stuck threads' top frames in words
    QByteArray report;    // the report's path: this hang's, or an earlier one of the same signature
};

// Captures every live instance of the service that procDir (a /proc tree) lists under processName,
// within kCaptureLimitSeconds, sending keep-alives meanwhile; writes the report (unless this
// signature was reported within kHangReportRepeatSeconds) and logs a line naming it.
HangCapture CaptureHang(const char *procDir, const QByteArray &processName, long long heartbeatAge);

// The stuck threads' signature: 16 hex digits of the SHA-256 of the threads' keys (each one
// thread's frame in the service's own code, as "build-id+offset", or where none is known its system
// call and wait channel), sorted and without repeats, so that neither thread order nor a pool of
// like threads changes it.
QByteArray HangSignature(QList<QByteArray> keys);

// The lines eu-stack -b -m prints for one process, as frames of module, build-id, offset within the
// module and function; every address dropped. Lines that are not frames (its complaints) go to
// notes, hex numbers masked.
struct StackFrame {
    QByteArray module; // the file's path, as eu-stack names it
    QByteArray buildId;
    QByteArray offset; // "0x12bc"
    QByteArray function;
};
struct ThreadFrames {
    QByteArray tid;
    QList<StackFrame> frames;
};
QList<ThreadFrames> ParseStackToolOutput(const QByteArray &output, QByteArray *notes);

// Forgets which signatures were reported when: for tests, as at process start.
void ForgetHangReports();
