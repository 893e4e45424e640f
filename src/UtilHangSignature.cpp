#include "UtilHangSignature.h"

#include <algorithm>

#include <QCryptographicHash>

#include "WatchdogConfig.h"

static QByteArray BaseName(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

// The thread's first frame in the service's own executable; else its top frame; nullptr when none.
static const StackFrame *OwnFrame(const InstanceView &instance, const ThreadView &thread)
{
    const QByteArray executable = QByteArray(instance.executable).replace(" (deleted)", "");
    const auto own = std::find_if(thread.frames.begin(), thread.frames.end(), [&](const StackFrame &frame) {
        return !executable.isEmpty() && frame.module == executable && !frame.offset.isEmpty();
    });
    if (own != thread.frames.end())
        return &*own;
    return thread.frames.isEmpty() || thread.frames.first().offset.isEmpty() ? nullptr : &thread.frames.first();
}

static QByteArray KernelWords(const ThreadView &thread)
{
    if (!thread.syscall.isEmpty() && !thread.waitChannel.isEmpty())
        return thread.syscall + " in " + thread.waitChannel;
    if (!thread.syscall.isEmpty())
        return thread.syscall;
    if (!thread.waitChannel.isEmpty())
        return "in " + thread.waitChannel;
    return QByteArray("state ") + thread.state;
}

QByteArray ThreadKey(const InstanceView &instance, const ThreadView &thread)
{
    const StackFrame *const frame = OwnFrame(instance, thread);
    if (frame == nullptr)
        return KernelWords(thread);
    return (frame->buildId.isEmpty() ? BaseName(frame->module) : frame->buildId) + "+" + frame->offset;
}

static QByteArray ThreadWords(const InstanceView &instance, const ThreadView &thread)
{
    const StackFrame *const frame = OwnFrame(instance, thread);
    if (frame != nullptr && !frame->function.isEmpty())
        return BaseName(frame->module) + " " + frame->function;
    if (!thread.syscall.isEmpty() || !thread.waitChannel.isEmpty() || frame == nullptr)
        return KernelWords(thread);
    return BaseName(frame->module) + "+" + frame->offset;
}

QByteArray HangSignature(QList<QByteArray> keys)
{
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return QCryptographicHash::hash(keys.join('\n'), QCryptographicHash::Sha256).toHex().left(16);
}

HangJudgement JudgeHang(const QList<InstanceView> &instances)
{
    QList<QByteArray> keys, words;
    for (const InstanceView &instance : instances)
        for (const ThreadView &thread : instance.threads) {
            keys.append(ThreadKey(instance, thread));
            const QByteArray named = instance.threads.size() > 1 ? thread.name + ": " + ThreadWords(instance, thread)
                                                                 : ThreadWords(instance, thread);
            if (!words.contains(named))
                words.append(named);
        }
    return {HangSignature(keys), words.join("; ").left(kHangWhereBytes)};
}
