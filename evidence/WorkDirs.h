// Where each instance of the service works, as /proc showed it while it ran: the kernel writes a
// crashed instance's core there, and a zombie shows none.
#pragma once

#include <sys/types.h>

#include <QByteArray>

// The directory an instance works in, as /proc showed it while it ran: a zombie has none.
struct WorkDir {
    QByteArray pid;
    QByteArray path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Notes where each instance listed (pids, blank-separated, in procDir, a /proc tree) of the
// watchdog's own user works, and bounds its core size limit by the space free there (CoreBound.h):
// a service in a crash loop never fills the file system. At most 4 * kCapturedInstances are kept.
void WatchInstances(const char *procDir, const QByteArray &pids);

// Where the instance pid worked (an empty path where it was never seen at work), forgotten with it.
WorkDir TakeWorkDir(const QByteArray &pid);

// Forgets every instance's directory: for tests, as at process start.
void ForgetWorkDirs();
