// Where the kernel writes a crashed instance's core, by core_pattern, and the core read there: only
// where it is the kernel's for this instance (a regular file of the watchdog's user, not a link,
// linked once, written since the instance started, in the directory the instance worked in), and
// removed once read.
#pragma once

#include <QByteArray>

#include "Deaths.h"
#include "WorkDirs.h"

// core_pattern, trimmed.
QByteArray CorePattern();

// The directory pattern (a core_pattern) names for a core of an instance working in workDir; empty
// where the kernel writes none as a file.
QByteArray CoreDirectory(const QByteArray &pattern, const QByteArray &workDir);

// Where the kernel wrote the crashed instance's core; empty, and why, where it wrote none that the
// watchdog reads (why is kCoredumpCollector where systemd-coredump has it).
QByteArray CorePath(const Crash &crash, const WorkDir &workDir, QByteArray *why);

// The directory of path, open, where it is the one the instance worked in; -1, and why, otherwise.
int OpenCoreDirectory(const QByteArray &path, const WorkDir &workDir, QByteArray *why);

// The core, open in dir, where it is the kernel's for this instance; -1, and why, otherwise.
int OpenCore(int dir, const QByteArray &path, const Crash &crash, QByteArray *why);

// Removes the core once read: only the file that was read (fd).
void RemoveCore(int dir, const QByteArray &path, int fd);

// "/proc/sys/kernel/core_pattern" and "/proc/sys/kernel/core_uses_pid"; tests point them at files
// of their own.
extern const char *g_pszCorePattern;
extern const char *g_pszCoreUsesPid;
