// A command the shell could not run at all (no process left to fork at the unit's task limit, a
// shell or a tool missing), told apart from one that ran and answered: the watchdog must not take
// the first for what the command would have found, and must do the command's work itself.
#pragma once

#include <cstdint>

#include <QByteArray>

#include "UtilJournal.h"

// Which exit statuses of a command only the shell gives, beside that of a shell that could not be
// started at all (system()'s -1, or the 127 glibc answers for it, with errno set).
enum class ShellStatuses : std::uint8_t {
    None,        // the command's own status may be any: a pipeline's (the presence check's)
    OwnFailures, // 2 (dash's "Cannot fork", a redirection it could not make), 126 and 127: the command
                 // itself answers only 0 and 1 (killall)
    AnyFailure,  // every status but 0: the command goes to the background and its own status is
                 // never seen (the start)
};

// Why the shell could not run a command, from system()'s answer and the errno it left (cleared
// before the call); empty where it ran.
QByteArray CommandNotRun(int status, int error, ShellStatuses statuses);

// A command's name for the log: its text up to its first argument or pipe ("ps -A", "killall
// -KILL", "nohup").
QByteArray CommandName(const char *format);

// Logs "cannot run NAME: REASON; INSTEAD" and sends it to the journal as an event, the fields
// given added; the same command's next line comes kCommandReportSeconds later at the earliest
// (by the boot clock), and says how many were left out meanwhile. A command that cannot run
// cannot run in every cycle: a line each second would outgrow the log's bound.
void ReportCommandNotRun(const char *file, int line, const char *function, const char *format,
    const QByteArray &reason, const QByteArray &instead, const JournalFields &fields = {});

// Forgets when each command was last reported, as at process start.
void ForgetCommandReports();
