// The restart history: a service restarted for failed checks again and again is flagged as
// failing, so that a fleet can tell it from one restarted now and then, and as recovered once it
// has gone a whole window without; the restarts themselves go on exactly as ever.
#pragma once

#include <QString>

// After a restart: one for a failed check counts toward the flag, the hourly one does not. Flags a
// service restarted kRestartLoopCount times for failed checks within the window, once a window
// for as long as it goes on. restarts (since the watchdog started) goes into the event.
void NoteRestart(const char *reason, bool forFailedCheck, int restarts);

// In a cycle without a failed check: true when a failing service has just gone a whole window
// without a restart for one, and so recovered (logged).
bool NoteRecovery();

// Whether the service is flagged as failing, and the restarts for failed checks in the window.
bool IsFailing();
int FailedRestartsInWindow();

// What systemctl status shows after a restart: its reason and when, and how many since the
// watchdog started at since; first of all, that the service keeps failing.
void ReportRestart(const QString &reason, int restarts, const QString &since);
// The same once a failing service has recovered.
void ReportRecovery(int restarts, const QString &since);

// Forgets the history, as at process start (tests).
void ForgetRestartHistory();
