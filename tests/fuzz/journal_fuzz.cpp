// The journal entry encoder against a decoder of the test's own (tests/JournalDecoder.h): fields
// made from arbitrary bytes, values with line ends and zero bytes among them, must come back whole
// and in order. The input is split at 0xff bytes: a name from the first byte of each part, the
// rest its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../JournalDecoder.h"
#include "UtilJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const kNames[] = {"MESSAGE", "PRIORITY", "MESSAGE_ID", "WATCHDOG_SERVICE_PIDS", "CODE_FILE",
        "A", "WATCHDOG_REASON", "X_1"};
    JournalFields fields;
    const std::string input(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; at < input.size();) {
        size_t end = input.find('\xff', at);
        if (end == std::string::npos)
            end = input.size();
        const std::string part = input.substr(at, end - at);
        if (!part.empty())
            fields.emplace_back(kNames[static_cast<unsigned char>(part[0]) % 8],
                QByteArray(part.data() + 1, static_cast<int>(part.size() - 1)));
        at = end + 1;
    }

    const QByteArray entry = EncodeJournalEntry(fields);
    DecodedFields decoded;
    if (!DecodeJournalEntry(entry.toStdString(), &decoded) || decoded.size() != fields.size())
        abort();
    for (size_t i = 0; i < decoded.size(); ++i)
        if (decoded[i].first != fields[i].first || decoded[i].second != fields[i].second.toStdString())
            abort();
    return 0;
}
