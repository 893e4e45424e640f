// The evidence the loop takes of the service's instances, at the points of its algorithm where it
// can: each call is one point, its steps in the order that point needs, so that the loop shows
// when each is taken and no step can be moved to where it would harm a restart.
#pragma once

#include <QByteArray>

// Within the presence check, once its snapshot is taken and before it is judged: every instance
// that ended reaped and its death said, so that a death comes before the check's line that the
// service is gone, however long ps took, and its zombie, which ps still lists, is not counted.
void EvidenceAfterTheSnapshot();

// After the checks, whatever they found: where each instance listed (pids, blank-separated) works
// and what its core may take there, and which build each runs (read from /proc, no command run).
void EvidenceAfterTheChecks(const QByteArray &pids);

// In a healthy cycle only, never between a failed check and its restart: the version of a build
// first listed (dpkg may stall), the crashes of instances beside the one running.
void EvidenceInAHealthyCycle();

// After the stop: every instance it ended reaped, so that none stands as a zombie beside its
// successor, and its death known for what comes after.
void EvidenceAfterTheStop();

// Before the start: what a core of the instance about to start may take, before it can crash (it
// inherits the watchdog's own limit until the next cycle bounds its own).
void EvidenceBeforeTheStart();

// After the start, once the successor runs (it waits for neither): its build, and the crashes of
// the instances it replaced.
void EvidenceAfterTheStart();
