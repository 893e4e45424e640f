// What a crashed instance's core may take where the kernel writes it as a file: the space free
// there less what must stay free for the printer (kCoreKeepFreePercent of the file system, and at
// least kCoreKeepFreeBytes), set as the instance's soft core size limit, never above the limit the
// watchdog was started with (the unit's LimitCORE=, an administrator's 0). A core cut at the limit
// still holds the threads' registers, which the kernel writes first.
#pragma once

#include <sys/types.h>

#include <QByteArray>

// Bounds the core of pid (0: the watchdog itself, which its next instance inherits) written into
// dir.
void BoundCore(pid_t pid, const QByteArray &dir);

// The same bound on the watchdog's own soft limit, for its own directory, which the instance it
// starts next inherits until the next cycle watches it.
void BoundNextCore();
