#include "Cores.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "UtilProcess.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

const char *g_pszCorePattern = "/proc/sys/kernel/core_pattern";
const char *g_pszCoreUsesPid = "/proc/sys/kernel/core_uses_pid";

QByteArray CorePattern() { return ReadProcessFile(g_pszCorePattern).trimmed(); }

// The directory core_pattern names for a core of an instance working in workDir; empty where the
// kernel writes none as a file.
// A pattern and a directory: swapped, every core test fails at once.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
QByteArray CoreDirectory(const QByteArray &pattern, const QByteArray &workDir)
{
    if (pattern.isEmpty() || pattern.startsWith('|'))
        return {};
    QByteArray dir = pattern.left(pattern.lastIndexOf('/') + 1);
    if (dir.contains('%'))
        dir = dir.left(dir.left(dir.indexOf('%')).lastIndexOf('/') + 1);
    return dir.startsWith('/') ? dir : workDir + "/" + dir;
}

// Where the kernel wrote the instance's core, by core_pattern; empty, and why, where it wrote none
// that the watchdog reads.
QByteArray CorePath(const Crash &crash, const WorkDir &workDir, QByteArray *why)
{
    const QByteArray pattern = CorePattern();
    if (pattern.startsWith('|')) {
        QByteArray program = pattern.mid(1).trimmed().split(' ').value(0);
        program = program.mid(program.lastIndexOf('/') + 1);
        *why = program == kCoredumpCollector ? QByteArray(kCoredumpCollector)
                                             : "no core here: core_pattern hands cores to " + Printable(program);
        return {};
    }
    if (pattern.isEmpty()) {
        *why = "no core: core_pattern is empty";
        return {};
    }
    QByteArray path;
    bool named = false;
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) != '%') {
            path += pattern.at(i);
            continue;
        }
        const char conversion = i + 1 < pattern.size() ? pattern.at(++i) : '\0';
        if (conversion == '%') {
            path += '%';
        } else if (conversion == 'p') {
            path += crash.pid;
            named = true;
        } else {
            *why = "no core read: core_pattern " + Printable(pattern) + " names files by more than the PID";
            return {};
        }
    }
    if (!named && ReadProcessFile(g_pszCoreUsesPid).trimmed() == "1")
        path += "." + crash.pid;
    if (path.startsWith('/'))
        return path;
    // The kernel writes it where the instance worked; one never seen at work began in the
    // watchdog's own directory.
    QByteArray directory = workDir.path;
    if (directory.isEmpty()) {
        char own[PATH_MAX];
        if (getcwd(own, sizeof own) == nullptr) {
            *why = "no core read: the working directory: " + ErrorText(errno);
            return {};
        }
        directory = own;
    }
    return directory + (directory.endsWith('/') ? "" : "/") + path;
}

// The directory of path, open, where it is the one the instance worked in (for a core named
// relative to it); -1, and why, otherwise: a directory put in its place since is not looked into.
int OpenCoreDirectory(const QByteArray &path, const WorkDir &workDir, QByteArray *why)
{
    const QByteArray dir = path.left(path.lastIndexOf('/') + 1);
    const int fd = open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && fstat(fd, &status) == 0
        && (workDir.path.isEmpty() || dir != workDir.path + (workDir.path.endsWith('/') ? "" : "/")
            || (status.st_dev == workDir.device && status.st_ino == workDir.inode)))
        return fd;
    *why = "no core read: " + Printable(dir) + ": "
        + (fd < 0 ? ErrorText(errno) : QByteArray("not the directory the instance worked in"));
    if (fd >= 0)
        close(fd);
    return -1;
}

// The core, open, where it is the kernel's for this instance; -1, and why, otherwise.
int OpenCore(int dir, const QByteArray &path, const Crash &crash, QByteArray *why)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    const int fd = openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = "no core read: " + Printable(path) + ": "
            + (errno == ELOOP ? QByteArray("a symbolic link, not followed") : ErrorText(errno));
        return -1;
    }
    struct stat file {};
    QByteArray refused;
    if (fstat(fd, &file) != 0)
        refused = ErrorText(errno);
    else if (!S_ISREG(file.st_mode))
        refused = "not a regular file";
    else if (file.st_uid != geteuid())
        refused = "not the watchdog's user's";
    else if (file.st_nlink != 1)
        refused = "linked elsewhere too";
    else if (crash.startedAt <= 0 || file.st_mtime < crash.startedAt - 1)
        refused = "older than the instance";
    if (refused.isEmpty())
        return fd;
    close(fd);
    *why = "no core read: " + Printable(path) + " is " + refused;
    return -1;
}

// The core goes once read: the next crash's would take its place anyway, and a service's memory
// is no file to keep on a printer's flash. Only the file that was read.
void RemoveCore(int dir, const QByteArray &path, int fd)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    struct stat read {}, named {};
    if (fstat(fd, &read) == 0 && fstatat(dir, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && read.st_dev == named.st_dev && read.st_ino == named.st_ino)
        unlinkat(dir, name.constData(), 0);
}

