// The stack tool (eu-stack, from elfutils): run on one instance within the capture's time, with
// keep-alives meanwhile, and its output read as frames without a single address.
#pragma once

#include <ctime>

#include <QByteArray>
#include <QList>

#include "UtilThreads.h"

struct ThreadFrames {
    QByteArray tid;
    QList<StackFrame> frames;
};

// The lines eu-stack -b -m prints for one process, as frames of module, build-id, offset within the
// module and function; every address dropped. Lines that are not frames (its complaints) go to
// notes, hex numbers masked.
QList<ThreadFrames> ParseStackToolOutput(const QByteArray &output, QByteArray *notes);

// Runs the stack tool on the process pid until it ends or kCaptureLimitSeconds after began (the
// monotonic clock), whichever is first, sending a keep-alive at least every second meanwhile.
// Answers what it printed (both streams); failure says why nothing, or why only part.
QByteArray RunStackTool(const QByteArray &pid, const timespec &began, QByteArray *failure);

// The same on a core file, open as core: the threads of the process it was written for.
QByteArray RunStackToolOnCore(int core, const timespec &began, QByteArray *failure);
