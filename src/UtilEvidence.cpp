#include "UtilEvidence.h"

#include "UtilBuild.h"
#include "UtilCrash.h"
#include "UtilDeaths.h"
#include "WatchdogConfig.h"
#include "main.h"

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
