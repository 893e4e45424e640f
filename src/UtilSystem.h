// Small POSIX stand-ins for what the watchdog would otherwise take from Qt. QDateTime looks the time
// zone up three times per reading and its pattern formatting pulls in most of QLocale; QDir's path
// creation pulls in its own share: together they made a log line several times dearer than its
// three system calls and the resident watchdog a fifth bigger than a bare Qt application. Qt's
// file classes, which only the presence check used, mapped another half megabyte of Qt's code.
#pragma once

#include <climits>
#include <ctime>

#include <QByteArray>
#include <QString>

// The local time as text, in the part of Qt's date-time pattern language the watchdog uses: yyyy,
// MM, dd, hh, mm, ss and zzz; every other character is copied.
QString FormatLocalTime(const char *pattern, const timespec &instant);
QString FormatLocalTime(const char *pattern); // now

// Creates a directory and its missing parents, from the root down, each with 0777 less the
// file-creation mask; stops at the first part that exists as something else or cannot be made.
void MakePath(const char *path);

// true when path names a directory, or a symbolic link to one.
bool IsDirectory(const char *path);

// Reads the file at path into bytes, the whole of it or its first limit bytes; answers 0, or the
// error number of what failed (bytes then holds what was read before it).
int ReadFileBytes(const char *path, QByteArray *bytes, int limit = INT_MAX);

// Why nothing can be written into the directory dir, as ", WHY" (its path is no directory, its
// file system is read-only or full, it may not be written); empty where none of these is seen.
QByteArray WhyNotWritable(const char *dir);

// The seconds the monotonic clock has advanced since from, a reading of it.
double SecondsSince(const timespec &from);

// The text of an error number (strerror_r's), in a buffer of the call's own.
QByteArray ErrorText(int error);

// The clocks the heartbeat's age and the restart history are judged by. The watchdog never changes
// it; tests point it at a clock of their own, to step it and to run hours in milliseconds.
extern int (*g_pfnClockGetTime)(clockid_t clock, timespec *time);
