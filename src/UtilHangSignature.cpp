#include "UtilHangSignature.h"

#include <algorithm>
#include <cstring>

#include <QCryptographicHash>

#include "WatchdogConfig.h"

static QByteArray BaseName(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

static QByteArray Executable(const InstanceView &instance)
{
    return QByteArray(instance.executable).replace(" (deleted)", "");
}

// The index of the thread's first frame in the service's own executable; else of its top frame;
// -1 when it has none.
static int OwnFrame(const InstanceView &instance, const ThreadView &thread)
{
    const QByteArray executable = Executable(instance);
    const auto own = std::find_if(thread.frames.begin(), thread.frames.end(), [&](const StackFrame &frame) {
        return !executable.isEmpty() && frame.module == executable && !frame.offset.isEmpty();
    });
    if (own != thread.frames.end())
        return static_cast<int>(own - thread.frames.begin());
    return thread.frames.isEmpty() || thread.frames.first().offset.isEmpty() ? -1 : 0;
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

// A function's name without its parameter list and qualifiers: the same function is named
// "Inner()" from the symbol table and "Inner" from debug data, where it has no linkage name.
static QByteArray BareFunction(QByteArray name)
{
    for (const char *qualifier : {" const", " volatile", " &&", " &"})
        if (name.endsWith(qualifier))
            name.chop(static_cast<int>(strlen(qualifier)));
    if (!name.endsWith(')'))
        return name;
    int depth = 0;
    for (int i = name.size() - 1; i >= 0; --i) {
        depth += name[i] == ')' ? 1 : name[i] == '(' ? -1 : 0;
        if (depth == 0)
            return name.left(i);
    }
    return name;
}

// The standard library's templates, instantiated in the service's own code: whether their frames
// show depends on inlining and tail calls, not on where the service hung.
static bool IsLibraryTemplate(const QByteArray &function)
{
    int depth = 0, start = 0;
    for (int i = 0; i < function.size(); ++i) {
        depth += function[i] == '<' ? 1 : function[i] == '>' ? -1 : 0;
        if (depth == 0 && function[i] == ' ')
            start = i + 1; // past a return type
    }
    const QByteArray qualified = function.mid(start);
    return qualified.startsWith("std::") || qualified.startsWith("__gnu_cxx::");
}

QByteArray ThreadKey(const InstanceView &instance, const ThreadView &thread)
{
    const int own = OwnFrame(instance, thread);
    if (own < 0)
        return KernelWords(thread);
    const StackFrame &frame = thread.frames.at(own);
    if (frame.function.isEmpty() || frame.module != Executable(instance))
        return (frame.buildId.isEmpty() ? BaseName(frame.module) : frame.buildId) + "+" + frame.offset;
    // Named: the functions from that frame on, as long as they are the service's own and named.
    QList<QByteArray> functions;
    for (int i = own; i < thread.frames.size() && functions.size() < kHangKeyFunctions; ++i) {
        const StackFrame &caller = thread.frames.at(i);
        if (caller.module != frame.module || caller.function.isEmpty())
            break;
        const QByteArray function = BareFunction(caller.function);
        if (!IsLibraryTemplate(function))
            functions.append(function);
    }
    if (functions.isEmpty())
        functions.append(BareFunction(frame.function));
    return BaseName(frame.module) + " " + functions.join(" < ");
}

static QByteArray ThreadWords(const InstanceView &instance, const ThreadView &thread)
{
    const int own = OwnFrame(instance, thread);
    const StackFrame *const frame = own < 0 ? nullptr : &thread.frames.at(own);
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
