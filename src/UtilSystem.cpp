#include "UtilSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int (*g_pfnClockGetTime)(clockid_t clock, timespec *time) = clock_gettime;

QString FormatLocalTime(const char *pattern, const timespec &instant)
{
    tm local {};
    if (localtime_r(&instant.tv_sec, &local) == nullptr) // a time no calendar holds: the epoch's fields
        local = tm {};
    struct Field {
        const char *token;
        int value;
        int width;
    };
    const Field fields[] = {
        {"yyyy", local.tm_year + 1900, 4}, {"MM", local.tm_mon + 1, 2}, {"dd", local.tm_mday, 2},
        {"hh", local.tm_hour, 2}, {"mm", local.tm_min, 2}, {"ss", local.tm_sec, 2},
        {"zzz", static_cast<int>(instant.tv_nsec / 1000000), 3},
    };

    QByteArray text;
    for (const char *p = pattern; *p;) {
        const Field *field = nullptr;
        for (const Field &candidate : fields)
            if (strncmp(p, candidate.token, strlen(candidate.token)) == 0)
                field = &candidate;
        if (!field) {
            text += *p++;
            continue;
        }
        // Digits by hand, not snprintf: this names the snapshot of every cycle. A value wider than
        // its field (a year past 9999) keeps every digit, as "%0*d" would.
        char digits[12];
        int count = 0;
        for (unsigned value = field->value < 0 ? 0U - static_cast<unsigned>(field->value) : static_cast<unsigned>(field->value);
             value > 0 || count == 0; value /= 10)
            digits[count++] = static_cast<char>('0' + value % 10);
        if (field->value < 0)
            text += '-';
        for (int width = field->width - (field->value < 0 ? 1 : 0); width > count; --width)
            text += '0';
        while (count > 0)
            text += digits[--count];
        p += strlen(field->token);
    }
    return QString::fromLatin1(text);
}

QString FormatLocalTime(const char *pattern)
{
    timespec now {};
    (void)clock_gettime(CLOCK_REALTIME, &now); // a clock Linux always has, into memory of ours: cannot fail
    return FormatLocalTime(pattern, now);
}

void MakePath(const char *path)
{
    const QByteArray full = path;
    for (int end = full.indexOf('/', 1);; end = full.indexOf('/', end + 1)) {
        const QByteArray part = end < 0 ? full : full.left(end);
        struct stat status {};
        if (mkdir(part.constData(), 0777) != 0
            && (errno != EEXIST || stat(part.constData(), &status) != 0 || !S_ISDIR(status.st_mode)))
            return;
        if (end < 0 || end + 1 == full.size())
            return;
    }
}

bool IsDirectory(const char *path)
{
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

int ReadFileBytes(const char *path, QByteArray *bytes, int limit)
{
    bytes->clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Read into the array itself, left uninitialised: the files of /proc are read so for each
    // instance in every cycle, most in one read.
    bytes->resize(std::min(limit, 4096));
    int length = 0, error = 0;
    while (length < limit) {
        if (length == bytes->size())
            bytes->resize(length + std::min(limit - length, length));
        const ssize_t n = read(fd, bytes->data() + length, static_cast<size_t>(bytes->size() - length));
        if (n == 0)
            break;
        if (n > 0) {
            length += static_cast<int>(n);
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    (void)close(fd); // read only: nothing is lost where closing fails
    bytes->truncate(length);
    return error;
}

double SecondsSince(const timespec &from)
{
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now); // a clock Linux always has, into memory of ours: cannot fail
    return static_cast<double>(now.tv_sec - from.tv_sec) + static_cast<double>(now.tv_nsec - from.tv_nsec) / 1e9;
}

QByteArray ErrorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer); // the GNU form: answers the text, maybe not in buffer
}

QByteArray WhyNotWritable(const char *dir)
{
    struct stat status {};
    struct statvfs space {};
    const bool known = statvfs(dir, &space) == 0;
    if (stat(dir, &status) != 0 || !S_ISDIR(status.st_mode))
        return ", " + QByteArray(dir) + " is no directory";
    if (known && (space.f_flag & ST_RDONLY) != 0)
        return ", the file system of " + QByteArray(dir) + " is read-only";
    if (known && (space.f_bavail == 0 || space.f_favail == 0))
        return ", the file system of " + QByteArray(dir) + " is full";
    if (access(dir, W_OK) != 0)
        return ", " + QByteArray(dir) + ": " + ErrorText(errno);
    return {};
}
