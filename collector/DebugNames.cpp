/*
 * Turns a build-id and an offset into a function's name by running external tools. The id leads to
 * a debug file, the file to its load base, and base plus offset to the address eu-addr2line looks
 * up. Each step's result stays in an unlocked static table for the life of the process, so calls
 * must come from one thread at a time.
 */
#include "DebugNames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QProcess>

#include "Elf.h"

long long ModuleBase(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ElfFacts facts;
    const bool elf = ReadElf(fd, &facts);
    close(fd);
    return elf ? facts.base : -1;
}

// Gives the program's output, or nothing where it did not start, ran past the time limit, crashed
// or exited non-zero: callers cannot tell these apart.
static QByteArray Run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    // Warnings on stderr must not mix with the output, which is taken as a path or a name.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    // A debuginfod server may take its time to send a large file.
    if (!process.waitForFinished(120 * 1000)) {
        process.kill();
        process.waitForFinished();
        return QByteArray();
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? process.readAllStandardOutput()
                                                                                    : QByteArray();
}

static QString DebugFileFor(const QByteArray &buildId, const QString &debugDir)
{
    // Build-id "abcdef12" gives .build-id/ab/cdef12.debug under debugDir.
    QString local = debugDir + "/.build-id/" + buildId.left(2) + "/" + buildId.mid(2) + ".debug";
    if (QFileInfo(local).isFile())
        return local;
    if (qEnvironmentVariableIsEmpty("DEBUGINFOD_URLS"))
        return QString();
    return QString::fromLocal8Bit(Run("debuginfod-find", {"debuginfo", QString::fromLatin1(buildId)}).trimmed());
}

FrameName NameFrameFromDebugFile(const QByteArray &buildId, unsigned long long offset, const QString &debugDir)
{
    if (buildId.size() < 2 || !std::all_of(buildId.begin(), buildId.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return FrameName();
    static QHash<QByteArray, QString> s_files;
    static QHash<QString, long long> s_bases;
    // An empty path is kept too, so a file not found is not searched for again. The key leaves out
    // debugDir: the first call for a build-id decides.
    if (!s_files.contains(buildId))
        s_files.insert(buildId, DebugFileFor(buildId, debugDir));
    const QString file = s_files.value(buildId);
    if (file.isEmpty())
        return FrameName();
    if (!s_bases.contains(file))
        s_bases.insert(file, ModuleBase(file));
    const long long base = s_bases.value(file);
    if (base < 0)
        return FrameName();
    // A frame is named once however often the table, the document and the page show it.
    static QHash<QPair<QString, unsigned long long>, FrameName> s_names;
    const QPair<QString, unsigned long long> frame(file, offset);
    const auto named = s_names.constFind(frame);
    if (named != s_names.constEnd())
        return *named;
    // The tool wants the file's own address: base 0x400000 and offset 0x1234 ask for 0x401234.
    const QByteArray output = Run("eu-addr2line",
        {"-C", "-f", "-e", file, "0x" + QString::number(static_cast<unsigned long long>(base) + offset, 16)});
    const QByteArray function = output.left(output.indexOf('\n')).trimmed();
    FrameName name = function.isEmpty() || function == "??" ? FrameName() : FrameName {function, file.toLocal8Bit()};
    s_names.insert(frame, name);
    return name;
}
