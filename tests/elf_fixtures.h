// Small ELF32 files made byte by byte, for the tests of hdrview and
// identview and for the fuzzer's seed corpus. Fields are written
// little-endian, the byte order of the machines the suite runs on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace elf_fixtures {

inline void put16(std::string &f, std::size_t at, std::uint16_t v)
{
    if (f.size() < at + 2)
        f.resize(at + 2, '\0');
    f[at] = static_cast<char>(v & 0xff);
    f[at + 1] = static_cast<char>(v >> 8);
}

inline void put32(std::string &f, std::size_t at, std::uint32_t v)
{
    if (f.size() < at + 4)
        f.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Elf32_Ehdr, with the values of an ordinary i386 executable.
struct Ehdr {
    std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::uint16_t type = 2;
    std::uint16_t machine = 3;
    std::uint32_t version = 1;
    std::uint32_t entry = 0x8049000;
    std::uint32_t phoff = 52;
    std::uint32_t shoff = 0;
    std::uint32_t flags = 0;
    std::uint16_t ehsize = 52;
    std::uint16_t phentsize = 32;
    std::uint16_t phnum = 0;
    std::uint16_t shentsize = 40;
    std::uint16_t shnum = 0;
    std::uint16_t shstrndx = 0;

    std::string bytes() const
    {
        std::string f(52, '\0');
        for (int i = 0; i < 16; ++i)
            f[i] = static_cast<char>(ident[i]);
        put16(f, 16, type);
        put16(f, 18, machine);
        put32(f, 20, version);
        put32(f, 24, entry);
        put32(f, 28, phoff);
        put32(f, 32, shoff);
        put32(f, 36, flags);
        put16(f, 40, ehsize);
        put16(f, 42, phentsize);
        put16(f, 44, phnum);
        put16(f, 46, shentsize);
        put16(f, 48, shnum);
        put16(f, 50, shstrndx);
        return f;
    }
};

// Elf32_Shdr.
struct Shdr {
    std::uint32_t name = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0,
                  info = 0, addralign = 0, entsize = 0;

    std::string bytes() const
    {
        std::string f;
        const std::uint32_t v[10] = {name, type, flags, addr, offset, size, link, info, addralign, entsize};
        for (int i = 0; i < 10; ++i)
            put32(f, 4 * i, v[i]);
        return f;
    }
};

// A file of a header, a section-name table and a section header table.
// The table's offset and count, and the place and size of the name table
// in section strndx, are filled in. The name table comes right after the
// header, or after the section table when names_last is set.
inline std::string make_file(Ehdr eh, std::vector<Shdr> sh, const std::string &names,
                             std::uint16_t strndx, bool names_last = false)
{
    const std::uint32_t table_size = static_cast<std::uint32_t>(40 * sh.size());
    const std::uint32_t names_at = names_last ? 52 + table_size : 52;
    eh.shoff = names_last ? 52 : 52 + static_cast<std::uint32_t>(names.size());
    eh.shnum = static_cast<std::uint16_t>(sh.size());
    eh.shstrndx = strndx;
    if (strndx < sh.size()) {
        sh[strndx].offset = names_at;
        sh[strndx].size = static_cast<std::uint32_t>(names.size());
    }
    std::string table;
    for (const auto &s : sh)
        table += s.bytes();
    return eh.bytes() + (names_last ? table + names : names + table);
}

// The usual small file: a null entry, .text, .data and the name table.
inline const std::string small_names = std::string("\0.text\0.data\0.shstrtab\0", 23);

inline std::vector<Shdr> small_sections()
{
    Shdr text{1, 1, 6, 0x8049000, 0x1000, 0x20, 0, 0, 16, 0};
    Shdr data{7, 1, 3, 0x804a000, 0x2000, 0x10, 0, 0, 4, 0};
    Shdr strtab{13, 3, 0, 0, 0, 0, 0, 0, 1, 0};
    return {Shdr{}, text, data, strtab};
}

inline std::string small_file(bool names_last = false)
{
    return make_file(Ehdr{}, small_sections(), small_names, 3, names_last);
}

} // namespace elf_fixtures
