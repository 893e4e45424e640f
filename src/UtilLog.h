// Diagnostic log: one line per call, time-stamped and naming its call site, appended to numbered
// files of about 1 MiB in the package root's log directory.
#pragma once

#include <QString>

#include "UtilJournal.h"

// true starts a new series of files named after this moment; false stops writing.
void SetLogEnable(bool enable);

// Appends one line made of the call site and the printf-style format with its arguments.
// format is taken by value: the last parameter before "..." must not be a reference (va_start).
void WriteStringLog(const char *file, int line, const char *function, QString format, ...);

// The same, with the syslog priority (LOG_WARNING, LOG_NOTICE, ...) the line carries when it also
// goes to the journal; WriteStringLog's lines carry LOG_INFO. The file log is the same for both.
void WriteStringLogAt(int priority, const char *file, int line, const char *function, QString format, ...);

// The same, for a decision a fleet tool counts: the journal also gets the event's fields
// (MESSAGE_ID and those that describe it). The file log is the same as for any line.
void WriteEventLog(int priority, const JournalFields &event, const char *file, int line, const char *function,
    QString format, ...);
