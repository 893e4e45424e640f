// The stack tool (eu-stack, from elfutils): run on one instance within the capture's time, with
// keep-alives meanwhile, and its output read as frames without a single address.
#pragma once

#include <ctime>

#include <QByteArray>
#include <QList>

#include "Threads.h"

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

// Runs a helper program of a capture (argv[0], found on the search path; fd, where not -1, its
// descriptor 3) as the stack tool is run. failure names the package where it is not installed.
QByteArray RunHelper(const char *const argv[], int fd, const timespec &began, QByteArray *failure, const char *package);

// The threads of the text systemd-coredump writes in its journal entry's MESSAGE ("Stack trace of
// thread 1234:", "#0  0x... function (module + 0x1377)", "Module module with build-id ..."), as
// frames of module, build-id, offset and function; C++ names demangled, "n/a" none, and a caller's
// offset that of its call (one less than the return address systemd-coredump gives), as eu-stack
// gives it. The crashed thread comes first.
QList<ThreadFrames> ParseCoredumpMessage(const QByteArray &message);
