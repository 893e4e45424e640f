// Reads a whole file, shared by the in-process and the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

// Whatever could be read, empty when the file cannot be opened. POSIX calls rather than a stream:
// a file of /proc whose process ends while it is read gives ESRCH, which a stream would throw.
inline std::string ReadFile(const std::string &path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    return bytes;
}
