#include "UtilLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include "WatchdogConfig.h"

static bool s_bEnable = false;
static int s_iLogIndex = 0;
static QString s_strLogName;
static QString s_strLogNameTmp;
static QMutex s_mutexLog;

static QString LogFileName(int index)
{
    return s_strLogNameTmp + QString::number(index) + ".log";
}

void SetLogEnable(bool enable)
{
    if (!enable) {
        s_bEnable = false;
        s_strLogName.clear();
        return;
    }
    s_bEnable = true;
    s_iLogIndex = 0;
    QDir().mkpath(kLogDir); // a failure shows as lines that cannot be written
    s_strLogNameTmp = QString(kLogDir) + "/" + kLogNamePrefix
        + QDateTime::currentDateTime().toString(kLogNameTimePattern);
    s_strLogName = LogFileName(s_iLogIndex);
}

void WriteStringLog(const char *file, int line, const char *function, QString format, ...)
{
    if (!s_bEnable)
        return;
    QMutexLocker locker(&s_mutexLog);

    char message[kLogMessageBufferSize];
    memset(message, 0, sizeof message);
    const QByteArray localFormat = format.toLocal8Bit();
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, localFormat.constData(), args); // cut at 1023 bytes
    va_end(args);

    const QString text = QDateTime::currentDateTime().toString(kLogLineTimePattern)
        + QString::fromLatin1(file) + "@" + QString::number(line) + " "
        + QString::fromLatin1(function) + ") " + QString::fromLocal8Bit(message) + "\n";

    // A fresh QFileInfo each time: a cached size would never see the file grow.
    if (QFileInfo(s_strLogName).size() > kLogSplitBytes)
        s_strLogName = LogFileName(++s_iLogIndex);

    QFile logFile(s_strLogName);
    if (logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        logFile.write(text.toLocal8Bit()); // a short write (full disk) is not noticed on purpose
        logFile.close();
    }
}
