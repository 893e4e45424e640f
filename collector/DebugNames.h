// Frames the printer could not name (a stripped service), named on the collector from their
// module's debug file, found by build-id.
#pragma once

#include <QByteArray>
#include <QString>

// The name of the function at offset within the module of the build-id, from its debug file,
// with the file it was read from; empty where neither is known. eu-stack gives a caller's frame
// the address of its call, not the return address, so an offset is looked up as it is.
struct FrameName {
    QByteArray function;
    QByteArray source;
};

// Names frames from debug files: debugDir's .build-id tree (a -dbgsym package's files), else,
// where DEBUGINFOD_URLS is set, debuginfod-find's copy; eu-addr2line reads them. buildId is hex
// digits only, and so names no file outside that tree.
FrameName NameFrameFromDebugFile(const QByteArray &buildId, unsigned long long offset, const QString &debugDir);

// The lowest address a module's ELF file loads at, page-aligned as the mapping eu-stack measures
// offsets from begins; -1 where the file is no ELF file.
long long ModuleBase(const QString &path);
