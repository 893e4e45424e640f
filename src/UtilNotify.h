// Talking to the init system that supervises the watchdog, where one does: readiness, keep-alive
// and a status text over its notification socket, and log lines into the journal with a syslog
// priority. Where nothing supervises, every function does nothing. None of them ever blocks, and
// a notification that cannot be delivered is dropped: the loop must go on whatever the init
// system is doing.
#pragma once

#include <QByteArray>

#include "UtilJournal.h"

// Reads NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID and JOURNAL_STREAM, and removes the first
// three from the environment: the service, started through the shell, must not notify in the
// watchdog's name nor believe a keep-alive is asked of it. Called once, before any command runs.
void NotifyTakeEnvironment();

// One datagram each: "READY=1", "WATCHDOG=1" (only when the supervisor asked for keep-alives),
// "STATUS=<text>".
void NotifyReady();
void NotifyKeepAlive();
void NotifyStatus(const QByteArray &text);

// When standard error is the journal's stream: sends the line (without its line end) as MESSAGE,
// with its priority, call site and the event's fields, through the journal's native protocol, or,
// when that fails, writes the line, prefixed "<priority>", to standard error. Otherwise nothing.
void JournalWrite(int priority, const QByteArray &line, const char *file, int codeLine, const char *function,
    const JournalFields &event);
