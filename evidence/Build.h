// The build of the service each event is about: the GNU build-id of the executable the instance
// ran (WATCHDOG_SERVICE_BUILD_ID, "none" where it has none) and, where a Debian package owns the
// service's executable, that package's version (WATCHDOG_SERVICE_VERSION). Read once for each
// instance, as a presence check first lists it (its /proc/PID/exe, only of the watchdog's own
// user's instances) or else as the executable stood at the instance's start; the version once
// for each new build, after the start or in a healthy cycle, never between a failed check and
// its restart. A healthy cycle reads nothing more.
#pragma once

#include <QByteArray>

#include "Root.h"

#include "UtilJournal.h"

// Notes the build of the executable the start just made ran.
void NoteStartedBuild();

// Notes the build of each instance listed (pids, blank-separated, in procDir, a /proc tree) not
// yet known, with its version where dpkg was asked for it already.
void NoteInstanceBuilds(const char *procDir, const QByteArray &pids);

// Asks dpkg the version of a listed instance's build that NoteInstanceBuilds did not know; a
// query that gave no answer (in time, or at all) is not made again for kPackageQueryRetrySeconds.
void AskWantedVersions();

// The first instance listed since the last start: the one an hourly restart stops, as noted while
// it ran (also when the watchdog itself started after it).
QByteArray ListedInstance();

// The build fields of the instance pid (the first of a blank-separated list), or where it is not
// known, of the executable the last start ran; empty before any start and any instance.
JournalFields BuildFields(const QByteArray &pids);

// The build fields of the service's executable as it is now, for the watchdog's start.
JournalFields FileBuildFields();

// Forgets every build: for tests, as at process start.
void ForgetBuilds();

// "dpkg-query", found on the search path, and the service's executable (Root.h): tests point them
// at a stand-in and a file of their own, since the test root's is the stand-in service.
extern const char *g_pszPackageQuery;
// How long a query of dpkg may take (kPackageQuerySeconds): tests of a stalled one shorten it.
extern int g_iPackageQueryMs;
