#include "UtilSystem.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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

    std::string text;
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
        std::string digits;
        for (int value = field->value < 0 ? -field->value : field->value; value > 0 || digits.empty(); value /= 10)
            digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
        if (static_cast<int>(digits.size()) < field->width - (field->value < 0 ? 1 : 0))
            digits.insert(0, static_cast<size_t>(field->width - (field->value < 0 ? 1 : 0)) - digits.size(), '0');
        text += (field->value < 0 ? "-" : "") + digits;
        p += strlen(field->token);
    }
    return QString::fromLatin1(text.c_str());
}

QString FormatLocalTime(const char *pattern)
{
    timespec now {};
    (void)clock_gettime(CLOCK_REALTIME, &now); // a clock Linux always has, into memory of ours: cannot fail
    return FormatLocalTime(pattern, now);
}

void MakePath(const char *path)
{
    const std::string full = path;
    for (size_t end = full.find('/', 1);; end = full.find('/', end + 1)) {
        const std::string part = full.substr(0, end);
        struct stat status;
        if (mkdir(part.c_str(), 0777) != 0
            && (errno != EEXIST || stat(part.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)))
            return;
        if (end == std::string::npos || end + 1 == full.size())
            return;
    }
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
