#include "CoreBound.h"

#include <limits.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "Cores.h"
#include "WatchdogConfig.h"

static rlim_t s_rlimGiven = 0; // the soft core size limit the watchdog was started with
static bool s_bGivenRead = false;

// What a core written into dir may take: the space free there less what must stay free for the
// printer (kCoreKeepFreePercent of the file system, and at least kCoreKeepFreeBytes). A core cut at
// the limit still holds the threads' registers, which the kernel writes first.
static rlim_t CoreRoom(const QByteArray &dir)
{
    struct statvfs space {};
    if (statvfs(dir.constData(), &space) != 0)
        return 0;
    const unsigned long long unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
    const unsigned long long size = space.f_blocks * unit, available = space.f_bavail * unit;
    const unsigned long long keep = std::max(size / 100 * kCoreKeepFreePercent, kCoreKeepFreeBytes);
    return available > keep ? static_cast<rlim_t>(available - keep) : 0;
}

// Sets the soft core size limit of pid (0: the watchdog itself, which its next instance inherits)
// to what a core may take in dir, never above the limit the watchdog was started with (the unit's
// LimitCORE=, an administrator's 0).
void BoundCore(pid_t pid, const QByteArray &dir)
{
    rlimit limit {};
    if (!s_bGivenRead && getrlimit(RLIMIT_CORE, &limit) == 0) {
        s_rlimGiven = limit.rlim_cur;
        s_bGivenRead = true;
    }
    if (!s_bGivenRead || prlimit(pid, RLIMIT_CORE, nullptr, &limit) != 0)
        return;
    const rlim_t room = std::min({CoreRoom(dir), s_rlimGiven, limit.rlim_max});
    if (room == limit.rlim_cur)
        return;
    limit.rlim_cur = room;
    prlimit(pid, RLIMIT_CORE, &limit, nullptr);
}

void BoundNextCore()
{
    char directory[PATH_MAX];
    const QByteArray dir = CoreDirectory(CorePattern(),
        getcwd(directory, sizeof directory) != nullptr ? QByteArray(directory) : QByteArray("/"));
    if (!dir.isEmpty())
        BoundCore(0, dir);
}

