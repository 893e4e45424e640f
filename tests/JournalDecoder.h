// Reads a datagram of the journal's native protocol back into its fields, as the journal would:
// "NAME=value\n", or "NAME\n", a 64-bit little-endian length, the value and "\n". Answers false
// for anything else.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using DecodedFields = std::vector<std::pair<std::string, std::string>>;

inline bool DecodeJournalEntry(const std::string &entry, DecodedFields *fields)
{
    fields->clear();
    size_t at = 0;
    while (at < entry.size()) {
        const size_t end = entry.find_first_of("=\n", at);
        if (end == std::string::npos || end == at)
            return false;
        std::string name = entry.substr(at, end - at);
        if (entry[end] == '=') {
            const size_t lineEnd = entry.find('\n', end + 1);
            if (lineEnd == std::string::npos)
                return false;
            fields->emplace_back(std::move(name), entry.substr(end + 1, lineEnd - end - 1));
            at = lineEnd + 1;
            continue;
        }
        if (entry.size() - (end + 1) < 8)
            return false;
        uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
            length = length << 8 | static_cast<unsigned char>(entry[end + 1 + static_cast<size_t>(i)]);
        const size_t value = end + 9;
        if (length > entry.size() - value || entry.size() - value - length < 1 || entry[value + length] != '\n')
            return false;
        fields->emplace_back(std::move(name), entry.substr(value, length));
        at = value + length + 1;
    }
    return true;
}
