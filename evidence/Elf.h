// What an ELF file's program headers say, read as the kernel loads the file, whatever its class
// and byte order: the watchdog reads the service's build-id, the collector a module's base.
#pragma once

#include <QByteArray>

struct ElfFacts {
    long long base = -1;  // the lowest load address, page-aligned; -1 where none
    QByteArray buildId;   // the GNU build-id note (which stripping keeps), in lowercase hex
};

// false where fd is no ELF file, or one cut short.
bool ReadElf(int fd, ElfFacts *facts);
