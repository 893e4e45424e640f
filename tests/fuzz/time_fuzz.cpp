// FormatLocalTime against Qt's own formatting, for every pattern in use, in zones with and without
// daylight-saving time, from the year 1 to 9999.
//
// Qt itself departs from the C library's local time in two ranges, on purpose (its documentation
// says so): before 1970 it applies no daylight-saving time, and after 2037 it borrows the rules of
// a day in 2037. There the two disagree only in zones that change their offset, so instants outside
// 1970 to 2037 are compared in fixed-offset zones only. The unit tests check such instants in
// Berlin against date(1).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QDateTime>

#include "../TestSupport.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

namespace {

const struct {
    const char *tz;
    bool fixedOffset;
} kZones[] = {
    {"UTC0", true}, {"XST-5:30", true}, {"XST+11", true}, {"XST-14", true}, {"XST+3:15", true},
    {"CET-1CEST,M3.5.0,M10.5.0/3", false}, {"Europe/Berlin", false}, {"America/New_York", false},
    {"Australia/Lord_Howe", false}, {"Asia/Kolkata", false},
};

constexpr long long kFirstMsecs = -62135596800000LL + 86400000LL;   // 0001-01-02 UTC
constexpr long long kLastMsecs = 253402300799999LL - 86400000LL;    // 9999-12-30 UTC
constexpr long long kQtSoundFirst = 0;                             // 1970-01-01 UTC
constexpr long long kQtSoundLast = 2145916799999LL - 86400000LL;   // 2037-12-30 UTC

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 9)
        return 0;
    const auto &zone = kZones[data[0] % (sizeof kZones / sizeof kZones[0])];
    uint64_t raw;
    memcpy(&raw, data + 1, sizeof raw);
    long long msecs;
    if (zone.fixedOffset) {
        msecs = kFirstMsecs + static_cast<long long>(raw % static_cast<uint64_t>(kLastMsecs - kFirstMsecs + 1));
    } else {
        msecs = kQtSoundFirst + static_cast<long long>(raw % static_cast<uint64_t>(kQtSoundLast - kQtSoundFirst + 1));
    }
    setenv("TZ", zone.tz, 1);
    tzset();

    const timespec instant = InstantOf(msecs);
    const QDateTime reference = QDateTime::fromMSecsSinceEpoch(msecs);
    for (const char *pattern : {kSnapshotTimePattern, kLogNameTimePattern, kLogLineTimePattern})
        if (FormatLocalTime(pattern, instant) != reference.toString(QString::fromLatin1(pattern)))
            abort();
    return 0;
}
