// hdrview: reads the ELF header and the section header table of a file
// and prints them field by field, with the section names taken from the
// section-name string table.
//
// Every file is decoded with the 32-bit layout (Elf32_Ehdr, 52 bytes, and
// Elf32_Shdr, 40 bytes), and every field is taken from the raw bytes in the
// byte order of the machine that runs the program, whatever the file's
// class and data-encoding bytes say: the report shows what a program that
// simply reads the structures into memory would see.
//
// The file may be anything, so every seek and read is checked, file
// offsets are 64-bit (built with _FILE_OFFSET_BITS=64, also on i386), no
// byte that was not read from the file is ever shown, and the bytes of the
// names reach the terminal escaped (put_safe_text).
#include "safe_text.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit: build with _FILE_OFFSET_BITS=64");

namespace {

constexpr std::size_t ehdr_size = 52;   // Elf32_Ehdr
constexpr std::size_t shdr_size = 40;   // Elf32_Shdr

constexpr std::uint32_t sht_strtab = 3;
constexpr std::uint16_t shn_xindex = 0xffff;   // e_shstrndx: the index is in section 0

// A rule of 89 hyphen-minus characters.
constexpr const char *rule =
    "-----------------------------------------------------------------------------------------";

// Fields in host byte order, straight from the bytes as they lie in the file.
std::uint16_t field16(const unsigned char *p)
{
    std::uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t field32(const unsigned char *p)
{
    std::uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A four-byte field shown through "%d": its bits as a signed number.
int signed32(const unsigned char *p)
{
    return static_cast<std::int32_t>(field32(p));
}

// The length of the file, or -1 when the stream cannot seek.
off_t file_size(FILE *in)
{
    if (fseeko(in, 0, SEEK_END) != 0)
        return -1;
    return ftello(in);
}

// Reads n bytes at pos, whole or not at all: false when the position or any
// of the bytes lies beyond the file, or when the seek or the read fails. A
// failed seek must not be followed by a read, which would take its bytes
// from wherever the stream happens to stand.
bool read_at(FILE *in, std::uint64_t pos, void *buf, std::size_t n)
{
    if (fseeko(in, static_cast<off_t>(pos), SEEK_SET) != 0)
        return false;
    return fread(buf, 1, n, in) == n;
}

// The size of the section header table and the index of its name table.
// The ELF header holds both in 16-bit fields. A file with 65,280
// (SHN_LORESERVE) sections or more holds 0 in e_shnum and the count in
// section 0's sh_size; when the index does not fit either, e_shstrndx holds
// SHN_XINDEX and the index is in section 0's sh_link.
struct Table {
    std::uint32_t count = 0;      // entries in the table
    std::uint32_t strndx = 0;     // index of the section-name table
    bool count_in_0 = false;      // count taken from section 0
    bool strndx_in_0 = false;     // index taken from section 0
    // Section 0 holds values that cannot be true: the header's fields are
    // shown as they stand, and the table is not read.
    enum class Fault { none, count_past_file, index_past_count } fault = Fault::none;
};

// Section 0 is asked only where the header sends the reader to it, only
// when e_shoff is not 0 (section 0 would otherwise be the ELF header
// itself) and only when it can be read whole; otherwise the header's
// fields stand as they are. A count whose table would run past the end of
// the file, or an index past the count, is a fault.
Table find_table(FILE *in, const unsigned char *eh)
{
    Table t;
    t.count = field16(eh + 48);
    t.strndx = field16(eh + 50);
    const std::uint32_t shoff = field32(eh + 32);
    unsigned char s0[shdr_size];
    if (shoff == 0 || (t.count != 0 && t.strndx != shn_xindex) || !read_at(in, shoff, s0, sizeof s0))
        return t;

    if (t.count == 0 && field32(s0 + 20) != 0) {
        t.count = field32(s0 + 20);
        t.count_in_0 = true;
        const off_t total = file_size(in);
        const std::uint64_t end = shoff + static_cast<std::uint64_t>(t.count) * shdr_size;
        if (total < 0 || end > static_cast<std::uint64_t>(total)) {
            t.fault = Table::Fault::count_past_file;
            return t;
        }
    }
    if (t.strndx == shn_xindex) {
        t.strndx = field32(s0 + 24);
        t.strndx_in_0 = true;
        // Index 0 (SHN_UNDEF) names no table, as in e_shstrndx itself.
        if (t.strndx != 0 && t.strndx >= t.count)
            t.fault = Table::Fault::index_past_count;
    }
    return t;
}

// A 16-bit field of the header that section 0 may extend: the field as it
// stands, then the value that section 0 holds, in parentheses, as readelf
// shows them.
void print_extended(std::uint16_t field, bool in_0, std::uint32_t value)
{
    if (in_0)
        printf("%d (%u) \n", field, value);
    else
        printf("%d \n", field);
}

void print_header(const unsigned char *eh, const Table &table)
{
    printf("\n%s\n", rule);
    printf("ELF HEADER");
    // Printed exactly so ("MAGIG", not "Magic"): scripts and exercises quote it.
    printf("\nMAGIG\t\t\t\t:\t\t\t\t");
    for (std::size_t i = 0; i < 16; ++i)
        printf("%x ", eh[i]);

    printf("\nCLASS\t\t\t\t:\t\t\t\t");
    switch (eh[4]) {
    case 0: puts("Invalid Class"); break;
    case 1: puts("ELF32"); break;
    case 2: puts("ELF64"); break;
    default: printf("unknown (%u)\n", eh[4]); break;
    }

    printf("DATA\t\t\t\t:\t\t\t\t");
    switch (eh[5]) {
    case 0: puts("Invalid Data Encoding"); break;
    // Printed exactly so ("compliment", not "complement"): scripts and exercises quote it.
    case 1: puts("2's compliment, little endian"); break;
    case 2: puts("2's compliment, big endian"); break;
    default: printf("unknown (%u)\n", eh[5]); break;
    }

    printf("VERSION\t\t\t\t:\t\t\t\t");
    switch (eh[6]) {
    case 0: puts("Invalid Version"); break;
    case 1: printf("%d (current)\n", eh[6]); break;
    default: printf("unknown (%u)\n", eh[6]); break;
    }

    printf("OS/ABI\t\t\t\t:\t\t\t\t");
    puts(eh[7] == 0 ? "Unix System V ABI" : "others");

    printf("ABI VERSION\t\t\t:\t\t\t\t");
    printf("%d\n", eh[8]);

    printf("TYPE\t\t\t\t:\t\t\t\t");
    const std::uint16_t type = field16(eh + 16);
    switch (type) {
    case 0: puts("Unknown Type"); break;
    case 1: puts("A relocatable file"); break;
    case 2: puts("An executable file"); break;
    case 3: puts("A shared file"); break;
    case 4: puts("A core file"); break;
    default: printf("unknown (%u)\n", type); break;
    }

    printf("MACHINE\t\t\t\t:\t\t\t\t");
    switch (field16(eh + 18)) {
    case 0: puts("Unknown machine"); break;
    case 1: puts("AT&T WE 32100"); break;
    case 2: puts("Sun Microsystem SPARC"); break;
    case 3: puts("Intel 80386"); break;
    default: puts("others"); break;
    }

    printf("VERSION\t\t\t\t:\t\t\t\t");
    printf("%d\n", signed32(eh + 20));
    printf("ENTRY POINT ADDRESS\t\t:\t\t\t\t");
    printf("%0x \n", field32(eh + 24));
    printf("START OF PROGRAM HEADER\t\t:\t\t\t\t");
    printf("%d (bytes into file)\n", signed32(eh + 28));
    printf("START OF SECTION HEADER\t\t:\t\t\t\t");
    printf("%d (bytes into file)\n", signed32(eh + 32));
    printf("FLAGS\t\t\t\t:\t\t\t\t");
    printf("0x%x \n", field32(eh + 36));
    printf("SIZE OF THIS HEADER\t\t:\t\t\t\t");
    printf("%d (bytes)\n", field16(eh + 40));
    printf("SIZE OF PROGRAM HEADER\t\t:\t\t\t\t");
    printf("%d (bytes) \n", field16(eh + 42));
    printf("NUMBER OF PROGRAM HEADER\t:\t\t\t\t");
    printf("%d \n", field16(eh + 44));
    printf("SIZE OF SECTION HEADER\t\t:\t\t\t\t");
    printf("%d (bytes) \n", field16(eh + 46));
    printf("NUMBER OF SECTION HEADER\t:\t\t\t\t");
    const bool believed = table.fault == Table::Fault::none;
    print_extended(field16(eh + 48), believed && table.count_in_0, table.count);
    printf("SECTION HEADER STRING TABLE INDEX:\t\t\t\t");
    print_extended(field16(eh + 50), believed && table.strndx_in_0, table.strndx);
}

// The section-name string table, as much of it as the file holds.
struct Names {
    char *bytes = nullptr;   // from malloc, or null when there is no usable table
    std::size_t held = 0;    // bytes read into it
    bool no_memory = false;
};

// Loads the table of section table.strndx. There is none when the index
// is SHN_UNDEF (0) or past the table, when its header cannot be read whole
// or is not a string table. The table is read up to its sh_size or to the
// end of the file, whichever comes first, so a hostile sh_size cannot make
// the program take more memory than the file has bytes.
Names load_names(FILE *in, const unsigned char *eh, const Table &table)
{
    Names names;
    const std::uint32_t shoff = field32(eh + 32);
    const std::uint16_t shentsize = field16(eh + 46);
    const std::uint32_t shstrndx = table.strndx;
    if (shstrndx == 0 || shstrndx >= table.count)
        return names;

    // 64-bit arithmetic: a position past 4 GiB lies beyond the file rather
    // than wrapping round to the start of it.
    const std::uint64_t pos = shoff + static_cast<std::uint64_t>(shentsize) * shstrndx;
    unsigned char sh[shdr_size];
    if (!read_at(in, pos, sh, sizeof sh) || field32(sh + 4) != sht_strtab)
        return names;

    const std::uint64_t offset = field32(sh + 16);
    const std::uint64_t size = field32(sh + 20);
    const off_t total = file_size(in);
    if (total < 0 || offset >= static_cast<std::uint64_t>(total))
        return names;
    const std::uint64_t in_file = static_cast<std::uint64_t>(total) - offset;
    const std::size_t wanted = static_cast<std::size_t>(size < in_file ? size : in_file);
    if (wanted == 0)
        return names;

    names.bytes = static_cast<char *>(malloc(wanted));
    if (names.bytes == nullptr) {
        names.no_memory = true;
        return names;
    }
    if (fseeko(in, static_cast<off_t>(offset), SEEK_SET) == 0)
        names.held = fread(names.bytes, 1, wanted, in);
    return names;
}

// The name that starts sh_name bytes into the table; an empty name when it
// starts outside the bytes read or is not terminated within them.
const char *name_at(const Names &names, std::uint32_t sh_name)
{
    if (sh_name >= names.held)
        return "";
    const char *start = names.bytes + sh_name;
    if (memchr(start, '\0', names.held - sh_name) == nullptr)
        return "";
    return start;
}

const char *type_text(std::uint32_t type)
{
    switch (type) {
    case 0: return "\tNULL\t";
    case 1: return "\tPROGBITS";
    // Printed exactly so ("SYSTAB", not "SYMTAB"): scripts and exercises quote it.
    case 2: return "\tSYSTAB\t";
    case 3: return "\tSTRTAB\t";
    case 4: return "\tRELA\t";
    case 5: return "\tHASH\t";
    case 6: return "\tDYNAMIC\t";
    case 7: return "\tNOTE\t";
    case 8: return "\tNOBITS\t";
    case 9: return "\tREL\t";
    case 10: return "\tSHLIB";
    // Printed exactly so ("DYNSYS", not "DYNSYM"): scripts and exercises quote it.
    case 11: return "\tDYNSYS\t";
    case 0x70000000: return "\tLOPROC";
    case 0x7fffffff: return "\tHIPROC";
    case 0x80000000: return "\tLOUSER";
    case 0x8fffffff: return "\tHIUSER";
    default: return "\tinvalid\t";
    }
}

// sh_flags compared as a whole word: only these four combinations have a
// text; every other value is shown as an empty column (its tab alone).
const char *flags_text(std::uint32_t flags)
{
    switch (flags) {
    case 2: return "A\t";
    case 3: return "WA\t";
    case 6: return "AX\t";
    case 0x30: return "MS\t";
    default: return "\t";
    }
}

// One line of the table: number, name (filled to 18 columns, never cut),
// type, address, offset, size, entry size, flags, link, info and
// alignment. The decimal columns show the four-byte fields as signed. The
// name comes from the file, so it is shown with its control bytes escaped
// (a name may then take more columns than it has bytes); the filling
// counts the columns shown.
void print_section(unsigned i, const unsigned char *sh, const Names &names)
{
    constexpr std::size_t name_columns = 18;
    printf("[%2u]  ", i);
    const char *name = name_at(names, field32(sh));
    const std::size_t shown = put_safe_text(stdout, name, strlen(name));
    const int fill = shown < name_columns ? static_cast<int>(name_columns - shown) : 0;
    printf("%*s\t\t\t%s\t%08x  %06x  %06x  %02d\t%s%2d\t%2d\t%2d\n", fill, "", type_text(field32(sh + 4)),
           field32(sh + 12), field32(sh + 16), field32(sh + 20), signed32(sh + 36),
           flags_text(field32(sh + 8)), signed32(sh + 24), signed32(sh + 28), signed32(sh + 32));
}

} // namespace

// The whole report of the file open on in: the header block, then the
// section header table. record is the 40-byte section record that receives
// each entry in turn. Returns the exit status: 0 when the whole report was
// printed, 1 when the file ended (or failed) before it.
int hdr_report(FILE *in, unsigned char *record)
{
    // The header in one read; a short file shows nothing on standard output.
    unsigned char eh[ehdr_size];
    const std::size_t got = fread(eh, 1, sizeof eh, in);
    if (got < sizeof eh) {
        if (ferror(in))
            fprintf(stderr, "hdrview: cannot read the file: %s\n", strerror(errno));
        else
            fprintf(stderr, "hdrview: file too short for an ELF header (%zu of %zu bytes)\n", got,
                    sizeof eh);
        return 1;
    }
    const Table table = find_table(in, eh);
    print_header(eh, table);

    Names names;
    int status = 0;
    if (table.fault == Table::Fault::none)
        names = load_names(in, eh, table);
    if (names.no_memory) {
        fprintf(stderr, "hdrview: no memory for the section-name table\n");
        status = 1;
    }

    puts(rule);
    puts("SECTION HEADER");
    puts("[Nr]  Name\t\t\t\t\t\tType\t\tAddr\t  Off\t  Size\t  ES\tFlg\tLk\tInf\tAl");

    // A section 0 that cannot be true leaves the table unread.
    switch (table.fault) {
    case Table::Fault::none:
        break;
    case Table::Fault::count_past_file:
        fprintf(stderr, "hdrview: section header 0 gives %u section headers, more than the file holds\n",
                table.count);
        status = 1;
        break;
    case Table::Fault::index_past_count:
        fprintf(stderr, "hdrview: section header 0 gives %u as the name table's index, past the %u section headers\n",
                table.strndx, table.count);
        status = 1;
        break;
    }

    // The entries lie back to back from e_shoff, 40 bytes each. An entry
    // that cannot be read whole ends the table: the record would otherwise
    // still hold the previous entry, or part of it.
    const std::uint32_t shnum = table.fault == Table::Fault::none ? table.count : 0;
    if (shnum > 0) {
        const bool positioned = fseeko(in, static_cast<off_t>(field32(eh + 32)), SEEK_SET) == 0;
        for (std::uint32_t i = 0; i < shnum; ++i) {
            if (!positioned || fread(record, 1, shdr_size, in) != shdr_size) {
                fprintf(stderr, "hdrview: section header %u cannot be read whole\n", i);
                status = 1;
                break;
            }
            print_section(i, record, names);
        }
    }
    printf("\n%s\n", rule);

    free(names.bytes);
    return status;
}

// The fuzz target (tests/fuzz) builds this file with HDRVIEW_NO_MAIN and
// calls hdr_report on streams over memory.
#ifndef HDRVIEW_NO_MAIN
int main(int argc, char *argv[])
{
    // The section record, kept for the whole run.
    auto *record = static_cast<unsigned char *>(malloc(shdr_size));
    if (record == nullptr) {
        fprintf(stderr, "hdrview: out of memory\n");
        return 1;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: hdrview PATH\n");
        free(record);
        return 1;
    }

    // The outcome of the open is always reported: the reason when it
    // failed, "Success" when it worked (errno cleared, since a successful
    // call may leave any value there).
    FILE *in = fopen(argv[1], "r");
    if (in != nullptr)
        errno = 0;
    perror(argv[1]);
    if (in == nullptr) {
        free(record);
        return 1;
    }

    const int status = hdr_report(in, record);
    fclose(in);
    free(record);
    return status;
}
#endif
