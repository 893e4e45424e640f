// Where the package root puts the service's executable and the log. Each build of the watchdog, one
// for each package root, defines these (src/UtilEvidence.cpp), so that this room is compiled once
// for every root and linked by each.
#pragma once

// A seam: tests of the build lookup point it at a file of their own.
extern const char *g_pszServiceExecutable;
extern const char *const g_pszLogDir;
