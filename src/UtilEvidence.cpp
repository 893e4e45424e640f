/*
 * Hands each point of the watchdog's loop to the functions that do its work, passing on their
 * order and holding no state but two paths.
 */
#include "UtilEvidence.h"

#include "Build.h"
#include "CoreBound.h"
#include "Crash.h"
#include "Deaths.h"
#include "main.h"
#include "WatchdogRoot.h"
#include "WorkDirs.h"

const char *g_pszServiceExecutable = kServicePath;
const char *const g_pszLogDir = kLogDir;

// Cut as the process table cuts names; a longer one would match no entry.
void EvidenceAfterTheSnapshot() { ReapEnded(QByteArray(kServiceName).left(kProcessNameLength)); }

void EvidenceAfterTheChecks(const QByteArray &pids)
{
    WatchInstances(g_pszProcDir, pids);
    NoteInstanceBuilds(g_pszProcDir, pids);
}

void EvidenceInAHealthyCycle()
{
    AskWantedVersions();
    CaptureCrashes();
}

void EvidenceAfterTheStop() { ReapEnded(QByteArray(kServiceName).left(kProcessNameLength)); }

void EvidenceBeforeTheStart() { BoundNextCore(); }

void EvidenceAfterTheStart()
{
    NoteStartedBuild();
    // Takes only crashes reaped since the last call, here or in a healthy cycle.
    CaptureCrashes();
}
