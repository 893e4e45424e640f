// systemd-coredump's journal entry for a crashed instance, where core_pattern hands cores to it.
#pragma once

#include <ctime>

#include <QByteArray>

#include "Deaths.h"

struct CoredumpTrace {
    QByteArray message;    // its stack trace text
    QByteArray executable; // the executable's name as the trace gives it
};

// The entry for crash, written since it started by systemd-coredump itself (root, or the user it
// runs as: no other can give an entry those trusted fields), asked of journalctl within the time
// left since began; false where there is none (yet), and why in failure where it could not be asked.
bool CoredumpRecord(const Crash &crash, const timespec &began, CoredumpTrace *record, QByteArray *failure);
