/*
 * Turns a command's wait status into a reason text, empty when the command counts as run, and logs
 * such a reason under the command's name. That name is cut from the format string and is also the
 * key by which repeats are held back, so it stays the same whatever arguments are filled in.
 */
#include "UtilCommand.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <QList>

#include <syslog.h>

#include "Repeats.h"
#include "UtilLog.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

static QList<RepeatedLine> s_listCommandReports; // by CommandName

// system()'s answer and an errno, both ints: swapped, every case of the table test fails at once.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
QByteArray CommandNotRun(int status, int error, ShellStatuses statuses)
{
    if (status == -1)
        return ErrorText(error);
    // A command ended by a signal has no exit code to read, and gives no reason.
    if (!WIFEXITED(status))
        return {};
    const int exit = WEXITSTATUS(status);
    // A command may itself end with 127, so only an errno beside it decides here, whatever
    // statuses says.
    if (exit == 127 && error != 0)
        return ErrorText(error);
    // Exit 1 gives a reason under AnyFailure but none under OwnFailures; exit 2 gives one under
    // both.
    const bool shells = statuses == ShellStatuses::AnyFailure ? exit != 0
        : statuses == ShellStatuses::OwnFailures             ? exit == 2 || exit == 126 || exit == 127
                                                             : false;
    return shells ? "the shell could not run it (status " + QByteArray::number(exit) + ")" : QByteArray();
}

QByteArray CommandName(const char *format)
{
    // "ls %s | wc" yields "ls"; a format with neither character is kept whole.
    QByteArray name(format, static_cast<int>(strcspn(format, "%|")));
    return name.trimmed();
}

// The call site as every log line takes it, then the command: swapped, the loop tests' lines differ.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void ReportCommandNotRun(const char *file, int line, const char *function, const char *format,
    const QByteArray &reason, const QByteArray &instead, const JournalFields &fields)
{
    const QByteArray name = CommandName(format);
    // Below 0 this report is dropped; above 0 it carries the number dropped before it.
    const int leftOut = SayAgainNow(&s_listCommandReports, name);
    if (leftOut < 0)
        return;
    JournalFields event = {{"MESSAGE_ID", kEventCommandNotRun}, {"WATCHDOG_COMMAND", name},
        {"WATCHDOG_COMMAND_ERROR", reason}};
    event.insert(event.end(), fields.begin(), fields.end());
    QByteArray since;
    if (leftOut > 0) {
        event.emplace_back("WATCHDOG_COMMAND_NOT_REPORTED", QByteArray::number(leftOut));
        since = " (" + QByteArray::number(leftOut) + " more times since the last such line)";
    }
    WriteEventLog(LOG_ERR, event, file, line, function, "cannot run %s: %s; %s%s", name.constData(),
        reason.constData(), instead.constData(), since.constData());
}

void ForgetCommandReports() { s_listCommandReports.clear(); }
