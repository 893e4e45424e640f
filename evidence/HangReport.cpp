/*
 * Turns captured instances into text, in full for a report file and condensed for the journal
 * event, and keeps the report files within their bound. A caller asks EarlierHangReport whether
 * the signature already has a recent report, and otherwise builds the text and passes it to
 * WriteHangReport with a path from HangReportPath. WriteHangReport deletes the oldest files,
 * writes the new one and notes it in s_listReported, the list that EarlierHangReport searches.
 * That list lives in memory only, so a restarted watchdog starts with none.
 */
#include "HangReport.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QHash>

#include "FrameText.h"
#include "HangSignature.h"
#include "Root.h"
#include "UtilSystem.h"
#include "WatchdogConfig.h"

// Signatures reported, with when (boot clock, seconds) and where; the oldest first, at most
// kHangReportsKept, as many as there can be report files.
struct ReportedHang {
    QByteArray signature;
    long long at;
    QByteArray path;
};
static QList<ReportedHang> s_listReported;

void ForgetHangReports() { s_listReported.clear(); }

static QByteArray BaseName(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

// A thread as the kernel shows it: its name, state, system call and wait channel.
static QByteArray KernelLine(const ThreadView &thread)
{
    if (thread.state == 0) // read from a core: the kernel's view of it is gone
        return thread.name;
    return thread.name + ": " + thread.state + ", "
        + (thread.syscall.isEmpty() ? QByteArray("no system call") : "system call " + thread.syscall)
        + (thread.waitChannel.isEmpty() ? QByteArray() : ", wait channel " + thread.waitChannel);
}

// Hands over to the FrameText of FrameText.h, chosen by the argument's type, so reports and events
// use the form that ParseFrameText reads back. The module's directory is dropped here.
static QByteArray FrameText(const StackFrame &frame)
{
    return FrameText(FrameParts {BaseName(frame.module), frame.buildId, frame.offset, frame.function});
}

// The key is the one JudgeHang hashes into a hang's signature, so comparing two reports shows
// which thread set their signatures apart. A thread read from a core has state 0 and gets no
// kernel stack section at all, rather than "not readable".
static QByteArray ThreadText(const InstanceView &instance, const ThreadView &thread)
{
    QByteArray text = "  thread " + thread.tid + " " + KernelLine(thread) + "\n";
    text += "    key: " + ThreadKey(instance, thread) + "\n";
    if (thread.state != 0)
        text += thread.kernelStack.isEmpty() ? QByteArray("    kernel stack: not readable\n")
                                         : QByteArray("    kernel stack:\n");
    for (const QByteArray &frame : thread.kernelStack)
        text += "      " + frame + "\n";
    if (!thread.frames.isEmpty())
        text += "    user frames:\n";
    for (int i = 0; i < thread.frames.size(); ++i)
        text += "      #" + QByteArray::number(i) + " " + FrameText(thread.frames.at(i)) + "\n";
    return text;
}

// Threads count as alike when their whole line matches, name included; frames beyond
// kHangThreadsFrames are not compared. lines and alike run in parallel, and seen maps a line to
// its index in both, so the order stays that of first appearance.
QByteArray HangThreadsText(const QList<InstanceView> &instances)
{
    QList<QByteArray> lines;
    QList<int> alike;
    QHash<QByteArray, int> seen; // a line's index: thousands of threads are not compared each with each
    int threads = 0;
    for (const InstanceView &instance : instances)
        for (const ThreadView &thread : instance.threads) {
            QByteArray line = KernelLine(thread);
            for (int i = 0; i < thread.frames.size() && i < kHangThreadsFrames; ++i)
                line += kFrameSeparator + FrameText(thread.frames.at(i));
            if (thread.frames.size() > kHangThreadsFrames)
                line += " | ...";
            ++threads;
            const auto at = seen.constFind(line);
            if (at != seen.constEnd()) {
                ++alike[*at];
            } else {
                seen.insert(line, static_cast<int>(lines.size()));
                lines.append(line);
                alike.append(1);
            }
        }
    // Room for the last line, which says how many were left out.
    const int room = kHangThreadsBytes - 64;
    QByteArray text;
    int shown = 0;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = (alike.at(i) > 1 ? QByteArray::number(alike.at(i)) + " threads " : QByteArray()) + lines.at(i);
        if (text.size() + line.size() + 1 > room) {
            if (!text.isEmpty())
                break;
            // Only a first line too long by itself gets here. It is cut to fill the room exactly:
            // room - 5 bytes, 4 for " ..." and 1 for the newline. The event thus names at least
            // one thread whenever there is one.
            line = line.left(room - 5) + " ...";
        }
        text += line + "\n";
        shown += alike.at(i);
    }
    // Both numbers count threads, not lines: if a line for 8 threads fits and two single ones do
    // not, shown is 8 of 10 and the text says 2 more.
    if (shown < threads)
        text += "and " + QByteArray::number(threads - shown) + " threads more, in the report\n";
    return text;
}

// A negative heartbeatAge means that the heartbeat was not read. The signature and where are taken
// as given, not worked out from instances.
QByteArray HangReportText(long long heartbeatAge, const QList<InstanceView> &instances, int unlisted,
    const QByteArray &signature, const QByteArray &where, double seconds)
{
    QByteArray text = QByteArray(kWatchdogName) + ": " + kServiceName + " hung, captured "
        + FormatLocalTime(kStatusTimePattern).toLatin1() + " in " + QByteArray::number(seconds, 'f', 2) + " s\n";
    text += "heartbeat: " + (heartbeatAge >= 0 ? QByteArray::number(heartbeatAge) + " s old" : "not read")
        + " (limit " + QByteArray::number(kHeartbeatLimitSeconds) + " s)\n";
    text += "signature: " + signature + "\nwhere: " + where + "\n";
    text += "Frames: module [build-id] +offset within the module, function where the module has a symbol.\n"
            "To symbolise: install the module's -dbgsym package, then eu-addr2line -f -e <module> <offset>.\n";
    for (const InstanceView &instance : instances) {
        text += "\nprocess " + instance.pid + " " + instance.executable + "\n";
        if (!instance.own) {
            text += "  user " + instance.user + ", not the watchdog's: neither attached to nor read\n";
            continue;
        }
        if (!instance.framesNote.isEmpty())
            text += "  user frames " + instance.framesNote + "\n";
        for (const ThreadView &thread : instance.threads)
            text += ThreadText(instance, thread);
    }
    if (unlisted > 0)
        text += "\nand " + QByteArray::number(unlisted) + " more processes of other users under the service's name\n";
    // The marker's own length is taken off first, so a cut report is exactly kHangReportBytes
    // long. The cut goes by bytes and may fall in the middle of a line.
    if (text.size() > kHangReportBytes) {
        const QByteArray cut = "... cut at " + QByteArray::number(kHangReportBytes) + " bytes\n";
        text.truncate(kHangReportBytes - cut.size());
        text += cut;
    }
    return text;
}

// Threads are written in the order given: the crashed one comes first only because the caller put
// it first, as JudgeCrash also expects.
QByteArray CrashReportText(const QByteArray &words, const InstanceView &instance, const QByteArray &signature,
    const QByteArray &where, double seconds)
{
    QByteArray text = QByteArray(kWatchdogName) + ": " + kServiceName + " crashed (" + words + "), read "
        + FormatLocalTime(kStatusTimePattern).toLatin1() + " in " + QByteArray::number(seconds, 'f', 2) + " s\n";
    text += "signature: " + signature + "\nwhere: " + where + "\n";
    text += "Frames: module [build-id] +offset within the module, function where the module has a symbol; the\n"
            "crashed thread first. To symbolise: install the module's -dbgsym package, then\n"
            "eu-addr2line -f -e <module> <offset>.\n";
    text += "\nprocess " + instance.pid + " " + instance.executable + "\n";
    if (!instance.framesNote.isEmpty())
        text += "  frames " + instance.framesNote + "\n";
    for (const ThreadView &thread : instance.threads)
        text += ThreadText(instance, thread);
    if (text.size() > kHangReportBytes) {
        const QByteArray cut = "... cut at " + QByteArray::number(kHangReportBytes) + " bytes\n";
        text.truncate(kHangReportBytes - cut.size());
        text += cut;
    }
    return text;
}

QByteArray HangReportPath(const QByteArray &pid, const char *prefix)
{
    return QByteArray(g_pszLogDir) + "/" + prefix + FormatLocalTime(kHangReportTimePattern).toLatin1() + "_" + pid + ".txt";
}

// The boot clock goes on through suspend and is not moved when the wall clock is set, so a time
// change neither shortens nor stretches the repeat interval.
static long long BootSeconds()
{
    timespec now;
    g_pfnClockGetTime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
}

// The file must still exist, because MakeRoomForReport or an administrator may have removed it;
// the hang then counts as not reported, and no event points to a missing file.
QByteArray EarlierHangReport(const QByteArray &signature)
{
    const long long now = BootSeconds();
    const auto reported = std::find_if(s_listReported.begin(), s_listReported.end(), [&](const ReportedHang &r) {
        return r.signature == signature && now - r.at < kHangReportRepeatSeconds && access(r.path.constData(), F_OK) == 0;
    });
    return reported != s_listReported.end() ? reported->path : QByteArray();
}

// Removes the oldest reports, of hangs and crashes together (their names sort by time after the
// prefix), until one more fits under the bound.
static void MakeRoomForReport()
{
    QList<QByteArray> names;
    // The name from past its first underscore on. Sorting by the whole name would put all reports
    // with one prefix before those with the other, whatever their age.
    const auto stamp = [](const QByteArray &name) { return name.mid(name.indexOf('_') + 1); };
    DIR *const dir = opendir(g_pszLogDir);
    if (dir == nullptr)
        return;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only this thread reads this directory stream
    while (const dirent *entry = readdir(dir))
        if ((strncmp(entry->d_name, kHangReportPrefix, strlen(kHangReportPrefix)) == 0
                || strncmp(entry->d_name, kCrashReportPrefix, strlen(kCrashReportPrefix)) == 0)
            && QByteArray(entry->d_name).endsWith(".txt"))
            names.append(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end(), [&](const QByteArray &a, const QByteArray &b) { return stamp(a) < stamp(b); });
    // Leaves one fewer than the bound, for the report about to be written: with 7 files and a
    // bound of 5, indexes 0 to 2 go and 4 files stay.
    for (int i = 0; i + kHangReportsKept <= names.size(); ++i)
        unlink((QByteArray(g_pszLogDir) + "/" + names.at(i)).constData());
}

// Signature and text, both mere bytes: swapped, every test that reads a report fails at once.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool WriteHangReport(const QByteArray &path, const QByteArray &signature, const QByteArray &text, QByteArray *failure)
{
    // The directory must exist before the open below.
    MakePath(g_pszLogDir);
    MakeRoomForReport();
    // With O_CREAT, O_EXCL makes open fail where the path is already taken, even by a dangling
    // link, so an existing file is never overwritten.
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *failure = ErrorText(errno);
        return false;
    }
    const ssize_t written = write(fd, text.constData(), static_cast<size_t>(text.size()));
    // errno is read before close, which could change it. A short write sets no errno, hence the
    // words of its own.
    if (written != text.size())
        *failure = written < 0 ? ErrorText(errno) : QByteArray("written in part");
    close(fd);
    if (written != text.size())
        return false;
    // Noted only once written whole, so a failed attempt does not keep the next hang with this
    // signature from being reported. Appending keeps the list in order of time, which is why the
    // first entry is the one to drop.
    s_listReported.append({signature, BootSeconds(), path});
    while (s_listReported.size() > kHangReportsKept)
        s_listReported.removeFirst();
    return true;
}
