// The watchdog's events as the table reads them from a printer's journal entry: every field a
// peer's input, cut to the table's bounds.
#pragma once

#include <cstdint>
#include <functional>

#include <QByteArray>

struct HangEvent {
    // Hourly: an hourly restart, which counts only for the hours its build ran.
    enum Kind : std::uint8_t { Hang, Crash, Death, Hourly } kind = Hang;
    // A crash event also counts the crashes of its signature the printer left out: a number the
    // printer writes, so every count saturates (SaturatingAdd) rather than overflow.
    long long count = 1;
    bool leftOut = false; // only crashes left out, counted at the end of a crash loop: no threads
    QByteArray death; // a death's words: "exit status 3", "SIGKILL, OOM killer"
    QByteArray signature;
    QByteArray where;
    QByteArray threads;
    QByteArray hostname;
    QByteArray machineId;
    long long realtimeUsec = 0;
    // The build of the service it is about (kTableBuildBytes of each), and for a restart the cycles
    // since the last one, each about a second: how long that build ran.
    QByteArray buildId;
    QByteArray version;
    long long cycles = 0;
    // The printer's entry: its machine, boot and both clocks. systemd-journal-upload sends an entry
    // again where it did not learn that the collector took it (the collector went away meanwhile,
    // a POST broke: the whole batch from its saved cursor), and the collector then holds it twice.
    QByteArray entry;
    QByteArray boot;
    unsigned long long monotonic = 0; // microseconds since the boot; 0 where not given
    // Where the reader found a hang or crash, to read its threads if it is its signature's example:
    // the file (by the reader's index) and the entry's cursor.
    int file = -1;
    QByteArray cursor;
};

// An entry's field by name ("MESSAGE_ID", "__REALTIME_TIMESTAMP", "_BOOT_ID"), empty where it has
// none.
using EntryField = std::function<QByteArray(const char *name)>;
// The event an entry is; false where it is none of the watchdog's restarts (heartbeat timeout,
// service not found, hourly restart), crash events or crashes left out. A hang's or a crash's
// signature and a death's words may be empty (no capture, an older watchdog): it then counts for
// its build only. The threads field is left out (read it only for an example: it is the longest).
bool EventFromEntry(const EntryField &field, HangEvent *event);
// One line of journalctl -o json, threads too. A field given as bytes (a JSON array of numbers) is
// taken as those bytes; one given more than once, by its first value.
bool ParseHangEvent(const QByteArray &jsonLine, HangEvent *event);
