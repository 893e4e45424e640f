#include "HangSignature.h"

#include <algorithm>
#include <cstring>

#include <QCryptographicHash>
#include <QRegularExpression>

#include "WatchdogConfig.h"

static QByteArray BaseName(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

// Whether a frame's module is the service's executable, told by file name: a core names a file
// on an overlay (a read-only root with a writable layer, or a file bind-mounted from one) by the
// path it has beneath, not the one the instance ran as; systemd-coredump's record by its name.
static bool IsExecutable(const InstanceView &instance, const QByteArray &module)
{
    const QByteArray executable = BaseName(QByteArray(instance.executable).replace(" (deleted)", ""));
    return !executable.isEmpty() && BaseName(QByteArray(module).replace(" (deleted)", "")) == executable;
}

static QByteArray BareFunction(QByteArray name);

// The failure machinery: where a crash was raised (an abort, a failed assertion, an uncaught
// exception, a signal handler's return), not where it happened. The C library's and libstdc++'s
// own, and any a static link put in the executable.
static bool IsFailureMachinery(const QByteArray &function)
{
    static const QList<QByteArray> names = {"abort", "raise", "gsignal", "pthread_kill", "__pthread_kill",
        "__pthread_kill_implementation", "__pthread_kill_internal", "__assert_fail", "__assert_fail_base",
        "__assert_perror_fail", "__libc_message", "__fortify_fail", "__chk_fail", "__stack_chk_fail", "malloc_printerr",
        "__restore_rt", "__kernel_rt_sigreturn", "__default_rt_sa_restorer", "__default_sa_restorer", "std::terminate",
        "__cxxabiv1::__terminate", "__cxa_call_terminate", "__cxa_throw", "__cxa_rethrow", "std::rethrow_exception",
        "__gnu_cxx::__verbose_terminate_handler", "_Unwind_RaiseException", "_Unwind_Resume"};
    QByteArray bare = BareFunction(function);
    // The C library's internal aliases, as its symbol table names some: "__GI_raise".
    if (bare.startsWith("__GI_"))
        bare = bare.mid(5);
    return names.contains(bare) || bare.startsWith("std::__throw_");
}

// The index of the thread's first frame in the service's own executable; else of its top frame;
// -1 when it has none. The failure machinery's frames are never the thread's.
static int OwnFrame(const InstanceView &instance, const ThreadView &thread)
{
    const auto own = std::find_if(thread.frames.begin(), thread.frames.end(), [&](const StackFrame &frame) {
        return IsExecutable(instance, frame.module) && !frame.offset.isEmpty()
            && !IsFailureMachinery(frame.function);
    });
    if (own != thread.frames.end())
        return static_cast<int>(own - thread.frames.begin());
    const auto top = std::find_if(thread.frames.begin(), thread.frames.end(),
        [](const StackFrame &frame) { return !IsFailureMachinery(frame.function); });
    return top == thread.frames.end() || top->offset.isEmpty() ? -1 : static_cast<int>(top - thread.frames.begin());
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
    // The compiler's clones of a function (its cold part, a partial inlining, a specialisation)
    // come and go with the optimisation level: "main.cold", "Parse(int) [clone .isra.0]".
    static const QRegularExpression clone(R"(( \[clone \.[^\]]*\])+$|(\.(cold|part|isra|constprop|lto_priv)(\.\d+)?)+$)");
    name = QString::fromLatin1(name).remove(clone).toLatin1();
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
    if (frame.function.isEmpty() || !IsExecutable(instance, frame.module))
        return (frame.buildId.isEmpty() ? BaseName(frame.module) : frame.buildId) + "+" + frame.offset;
    // Named: the functions from that frame on, as long as they are the service's own and named.
    QList<QByteArray> functions;
    for (int i = own; i < thread.frames.size() && functions.size() < kHangKeyFunctions; ++i) {
        const StackFrame &caller = thread.frames.at(i);
        if (caller.module != frame.module || caller.function.isEmpty())
            break;
        const QByteArray function = BareFunction(caller.function);
        if (!IsLibraryTemplate(function) && !IsFailureMachinery(function))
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

HangJudgement JudgeCrash(const InstanceView &instance, const QByteArray &signal)
{
    if (instance.threads.isEmpty())
        return {};
    const ThreadView &crashed = instance.threads.first();
    return {HangSignature({signal + " " + ThreadKey(instance, crashed)}),
        (signal + " in " + ThreadWords(instance, crashed)).left(kHangWhereBytes)};
}
