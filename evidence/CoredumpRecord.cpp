/*
 * Asks journalctl for this boot's systemd-coredump entries with the crash's PID and fills record
 * from the first JSON line that passes three tests: who wrote it, when the core was taken, and
 * which program it names.
 */
#include "CoredumpRecord.h"

#include <pwd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "StackTool.h"
#include "WatchdogConfig.h"

// A value as journalctl -o json writes it: a string, or where it is no text, its bytes.
static QByteArray JsonValue(const QJsonValue &value)
{
    if (value.isString())
        return value.toString().toUtf8();
    // A missing field gives empty bytes here, so a line without _UID, a blank one included, fails
    // the number test in CoredumpRecord and is passed over.
    QByteArray bytes;
    for (const auto &byte : value.toArray())
        bytes += static_cast<char>(byte.toInt());
    return bytes;
}

bool CoredumpRecord(const Crash &crash, const timespec &began, CoredumpTrace *record, QByteArray *failure)
{
    const QByteArray match = "COREDUMP_PID=" + crash.pid, kind = QByteArray("MESSAGE_ID=") + kCoredumpMessageId;
    const char *const argv[] = {"journalctl", "--quiet", "--all", "--boot", "--output=json",
        "--output-fields=MESSAGE,COREDUMP_EXE,COREDUMP_TIMESTAMP,_UID", kind.constData(),
        match.constData(), nullptr};
    const QByteArray output = RunHelper(argv, -1, began, failure, "systemd");
    const passwd *const collector = getpwnam(kCoredumpUser); // NOLINT(concurrency-mt-unsafe): one thread
    for (const QByteArray &line : output.split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        bool isNumber = false;
        const uid_t user = JsonValue(entry.value("_UID")).toUInt(&isNumber);
        // The entry's time is in microseconds, startedAt in whole seconds worked out from clock
        // ticks: the second of slack below keeps rounding from losing a crash right after the
        // start.
        const long long at = JsonValue(entry.value("COREDUMP_TIMESTAMP")).toLongLong() / 1000000;
        if (!isNumber || (user != 0 && (collector == nullptr || user != collector->pw_uid)) || at < crash.startedAt - 1)
            continue;
        // Another program that got the PID since, and crashed too, is not the service.
        QByteArray exe = JsonValue(entry.value("COREDUMP_EXE"));
        // An executable replaced since the start carries this suffix of 10 characters; left on,
        // the name would not equal kServiceName.
        if (exe.endsWith(" (deleted)"))
            exe.chop(10);
        if (exe.mid(exe.lastIndexOf('/') + 1) != kServiceName)
            continue;
        record->message = JsonValue(entry.value("MESSAGE"));
        record->executable = exe.mid(exe.lastIndexOf('/') + 1);
        return true;
    }
    return false;
}

