// The report of a hung instance in the log directory: its text, written where a link or a file
// someone left in its place is never written through, within its bound on disk (at most
// kHangReportsKept reports of at most kHangReportBytes), and at most once a day for a signature.
#pragma once

#include <QByteArray>
#include <QList>

#include "Threads.h"
#include "WatchdogConfig.h"

// The report: the hang, then every instance thread by thread; of another user's instances only
// what was read of them, and how many more there were (unlisted). Cut at kHangReportBytes.
QByteArray HangReportText(long long heartbeatAge, const QList<InstanceView> &instances, int unlisted,
    const QByteArray &signature, const QByteArray &where, double seconds);

// The threads for the hang's event, so that a journal collected elsewhere holds the evidence: a
// line a thread, "name: state, system call, wait channel", then its first kHangThreadsFrames
// frames as the report shows them, each after " | "; threads alike (a pool) once, their number
// before. At most kHangThreadsBytes: the threads that do not fit are left out, and counted.
QByteArray HangThreadsText(const QList<InstanceView> &instances);

// The report of a crash read from its core: its signal, signature and where, then every thread,
// the crashed one first. Cut at kHangReportBytes.
QByteArray CrashReportText(const QByteArray &words, const InstanceView &instance, const QByteArray &signature,
    const QByteArray &where, double seconds);

// The path of the report of a hang (or, with kCrashReportPrefix, a crash) captured now, named
// after the instance's PID.
QByteArray HangReportPath(const QByteArray &pid, const char *prefix = kHangReportPrefix);

// The report written for this signature within kHangReportRepeatSeconds (boot clock), where it is
// still there; empty otherwise.
QByteArray EarlierHangReport(const QByteArray &signature);

// Makes room for the report (the oldest go), writes it as a new file, 0666 less the file-creation
// mask, and notes it for its signature; false, and why, where it could not be written whole.
bool WriteHangReport(const QByteArray &path, const QByteArray &signature, const QByteArray &text, QByteArray *failure);

// Forgets which signatures were reported when: for tests, as at process start.
void ForgetHangReports();
