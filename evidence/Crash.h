// A crashed instance's evidence, read once its successor runs: the restart never waits for it.
// Its threads' frames come from the core the kernel wrote for it where core_pattern names a file
// (the plain "core" in the service's working directory, the watchdog's own), read with the stack
// tool and then removed, or from systemd-coredump's journal entry for it, waited for up to
// kCoredumpWaitSeconds; the crashed thread first, keyed as a hung thread is, a report beside the
// hangs' under their bound and repeat rule. A core is read only where it is the kernel's for this
// instance: a regular file of the watchdog's user, not a link, linked once, and written since the
// instance started; an entry only where systemd-coredump wrote it.
#pragma once

#include <QByteArray>

// Looks into every crash reaped since the last call, and those whose record is still awaited: an
// event each (at most one a minute for one signature, the crashes left out counted in the next, or
// in an event of their own a minute after the last was said), and a line in the log.
void CaptureCrashes();

// Forgets which signatures were said when, and the crashes whose record is awaited: for tests, as at
// process start.
void ForgetCrashLines();
