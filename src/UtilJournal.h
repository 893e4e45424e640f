// The journal's native protocol: one datagram an entry, made of fields a fleet tool can filter on,
// where a line on standard error gives the journal a priority and a sentence only.
#pragma once

#include <utility>
#include <vector>

#include <QByteArray>

// Field names are upper-case letters, digits and "_", not beginning with "_"; values any bytes.
using JournalFields = std::vector<std::pair<const char *, QByteArray>>;

// Each field as "NAME=value\n"; one whose value holds a line end as "NAME\n", the value's length
// as 64-bit little-endian, the value and "\n".
QByteArray EncodeJournalEntry(const JournalFields &fields);

// Sends one entry to the journal's socket without waiting; false when it was not taken.
bool JournalSend(const QByteArray &entry);

// "/run/systemd/journal/socket"; tests point it at a socket of their own.
extern const char *g_pszJournalSocket;
