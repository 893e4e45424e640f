#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>

#include "Elf.h"

namespace {

// The build-id as elfutils reads it, or binutils where elfutils is not there (a package's build),
// the yardstick.
QByteArray ReadelfBuildId(const QString &path)
{
    QProcess readelf;
    readelf.start("eu-readelf", {"--notes", path});
    if (!readelf.waitForStarted(30000))
        readelf.start("readelf", {"--notes", path});
    if (!readelf.waitForFinished(30000))
        return "readelf did not finish";
    const QRegularExpressionMatch id
        = QRegularExpression("Build ID: ([0-9a-f]+)").match(QString::fromLatin1(readelf.readAllStandardOutput()));
    return id.hasMatch() ? id.captured(1).toLatin1() : QByteArray();
}

bool Read(const QString &path, ElfFacts *facts)
{
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool elf = ReadElf(fd, facts);
    close(fd);
    return elf;
}

} // namespace

// The build-id note, which stripping keeps, of a program built here and of one Debian stripped.
TEST(ElfFile, BuildIdAsBinutilsReadsIt)
{
    // This test program by its own name: /proc/self/exe would be readelf's own.
    const QString self = QFile::symLinkTarget("/proc/self/exe");
    if (!qEnvironmentVariableIsEmpty("WATCHDOG_TEST_EMULATED")) {
        // Under qemu-user this machine's tools cannot be run from the test (the emulator takes
        // them for the target's), and /bin/sh is the target root's: the program's own build-id,
        // the 40 digits of ld's SHA-1, alike by its name and by /proc/self/exe.
        ElfFacts byName, bySelf;
        ASSERT_TRUE(Read(self, &byName));
        ASSERT_TRUE(Read("/proc/self/exe", &bySelf));
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{40}$").match(QString::fromLatin1(byName.buildId)).hasMatch())
            << byName.buildId.constData();
        EXPECT_EQ(byName.buildId, bySelf.buildId);
        return;
    }
    for (const QString &path : {self, QString("/bin/sh")}) {
        SCOPED_TRACE(path.toStdString());
        ElfFacts facts;
        ASSERT_TRUE(Read(path, &facts));
        EXPECT_FALSE(facts.buildId.isEmpty());
        EXPECT_EQ(facts.buildId, ReadelfBuildId(path));
    }
}

TEST(ElfFile, NoElfFileOrOneCutShort)
{
    QFile sh("/bin/sh");
    ASSERT_TRUE(sh.open(QIODevice::ReadOnly));
    const QByteArray head = sh.read(200);
    const QByteArray cases[] = {"#!/bin/sh\nexit 0\n", head.left(10), head};
    for (const QByteArray &content : cases) {
        QTemporaryFile file;
        ASSERT_TRUE(file.open());
        file.write(content);
        file.flush();
        ElfFacts facts;
        EXPECT_FALSE(Read(file.fileName(), &facts)) << content.size() << " bytes";
        EXPECT_TRUE(facts.buildId.isEmpty());
    }
}
