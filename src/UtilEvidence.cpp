#include "UtilEvidence.h"

#include "Build.h"
#include "Crash.h"
#include "WorkDirs.h"
#include "Deaths.h"
#include "main.h"
#include "WatchdogRoot.h"

const char *g_pszServiceExecutable = kServicePath;
const char *const g_pszLogDir = kLogDir;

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

void EvidenceAfterTheStart()
{
    NoteStartedBuild();
    CaptureCrashes();
}
