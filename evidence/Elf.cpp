/*
 * Reads an ELF file's load base and GNU build-id with pread, so the descriptor's own position
 * never moves. The identification bytes come first, since class and byte order decide how every
 * later header is read. ReadElf then walks the program headers once, taking the lowest PT_LOAD
 * address and the first build-id note. A header that cannot be read fails the whole call; a broken
 * note segment only leaves the build-id to a later one.
 */
#include "Elf.h"

#include <elf.h>
#include <unistd.h>

#include <cstddef>
#include <algorithm>
#include <cstring>

// A build-id note's segment is a few dozen bytes; nothing more of a note segment is read.
constexpr size_t kNotesMost = 4096;

// pread may give less than asked, so it is repeated until size bytes are in; an error or the
// file's end before that gives false, with into perhaps partly filled.
static bool ReadAt(int fd, unsigned long long offset, size_t size, char *into)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadElf(int fd, ElfFacts *facts)
{
    *facts = ElfFacts();
    char head[sizeof(Elf64_Ehdr)] = {};
    if (!ReadAt(fd, 0, EI_NIDENT, head) || memcmp(head, ELFMAG, SELFMAG) != 0)
        return false;
    const bool is64 = head[EI_CLASS] == ELFCLASS64;
    const bool big = head[EI_DATA] == ELFDATA2MSB;
    if (!ReadAt(fd, 0, is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), head))
        return false;
    // Put together byte by byte, so the host's own byte order does not matter: the big-endian
    // bytes 12 34 give 0x34, then 0x12 << 8, together 0x1234. Without the cast to unsigned char, a
    // byte from 0x80 up could be sign-extended.
    const auto number = [big](const char *at, size_t size) {
        unsigned long long value = 0;
        for (size_t i = 0; i < size; ++i)
            value |= static_cast<unsigned long long>(static_cast<unsigned char>(at[big ? size - 1 - i : i])) << (8 * i);
        return value;
    };
    // A field of a header, at its offset and size in the 64-bit layout or the 32-bit one.
    const auto field = [&](const char *header, size_t offset64, size_t offset32, size_t size64, size_t size32) {
        return is64 ? number(header + offset64, size64) : number(header + offset32, size32);
    };
    const unsigned long long phoff = field(head, offsetof(Elf64_Ehdr, e_phoff), offsetof(Elf32_Ehdr, e_phoff), 8, 4);
    const size_t phentsize = field(head, offsetof(Elf64_Ehdr, e_phentsize), offsetof(Elf32_Ehdr, e_phentsize), 2, 2);
    const size_t phnum = field(head, offsetof(Elf64_Ehdr, e_phnum), offsetof(Elf32_Ehdr, e_phnum), 2, 2);
    // A larger entry size is accepted and serves as the stride below; a smaller one would make the
    // entries overlap.
    if (phentsize < (is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr)))
        return false;
    for (size_t i = 0; i < phnum; ++i) {
        char p[sizeof(Elf64_Phdr)] = {};
        if (!ReadAt(fd, phoff + i * phentsize, is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr), p))
            return false;
        const unsigned long long type = field(p, offsetof(Elf64_Phdr, p_type), offsetof(Elf32_Phdr, p_type), 4, 4);
        if (type == PT_LOAD) {
            const auto vaddr = static_cast<long long>(field(p, offsetof(Elf64_Phdr, p_vaddr), offsetof(Elf32_Phdr, p_vaddr), 8, 4));
            if (facts->base < 0 || vaddr < facts->base)
                facts->base = vaddr;
        }
        if (type != PT_NOTE || !facts->buildId.isEmpty())
            continue;
        const unsigned long long offset = field(p, offsetof(Elf64_Phdr, p_offset), offsetof(Elf32_Phdr, p_offset), 8, 4);
        const unsigned long long align = field(p, offsetof(Elf64_Phdr, p_align), offsetof(Elf32_Phdr, p_align), 8, 4);
        QByteArray notes(static_cast<int>(std::min<unsigned long long>(
                             field(p, offsetof(Elf64_Phdr, p_filesz), offsetof(Elf32_Phdr, p_filesz), 8, 4), kNotesMost)),
            '\0');
        if (!ReadAt(fd, offset, static_cast<size_t>(notes.size()), notes.data()))
            continue;
        // Each note: name size, description size, type, then the name and the description, each
        // padded to the segment's alignment (4, or 8 for some 64-bit notes).
        const size_t pad = align == 8 ? 8 : 4;
        const auto padded = [pad](size_t n) { return (n + pad - 1) / pad * pad; };
        for (size_t at = 0; at + 12 <= static_cast<size_t>(notes.size());) {
            const size_t nameSize = number(notes.constData() + at, 4);
            const size_t descSize = number(notes.constData() + at + 4, 4);
            const unsigned long long noteType = number(notes.constData() + at + 8, 4);
            const size_t name = at + 12, desc = name + padded(nameSize);
            // Both sizes come from the file. Past this check the description ends within notes, so
            // memcmp and mid below stay in bounds; a malformed note ends this segment only.
            if (nameSize > kNotesMost || descSize > kNotesMost || desc + descSize > static_cast<size_t>(notes.size()))
                break;
            if (noteType == NT_GNU_BUILD_ID && nameSize == sizeof ELF_NOTE_GNU
                && memcmp(notes.constData() + name, ELF_NOTE_GNU, sizeof ELF_NOTE_GNU) == 0) {
                facts->buildId = notes.mid(static_cast<int>(desc), static_cast<int>(descSize)).toHex();
                break;
            }
            // With padding to 4, a note at 0 with a 4-byte name and a 20-byte build-id has its
            // description at 16 and its successor at 36.
            at = desc + padded(descSize);
        }
    }
    // Rounded down to 4 KiB: 0x401234 becomes 0x401000.
    facts->base = facts->base < 0 ? -1 : (facts->base & ~0xfffLL);
    return true;
}
