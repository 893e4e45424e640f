#include "UtilLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <mutex>

#include <syslog.h>

#include "UtilNotify.h"
#include "UtilSystem.h"
#include "WatchdogRoot.h"

static bool s_bEnable = false;
static int s_iLogIndex = 0;
static QString s_strLogName;
static QString s_strLogNameTmp;
// A pthread mutex rather than QMutex: ThreadSanitizer sees through the C library's locks, but not
// through the futexes inside an uninstrumented QtCore, and the log's lock is what it must check.
static std::mutex s_mutexLog;

static QString LogFileName(int index)
{
    return s_strLogNameTmp + QString::number(index) + ".log";
}

// Created with 0666 less the file-creation mask; appending writes the bytes unchanged.
static int OpenForAppend(const QString &name)
{
    return open(name.toLocal8Bit().constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void SetLogEnable(bool enable)
{
    if (!enable) {
        s_bEnable = false;
        s_strLogName.clear();
        return;
    }
    s_bEnable = true;
    s_iLogIndex = 0;
    MakePath(kLogDir); // a failure shows as lines that cannot be written
    s_strLogNameTmp = QString(kLogDir) + "/" + kLogNamePrefix
        + FormatLocalTime(kLogNameTimePattern);
    s_strLogName = LogFileName(s_iLogIndex);
}

static void WriteLine(int priority, const JournalFields &event, const char *file, int line, const char *function,
    const QString &format, va_list args)
{
    const std::lock_guard<std::mutex> locker(s_mutexLog);

    char message[kLogMessageBufferSize];
    memset(message, 0, sizeof message);
    const QByteArray localFormat = format.toLocal8Bit();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the caller's format, as the interface says
    // Cut at 1023 bytes on purpose; the length it would have had is of no use.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): the callers' va_start sets it
    (void)vsnprintf(message, sizeof message, localFormat.constData(), args);
#pragma GCC diagnostic pop

    const QByteArray text = (FormatLocalTime(kLogLineTimePattern)
        + QString::fromLatin1(file) + "@" + QString::number(line) + " "
        + QString::fromLatin1(function) + ") " + QString::fromLocal8Bit(message) + "\n").toLocal8Bit();

    // The size comes from the opened file where it opens: one lookup by name fewer per line. A file
    // that does not exist counts as empty, as the append then creates it.
    int fd = OpenForAppend(s_strLogName);
    struct stat status;
    const int queried = fd >= 0 ? fstat(fd, &status) : stat(s_strLogName.toLocal8Bit().constData(), &status);
    if (queried == 0 && status.st_size > kLogSplitBytes) {
        if (fd >= 0)
            close(fd);
        s_strLogName = LogFileName(++s_iLogIndex);
        fd = OpenForAppend(s_strLogName);
        if (fd < 0 || fstat(fd, &status) != 0)
            status.st_size = -1;
    }
    if (fd >= 0) {
        // A failed write (a full disk) loses the line, on purpose. A short one is taken back: the
        // next line, once there is room, would go on from the torn one's last byte.
        const ssize_t written = write(fd, text.constData(), static_cast<size_t>(text.size()));
        if (written >= 0 && written < text.size() && queried == 0 && status.st_size >= 0) {
            [[maybe_unused]] const int truncated = ftruncate(fd, status.st_size);
        }
        close(fd);
    }
    JournalWrite(priority, text, file, line, function, event);
}

// The interface is a printf-style C variadic function, and va_start needs the parameter before
// "..." to be taken by value: a reference there would be undefined behaviour.
// NOLINTNEXTLINE(cert-dcl50-cpp,performance-unnecessary-value-param)
void WriteStringLog(const char *file, int line, const char *function, QString format, ...)
{
    if (!s_bEnable)
        return;
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above sets it; the analyzer misses that
    WriteLine(LOG_INFO, {}, file, line, function, format, args);
    va_end(args);
}

// NOLINTNEXTLINE(cert-dcl50-cpp,performance-unnecessary-value-param): as WriteStringLog
void WriteStringLogAt(int priority, const char *file, int line, const char *function, QString format, ...)
{
    if (!s_bEnable)
        return;
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above sets it; the analyzer misses that
    WriteLine(priority, {}, file, line, function, format, args);
    va_end(args);
}

// NOLINTBEGIN(cert-dcl50-cpp,performance-unnecessary-value-param): as WriteStringLog
void WriteEventLog(int priority, const JournalFields &event, const char *file, int line, const char *function,
    QString format, ...)
{
    if (!s_bEnable)
        return;
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above sets it; the analyzer misses that
    WriteLine(priority, event, file, line, function, format, args);
    va_end(args);
}
// NOLINTEND(cert-dcl50-cpp,performance-unnecessary-value-param)
