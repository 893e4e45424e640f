#include "UtilNotify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <syslog.h>

#include "WatchdogConfig.h"

static int s_iNotifySocket = -1;
static sockaddr_un s_addrNotify;
static socklen_t s_iNotifyAddrLength = 0;
static bool s_bKeepAlive = false;
static bool s_bJournal = false;

// "/path" or "@abstract name"; anything else (vsock, too long, empty) is not spoken.
static void TakeNotifySocket(const char *name)
{
    s_iNotifyAddrLength = 0;
    if (name == nullptr || (name[0] != '/' && name[0] != '@') || name[1] == '\0')
        return;
    const size_t length = strlen(name);
    if (length > sizeof s_addrNotify.sun_path - (name[0] == '/' ? 1 : 0))
        return;
    memset(&s_addrNotify, 0, sizeof s_addrNotify);
    s_addrNotify.sun_family = AF_UNIX;
    memcpy(s_addrNotify.sun_path, name, length);
    if (name[0] == '@')
        s_addrNotify.sun_path[0] = '\0'; // an abstract name is exactly as long as the address says
    s_iNotifyAddrLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    // Close-on-exec: the shell and the service must not inherit it.
    if (s_iNotifySocket < 0)
        s_iNotifySocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// JOURNAL_STREAM is "device:inode" of the journal's socket; standard error is the journal only if
// it still is that very socket (not, say, redirected by whoever started us).
static bool StandardErrorIsJournal(const char *stream)
{
    if (stream == nullptr)
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long device = strtoull(stream, &end, 10);
    if (end == stream || *end != ':' || errno != 0)
        return false;
    const char *const inodeText = end + 1;
    const unsigned long long inode = strtoull(inodeText, &end, 10);
    struct stat status;
    return end != inodeText && *end == '\0' && errno == 0 && fstat(STDERR_FILENO, &status) == 0
        && status.st_dev == device && status.st_ino == inode;
}

// NOLINTBEGIN(concurrency-mt-unsafe): the environment is read and changed once, at start, while
// the watchdog has one thread.
void NotifyTakeEnvironment()
{
    TakeNotifySocket(getenv("NOTIFY_SOCKET"));
    // Keep-alives are for us when WATCHDOG_USEC is a positive number and WATCHDOG_PID, if set, is ours.
    const char *const usec = getenv("WATCHDOG_USEC");
    const char *const pid = getenv("WATCHDOG_PID");
    s_bKeepAlive = s_iNotifyAddrLength > 0 && usec != nullptr && strtoull(usec, nullptr, 10) > 0
        && (pid == nullptr || strtol(pid, nullptr, 10) == static_cast<long>(getpid()));
    s_bJournal = StandardErrorIsJournal(getenv("JOURNAL_STREAM"));
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}
// NOLINTEND(concurrency-mt-unsafe)

static void Notify(const char *message, size_t length)
{
    if (s_iNotifySocket < 0 || s_iNotifyAddrLength == 0)
        return;
    // Never waits for a receiver that is gone, full or re-executing; an undelivered message is
    // simply lost, and a missed keep-alive is the one thing the supervisor acts on.
    [[maybe_unused]] const ssize_t sent = sendto(s_iNotifySocket, message, length, MSG_DONTWAIT | MSG_NOSIGNAL,
        reinterpret_cast<const sockaddr *>(&s_addrNotify), s_iNotifyAddrLength);
}

void NotifyReady()
{
    static const char message[] = "READY=1";
    Notify(message, sizeof message - 1);
}

void NotifyKeepAlive()
{
    static const char message[] = "WATCHDOG=1";
    if (s_bKeepAlive)
        Notify(message, sizeof message - 1);
}

void NotifyStatus(const QByteArray &text)
{
    if (s_iNotifyAddrLength == 0)
        return;
    const QByteArray message = "STATUS=" + text;
    Notify(message.constData(), static_cast<size_t>(message.size()));
}

void JournalWrite(int priority, const QByteArray &line, const char *file, int codeLine, const char *function,
    const JournalFields &event)
{
    if (!s_bJournal)
        return;
    // The fields the journal gives a line of standard error, and what it cannot know: where the
    // line was written, and the event's own.
    JournalFields fields = {{"MESSAGE", line.endsWith('\n') ? line.left(line.size() - 1) : line},
        {"PRIORITY", QByteArray::number(priority)}, {"SYSLOG_FACILITY", QByteArray::number(LOG_DAEMON >> 3)},
        {"SYSLOG_IDENTIFIER", kWatchdogName}, {"CODE_FILE", file}, {"CODE_LINE", QByteArray::number(codeLine)},
        {"CODE_FUNC", function}};
    fields.insert(fields.end(), event.begin(), event.end());
    if (JournalSend(EncodeJournalEntry(fields)))
        return;
    const QByteArray text = "<" + QByteArray::number(priority) + ">" + line;
    // The journal's stream is a socket: send() without waiting leaves the descriptor's own flags,
    // shared with every child, alone. A line the journal cannot take now is dropped.
    const size_t length = static_cast<size_t>(text.size());
    if (send(STDERR_FILENO, text.constData(), length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == ENOTSOCK) {
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.constData(), length);
    }
}
