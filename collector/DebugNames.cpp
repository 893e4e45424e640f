/*
 * Turns a build-id and an offset into a function name by finding the module's debug file, reading
 * its load address from the ELF headers and asking eu-addr2line about the sum of address and
 * offset. A local .build-id tree is tried before debuginfod-find. Files and load addresses,
 * failures included, are kept in static tables for the life of the process, so the slow steps run
 * once per module. Failures on the way end in an empty name, not an error.
 */
#include "DebugNames.h"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>

long long ModuleBase(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // Reads the size of the larger, 64-bit header; a 32-bit header is shorter and lies within it.
    // The identification bytes are checked first because they tell which layout and byte order the
    // rest has.
    const QByteArray head = file.read(sizeof(Elf64_Ehdr));
    if (head.size() < EI_NIDENT || memcmp(head.constData(), ELFMAG, SELFMAG) != 0)
        return -1;
    const bool is64 = head.at(EI_CLASS) == ELFCLASS64;
    const bool big = head.at(EI_DATA) == ELFDATA2MSB;
    // Puts a number together byte by byte, so the file's byte order need not be this machine's.
    // For big-endian bytes 00 38, i = 0 takes the last byte, 0x38, and i = 1 adds 00 shifted by 8:
    // 56.
    auto number = [big](const char *at, int size) -> unsigned long long {
        unsigned long long value = 0;
        for (int i = 0; i < size; ++i)
            value |= static_cast<unsigned long long>(static_cast<unsigned char>(at[big ? size - 1 - i : i])) << (8 * i);
        return value;
    };
    // A field of a header at its offset in the 64-bit layout or the 32-bit one.
    auto field = [&](const char *header, size_t offset64, size_t offset32, int size64, int size32) {
        return is64 ? number(header + offset64, size64) : number(header + offset32, size32);
    };
    if (head.size() < static_cast<int>(is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)))
        return -1;
    const char *h = head.constData();
    const unsigned long long phoff = field(h, offsetof(Elf64_Ehdr, e_phoff), offsetof(Elf32_Ehdr, e_phoff), 8, 4);
    const int phentsize = static_cast<int>(field(h, offsetof(Elf64_Ehdr, e_phentsize), offsetof(Elf32_Ehdr, e_phentsize), 2, 2));
    const int phnum = static_cast<int>(field(h, offsetof(Elf64_Ehdr, e_phnum), offsetof(Elf32_Ehdr, e_phnum), 2, 2));
    // An entry must be at least as long as the layout's structure, or the field reads below would
    // pass its end. Longer entries are fine, since the loop reads by the size the file states.
    if (phentsize < static_cast<int>(is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr)) || !file.seek(static_cast<qint64>(phoff)))
        return -1;
    long long base = -1;
    for (int i = 0; i < phnum; ++i) {
        const QByteArray header = file.read(phentsize);
        if (header.size() < phentsize)
            return -1;
        const char *p = header.constData();
        const unsigned long long type = field(p, offsetof(Elf64_Phdr, p_type), offsetof(Elf32_Phdr, p_type), 4, 4);
        const unsigned long long vaddr = field(p, offsetof(Elf64_Phdr, p_vaddr), offsetof(Elf32_Phdr, p_vaddr), 8, 4);
        if (type == PT_LOAD && (base < 0 || static_cast<long long>(vaddr) < base))
            base = static_cast<long long>(vaddr);
    }
    // Rounds down to a 4 KiB page: a lowest segment at 0x400a10 gives 0x400000. A file without a
    // loadable segment gives -1, which 0 could not stand for, as it is the usual base of a
    // position-independent module.
    return base < 0 ? -1 : (base & ~0xfffLL);
}

// Returns the program's standard output, or nothing if it could not start, ran longer than two
// minutes, crashed or ended with a status other than 0. Callers take empty output as "not known".
static QByteArray Run(const QString &program, const QStringList &arguments)
{
    QProcess process;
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
    // The tree's layout takes the first two digits as the directory: abcdef12 is looked for at
    // .build-id/ab/cdef12.debug.
    QString local = debugDir + "/.build-id/" + buildId.left(2) + "/" + buildId.mid(2) + ".debug";
    if (QFileInfo(local).isFile())
        return local;
    if (qEnvironmentVariableIsEmpty("DEBUGINFOD_URLS"))
        return QString();
    return QString::fromLocal8Bit(Run("debuginfod-find", {"debuginfo", QString::fromLatin1(buildId)}).trimmed());
}

FrameName NameFrameFromDebugFile(const QByteArray &buildId, unsigned long long offset, const QString &debugDir)
{
    // The build-id becomes part of a path and an argument of a program, so anything but hex digits
    // is turned away before either use.
    if (buildId.size() < 2 || !std::all_of(buildId.begin(), buildId.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return FrameName();
    static QHash<QByteArray, QString> s_files;
    static QHash<QString, long long> s_bases;
    // An empty path is stored too, so a module without a debug file costs one search, not one per
    // frame. The key is the build-id alone, so the debugDir of the first call decides. The tables
    // have no lock; calls must come from one thread at a time.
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
    // Debug files carry the module's link-time addresses, so the base is added: 0x400000 and
    // offset 0x1a2b ask for 0x401a2b. With -f the function's name is the first line of the answer
    // and the source position follows it.
    const QByteArray output = Run("eu-addr2line",
        {"-C", "-f", "-e", file, "0x" + QString::number(static_cast<unsigned long long>(base) + offset, 16)});
    const QByteArray function = output.left(output.indexOf('\n')).trimmed();
    if (function.isEmpty() || function == "??")
        return FrameName();
    return {function, file.toLocal8Bit()};
}
