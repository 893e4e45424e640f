/*
 * Keeps a process-wide, bounded list of the directories that running instances work in.
 * WatchInstances fills it and, where the core pattern yields a directory, bounds the instance's
 * core as well. TakeWorkDir hands an entry out once and removes it; WatchInstances uses it too, to
 * replace an older entry.
 */
#include "WorkDirs.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QList>

#include "CoreBound.h"
#include "Cores.h"
#include "UtilProcess.h"
#include "WatchdogConfig.h"

static QList<WorkDir> s_listWorkDirs; // the latest last, at most kCapturedInstances * 4

// A path and PIDs: swapped, no instance is found and the core tests fail.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void WatchInstances(const char *procDir, const QByteArray &pids)
{
    const QByteArray pattern = CorePattern();
    for (const QByteArray &pid : pids.split(' ')) {
        const QByteArray processDir = QByteArray(procDir) + "/" + pid;
        ProcessUsers users;
        if (pid.isEmpty() || !ReadProcessUsers(processDir, &users) || !IsWatchdogUsers(users))
            continue;
        char target[PATH_MAX];
        const ssize_t length = readlink((processDir + "/cwd").constData(), target, sizeof target - 1);
        struct stat dir {};
        // The stat goes through the cwd link itself, so device and inode are those of the real
        // directory even where its path has since been renamed.
        if (length <= 0 || target[0] != '/' || stat((processDir + "/cwd").constData(), &dir) != 0)
            continue;
        const WorkDir workDir {pid, QByteArray(target, static_cast<int>(length)), dir.st_dev, dir.st_ino};
        (void)TakeWorkDir(pid); // its directory of an earlier cycle
        // Noted anew, an instance moves to the end, so the loop below drops those longest unseen.
        s_listWorkDirs.append(workDir);
        while (s_listWorkDirs.size() > 4 * kCapturedInstances)
            s_listWorkDirs.removeFirst();
        const QByteArray coreDir = CoreDirectory(pattern, workDir.path);
        if (!coreDir.isEmpty())
            BoundCore(static_cast<pid_t>(pid.toInt()), coreDir);
    }
}

WorkDir TakeWorkDir(const QByteArray &pid)
{
    const auto dir = std::find_if(s_listWorkDirs.begin(), s_listWorkDirs.end(),
        [&](const WorkDir &known) { return known.pid == pid; });
    if (dir == s_listWorkDirs.end())
        return {};
    // Copied first: erase leaves the iterator invalid.
    WorkDir taken = *dir;
    s_listWorkDirs.erase(dir);
    return taken;
}

void ForgetWorkDirs() { s_listWorkDirs.clear(); }
