// A hang's signature and its words: what groups the same hang wherever the same build hangs in
// the same place, and says where that is.
#pragma once

#include <QByteArray>
#include <QList>

#include "Threads.h"

// The stuck threads' signature: 16 hex digits of the SHA-256 of the threads' keys, sorted and
// without repeats, so that neither thread order nor a pool of like threads changes it.
QByteArray HangSignature(QList<QByteArray> keys);

// One thread's key, the same for the same hang in every build of the same source: where its first
// frame in the service's own executable has a function name, the executable's file name and the
// names of that function and its caller ("korvelW618Service WaitForPrinter < main"), parameters
// left out and the standard library's templates skipped; where it has none, "build-id+offset";
// else its top frame's, else its system call and wait channel.
QByteArray ThreadKey(const InstanceView &instance, const ThreadView &thread);

// The signature of the instances' threads (another user's instance has none read: it has no say),
// and where they hung in words: each thread's own frame ("korvelW618Service WaitForPrinter()"), or the
// kernel's ("read in pipe_read") where the frame has no symbol, each thread named where there
// are several; at most kHangWhereBytes.
struct HangJudgement {
    QByteArray signature;
    QByteArray where;
};
HangJudgement JudgeHang(const QList<InstanceView> &instances);

// A crash's signature and words, from the crashing thread alone (the instance's first), keyed as a
// hung thread is, and with the signal that ended it: "SIGSEGV in korvelW618Service ParsePrinterStatus()".
HangJudgement JudgeCrash(const InstanceView &instance, const QByteArray &signal);
