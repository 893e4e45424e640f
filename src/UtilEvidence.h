// The evidence the loop takes of the service's instances, at the points of its algorithm where it
// can: each call is one point, its steps in the order that point needs, so that the loop shows
// when each is taken and no step can be moved to where it would harm a restart.
#pragma once

#include <QByteArray>

// After the checks, whatever they found: where each instance listed (pids, blank-separated) works
// and what its core may take there, and which build each runs (read from /proc, no command run).
void EvidenceAfterTheChecks(const QByteArray &pids);

// In a healthy cycle only, never between a failed check and its restart: the version of a build
// first listed (dpkg may stall), the crashes of instances beside the one running.
void EvidenceInAHealthyCycle();

// After the stop: every instance it ended reaped, so that none stands as a zombie beside its
// successor, and its death known for what comes after.
void EvidenceAfterTheStop();

// After the start, once the successor runs (it waits for neither): its build, and the crashes of
// the instances it replaced.
void EvidenceAfterTheStart();
