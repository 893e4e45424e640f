// WriteStringLog with arbitrary message arguments while the current file stands just below, at or
// just above the size limit, or is missing: each call must add exactly one line, to the current
// file or, when that is past the limit, to the next one, with the message cut at 1023 bytes.
// The locale's 8-bit encoding is set to Latin-1, so that every byte of a message comes out as it
// went in and the expected line can be written down without Qt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <QTextCodec>

#include "UtilLog.h"
#include "WatchdogRoot.h"

namespace fs = std::filesystem;

namespace {

std::string s_stem; // the series' file names without number and ".log"
int s_index = 0;    // the current file's number, as the model counts

std::string FileName(int index) { return s_stem + std::to_string(index) + ".log"; }

long long SizeOf(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

std::string Tail(const std::string &path, size_t length)
{
    std::string bytes(length, '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {};
    const off_t size = lseek(fd, 0, SEEK_END);
    const ssize_t got = size >= static_cast<off_t>(length) ? pread(fd, &bytes[0], length, size - static_cast<off_t>(length)) : -1;
    close(fd);
    return got == static_cast<ssize_t>(length) ? bytes : std::string();
}

bool IsStamp(const std::string &text)
{
    const char shape[] = "[0000-00-00 00:00:00.000] (";
    if (text.size() != sizeof shape - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (shape[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i])
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    fs::remove_all(kLogDir);
    SetLogEnable(true);
    WriteStringLog("f", 7, "g", "start");
    for (const auto &entry : fs::directory_iterator(kLogDir)) {
        const std::string name = entry.path().string();
        s_stem = name.substr(0, name.size() - std::string("0.log").size());
    }
    if (s_stem.empty())
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    const std::string current = FileName(s_index), next = FileName(s_index + 1);
    long long before;
    if (data[0] % 4 == 0) {
        unlink(current.c_str());
        before = 0;
    } else {
        before = data[0] % 4 == 1 ? data[1] : kLogSplitBytes - 4 + data[1] % 9;
        const int fd = open(current.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, before) != 0)
            abort();
        close(fd);
    }
    unlink(next.c_str());
    int number;
    memcpy(&number, data + 2, sizeof number);
    const std::string argument(reinterpret_cast<const char *>(data + 6), size - 6);

    WriteStringLog("f", 7, "g", "%d %s", number, argument.c_str());

    const std::string message = (std::to_string(number) + " " + argument.substr(0, argument.find('\0'))).substr(0, 1023);
    const std::string rest = "f@7 g) " + message + "\n";
    const size_t length = 27 + rest.size();
    const bool movesOn = before > kLogSplitBytes;
    const std::string &target = movesOn ? next : current;
    const std::string tail = Tail(target, length);
    if (!IsStamp(tail.substr(0, 27)) || tail.substr(27) != rest)
        abort();
    if (movesOn ? SizeOf(current) != before || SizeOf(next) != static_cast<long long>(length)
                : SizeOf(current) != before + static_cast<long long>(length) || SizeOf(next) != -1)
        abort();
    if (movesOn) {
        unlink(current.c_str());
        ++s_index;
    }
    return 0;
}
