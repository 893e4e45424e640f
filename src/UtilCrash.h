// A crashed instance's evidence, read once its successor runs: the restart never waits for it.
// Its threads' frames come from the core the kernel wrote for it where core_pattern names a file
// (the plain "core" in the service's working directory, the watchdog's own), read with the stack
// tool; the crashed thread first, keyed as a hung thread is, a report beside the hangs' under their
// bound and repeat rule, and the core removed. A core is read only where it is the kernel's for
// this instance: a regular file of the watchdog's user, not a link, linked once, and written
// since the instance started.
#pragma once

// Looks into every crash reaped since the last call: an event each (at most one a minute for one
// signature, the crashes left out counted in the next), and a line in the log.
void CaptureCrashes();

// Forgets which signatures were said when: for tests, as at process start.
void ForgetCrashLines();

// "/proc/sys/kernel/core_pattern" and "/proc/sys/kernel/core_uses_pid"; tests point them at files
// of their own.
extern const char *g_pszCorePattern;
extern const char *g_pszCoreUsesPid;
