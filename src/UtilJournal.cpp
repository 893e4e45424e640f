/*
 * Turns a list of fields into one datagram and hands it to the journal's socket. The caller
 * encodes an entry first and passes the bytes on; the socket is opened at the first send and kept,
 * so later sends share its descriptor.
 */
#include "UtilJournal.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

const char *g_pszJournalSocket = "/run/systemd/journal/socket";

static int s_iJournalSocket = -1;

QByteArray EncodeJournalEntry(const JournalFields &fields)
{
    QByteArray entry;
    for (const auto &field : fields) {
        entry.append(field.first);
        const QByteArray &value = field.second;
        if (!value.contains('\n')) {
            entry.append('=').append(value).append('\n');
            continue;
        }
        entry.append('\n');
        auto length = static_cast<unsigned long long>(value.size());
        // Lowest byte first, whatever the machine's own order: a length of 300 (0x12c) goes out as
        // 2c 01 and six zero bytes.
        for (int i = 0; i < 8; ++i, length >>= 8)
            entry.append(static_cast<char>(length & 0xff));
        entry.append(value).append('\n');
    }
    return entry;
}

bool JournalSend(const QByteArray &entry)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t length = strlen(g_pszJournalSocket);
    // A path that would just fill the field is refused too: the zeroed address must keep a null
    // after it.
    if (length >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, g_pszJournalSocket, length);
    // Close-on-exec: the shell and the service must not inherit it.
    if (s_iJournalSocket < 0)
        s_iJournalSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Never waits for a journal that is busy or gone; the caller falls back to standard error.
    return s_iJournalSocket >= 0
        && sendto(s_iJournalSocket, entry.constData(), static_cast<size_t>(entry.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&address), sizeof address)
        == static_cast<ssize_t>(entry.size());
}
