// Arbitrary bytes as a process snapshot: the watchdog's reading against the rule written out
// again here without Qt. Each line (up to and with its line feed) counts when its bytes up to the
// first zero byte, split at blanks (U+0020 only) with empty parts dropped, have a fourth field that
// equals the process name without regard to case once white space is trimmed from both ends,
// where white space is Qt's: tab to carriage return, the blank, U+0085 and U+00A0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <QByteArray>

#include "main.h"

namespace {

bool IsQtSpace(unsigned char c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0;
}

bool ListsService(std::string line, const std::string &processName)
{
    line = line.substr(0, line.find('\0'));
    std::vector<std::string> fields;
    for (size_t start = 0; start <= line.size();) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        if (end > start)
            fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < 4)
        return false;
    std::string field = fields[3];
    while (!field.empty() && IsQtSpace(static_cast<unsigned char>(field.back())))
        field.pop_back();
    size_t first = 0;
    while (first < field.size() && IsQtSpace(static_cast<unsigned char>(field[first])))
        ++first;
    field = field.substr(first);
    if (field.size() != processName.size())
        return false;
    // Only ASCII letters fold to ASCII letters; no other Latin-1 character folds to one.
    for (size_t i = 0; i < field.size(); ++i) {
        const unsigned char a = static_cast<unsigned char>(field[i]), b = static_cast<unsigned char>(processName[i]);
        const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(a) != lower(b))
            return false;
    }
    return true;
}

int ModelCount(const std::string &snapshot, const std::string &processName)
{
    int matches = 0;
    for (size_t start = 0; start < snapshot.size();) {
        size_t end = snapshot.find('\n', start);
        end = end == std::string::npos ? snapshot.size() : end + 1;
        matches += ListsService(snapshot.substr(start, end - start), processName);
        start = end;
    }
    return matches;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string processName = std::string(kServiceName).substr(0, kProcessNameLength);
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const QByteArray snapshot(bytes.data(), static_cast<int>(bytes.size()));
    const int counted = CountListedLines(snapshot, QString::fromLatin1(processName.c_str()));
    if (counted != ModelCount(bytes, processName))
        abort();
    return 0;
}
