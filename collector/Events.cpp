/*
 * Makes a HangEvent of a journal entry. EventFromEntry sees the entry only through a function that
 * gives a field by name, so it does not depend on how the entry is stored; ParseHangEvent supplies
 * one over a line of JSON and then adds the threads. The message ID decides the kind and which
 * fields are read, and the build, machine and clocks follow for all kinds alike.
 */
#include "Events.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "FailureTable.h"
#include "WatchdogConfig.h"

// The bytes [104,105] give "hi". A field given twice is an array of values, whose first is read
// the same way: [[104,105],"x"] gives "hi" too. Null, an object or a bare number gives nothing.
static QByteArray FieldValue(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().toUtf8();
    if (!value.isArray() || value.toArray().isEmpty())
        return QByteArray();
    const QJsonArray array = value.toArray();
    if (!array.first().isDouble())
        return FieldValue(array.first());
    QByteArray bytes;
    for (const QJsonValue &byte : array)
        bytes += static_cast<char>(byte.toInt());
    return bytes;
}

// WATCHDOG_CRASH_NOT_REPORTED: decimal digits, however many (too many for a number: the most there
// is); anything else, none.
static long long LeftOut(const QByteArray &text)
{
    // toLongLong would also take a sign or spaces around the number. With digits only, all that
    // can still fail below is a number too large.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    bool ok = false;
    const long long n = text.toLongLong(&ok);
    return ok ? n : LLONG_MAX;
}

// The event is overwritten even where the result is false, so its contents count only after true.
bool EventFromEntry(const EntryField &field, HangEvent *event)
{
    const QByteArray id = field("MESSAGE_ID");
    *event = HangEvent();
    if (id == kEventHeartbeatTimeout) {
        event->signature = field("WATCHDOG_HANG_SIGNATURE");
        event->where = field("WATCHDOG_HANG_WHERE");
    } else if (id == kEventCrash) {
        event->kind = HangEvent::Crash;
        event->signature = field("WATCHDOG_CRASH_SIGNATURE");
        event->where = field("WATCHDOG_CRASH_WHERE");
        // The reported crash itself and those left out: 4 left out make 5. The sum saturates, as
        // LeftOut may give LLONG_MAX.
        event->count = SaturatingAdd(1, LeftOut(field("WATCHDOG_CRASH_NOT_REPORTED")));
    } else if (id == kEventCrashesNotReported) {
        // The crashes a printer left out in a crash loop, once it was over: no crash of its own.
        event->kind = HangEvent::Crash;
        event->signature = field("WATCHDOG_CRASH_SIGNATURE");
        event->where = field("WATCHDOG_CRASH_WHERE");
        event->count = LeftOut(field("WATCHDOG_CRASH_NOT_REPORTED"));
        event->leftOut = true;
        if (event->count == 0)
            return false;
    } else if (id == kEventServiceNotFound) {
        event->kind = HangEvent::Death;
        event->death = field("WATCHDOG_DEATH");
    } else if (id == kEventHourlyRestart) {
        event->kind = HangEvent::Hourly;
    } else {
        return false;
    }
    // Only restarts carry cycles. A crash keeps 0 and so adds no hours to its build.
    if (event->kind != HangEvent::Crash)
        event->cycles = LeftOut(field("WATCHDOG_CYCLE")); // digits, as a count is
    // Cut before the table makes a key of it: ids alike in their first kTableBuildBytes share a
    // row.
    event->buildId = field("WATCHDOG_SERVICE_BUILD_ID").left(kTableBuildBytes);
    event->version = field("WATCHDOG_SERVICE_VERSION").left(kTableBuildBytes);
    // No longer than a real machine's: a longer one was made up, and is kept only so far.
    event->hostname = field("_HOSTNAME").left(kTableHostNameBytes);
    event->machineId = field("_MACHINE_ID").left(kTableMachineIdBytes);
    event->realtimeUsec = field("__REALTIME_TIMESTAMP").toLongLong();
    event->boot = field("_BOOT_ID");
    const QByteArray monotonic = field("__MONOTONIC_TIMESTAMP");
    event->monotonic = monotonic.toULongLong();
    // The same entry sent again gives the same text. CountedBefore goes by its hash where the boot
    // or the monotonic time is missing.
    event->entry = event->machineId + " " + event->boot + " " + monotonic + " " + QByteArray::number(event->realtimeUsec);
    return true;
}

bool ParseHangEvent(const QByteArray &jsonLine, HangEvent *event)
{
    // A line that is not a JSON object gives an empty one, in which every field reads as empty.
    const QJsonObject entry = QJsonDocument::fromJson(jsonLine).object();
    const auto field = [&entry](const char *name) { return FieldValue(entry.value(QLatin1String(name))); };
    if (!EventFromEntry(field, event))
        return false;
    if (event->kind == HangEvent::Hourly || event->kind == HangEvent::Death)
        return true;
    event->threads = field(event->kind == HangEvent::Crash ? "WATCHDOG_CRASH_THREADS" : "WATCHDOG_HANG_THREADS");
    return true;
}
