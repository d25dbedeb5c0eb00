// hdrview and identview on files made byte by byte: every value table,
// the section table's columns, and hostile files (truncated, lying
// offsets and sizes, broken name tables).
#include "driver.h"
#include "elf_fixtures.h"
#include "terminal_safe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string_view>

using namespace driver;
using namespace elf_fixtures;

namespace {

const std::string rule(89, '-');
const std::string table_head = rule + "\nSECTION HEADER\n[Nr]  Name\t\t\t\t\t\tType\t\tAddr\t  Off\t  Size\t  ES\tFlg\tLk\tInf\tAl\n";
const std::string table_end = "\n" + rule + "\n";

// What hdrview prints for a section's type and for its flags, as its
// report is documented: one row for each value it knows, with the tabs
// that belong to the text (some texts end with one, some do not); any
// other value prints the text of `other`. Flags are matched as a whole
// word, not bit by bit.
struct Shown {
    std::uint32_t value;
    std::string_view text;
};
struct ShownTable {
    std::vector<Shown> rows;
    std::string_view other;

    std::string operator()(std::uint32_t value) const
    {
        for (const Shown &r : rows)
            if (r.value == value)
                return std::string(r.text);
        return std::string(other);
    }
};

const ShownTable type_text = {
    {
        {0, "\tNULL\t"},             // SHT_NULL
        {1, "\tPROGBITS"},           // SHT_PROGBITS
        {2, "\tSYSTAB\t"},           // SHT_SYMTAB, spelt so
        {3, "\tSTRTAB\t"},           // SHT_STRTAB
        {4, "\tRELA\t"},             // SHT_RELA
        {5, "\tHASH\t"},             // SHT_HASH
        {6, "\tDYNAMIC\t"},          // SHT_DYNAMIC
        {7, "\tNOTE\t"},             // SHT_NOTE
        {8, "\tNOBITS\t"},           // SHT_NOBITS
        {9, "\tREL\t"},              // SHT_REL
        {10, "\tSHLIB"},             // SHT_SHLIB
        {11, "\tDYNSYS\t"},          // SHT_DYNSYM, spelt so
        {0x70000000, "\tLOPROC"},    // SHT_LOPROC
        {0x7fffffff, "\tHIPROC"},    // SHT_HIPROC
        {0x80000000, "\tLOUSER"},    // SHT_LOUSER
        {0x8fffffff, "\tHIUSER"},    // SHT_HIUSER
    },
    "\tinvalid\t",
};

const ShownTable flags_text = {
    {
        {2, "A\t"},       // SHF_ALLOC
        {3, "WA\t"},      // SHF_WRITE | SHF_ALLOC
        {6, "AX\t"},      // SHF_ALLOC | SHF_EXECINSTR
        {0x30, "MS\t"},   // SHF_MERGE | SHF_STRINGS
    },
    "\t",   // 0 included
};

// One line of the section table as hdrview prints it.
std::string section_line(int i, const std::string &name, const Shdr &s)
{
    char buf[512];
    std::string line;
    snprintf(buf, sizeof buf, "[%2d]  %-18s\t\t\t", i, name.c_str());
    line += buf;
    line += type_text(s.type);
    snprintf(buf, sizeof buf, "\t%08x  %06x  %06x  %02d\t", s.addr, s.offset, s.size,
             static_cast<std::int32_t>(s.entsize));
    line += buf;
    line += flags_text(s.flags);
    snprintf(buf, sizeof buf, "%2d\t%2d\t%2d\n", static_cast<std::int32_t>(s.link),
             static_cast<std::int32_t>(s.info), static_cast<std::int32_t>(s.addralign));
    return line + buf;
}

// The section table part of the report: from its opening rule to the end.
std::string table_part(const std::string &out)
{
    const auto at = out.find(rule + "\nSECTION HEADER\n");
    return at == std::string::npos ? "(no section table in:\n" + out + ")" : out.substr(at);
}

Result hdrview_on(const TempDir &dir, const std::string &bytes, const char *name = "f.elf")
{
    dir.write(name, bytes);
    return run({program("hdrview"), dir.file(name)});
}

std::string success(const TempDir &dir, const char *name = "f.elf")
{
    return dir.file(name) + ": Success\n";
}

// ---------------------------------------------------------------- errors

TEST(ElfErrors, MissingArgumentGivesUsage)
{
    for (const char *prog : {"hdrview", "identview"}) {
        const auto r = run({program(prog)});
        EXPECT_EQ(r.exit, exited(1)) << prog;
        EXPECT_EQ(r.out, "") << prog;
        EXPECT_EQ(r.err, "usage: " + std::string(prog) + " PATH\n") << prog;
    }
}

TEST(ElfErrors, UnopenableFileStopsAfterPerror)
{
    TempDir dir;
    dir.write("secret", "x");
    chmod(dir.file("secret").c_str(), 0);
    struct { std::string path, reason; } cases[] = {
        {dir.file("absent"), "No such file or directory"},
        {dir.file("absent/x"), "No such file or directory"},
        {"", "No such file or directory"},
    };
    for (const char *prog : {"hdrview", "identview"}) {
        for (const auto &c : cases) {
            const auto r = run({program(prog), c.path});
            EXPECT_EQ(r.exit, exited(1)) << prog << " " << c.path;
            EXPECT_EQ(r.out, "") << prog << " " << c.path;
            // perror leaves out the prefix of an empty path
            EXPECT_EQ(r.err, (c.path.empty() ? "" : c.path + ": ") + c.reason + "\n") << prog << " " << c.path;
        }
        if (geteuid() != 0) {   // root opens any file
            const auto r = run({program(prog), dir.file("secret")});
            EXPECT_EQ(r.exit, exited(1));
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, dir.file("secret") + ": Permission denied\n");
        }
    }
}

TEST(ElfErrors, DirectoryOpensButCannotBeRead)
{
    TempDir dir;
    for (const char *prog : {"hdrview", "identview"}) {
        const auto r = run({program(prog), dir.path(), "ignored"});
        EXPECT_EQ(r.exit, exited(1)) << prog;
        EXPECT_EQ(r.out, "") << prog;
        EXPECT_EQ(r.err, dir.path() + ": Success\n" + prog + ": cannot read the file: Is a directory\n")
            << prog;
    }
}

TEST(ElfErrors, HdrviewNeedsWholeHeader)
{
    TempDir dir;
    const std::string full = Ehdr{}.bytes();
    for (std::size_t n : {0u, 1u, 16u, 51u}) {
        const auto r = hdrview_on(dir, full.substr(0, n));
        EXPECT_EQ(r.exit, exited(1)) << n;
        EXPECT_EQ(r.out, "") << n;
        EXPECT_EQ(r.err, success(dir) + "hdrview: file too short for an ELF header (" +
                             std::to_string(n) + " of 52 bytes)\n")
            << n;
    }
}

// ------------------------------------------------------------- identview

TEST(Identview, ShowsSixteenBytesWithoutLineEnd)
{
    TempDir dir;
    std::string e64 = Ehdr{}.bytes();
    e64[4] = 2;
    struct { const char *name; std::string bytes, out; } cases[] = {
        {"elf32", Ehdr{}.bytes(), "7f\t45\t4c\t46\t1\t1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t"},
        {"elf64", e64, "7f\t45\t4c\t46\t2\t1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t"},
        {"text_16_bytes", "Hello, world!\n\xff\x80",
         "48\t65\t6c\t6c\t6f\t2c\t20\t77\t6f\t72\t6c\t64\t21\ta\tff\t80\t"},
        {"text_longer", "0123456789abcdefXYZ", "30\t31\t32\t33\t34\t35\t36\t37\t38\t39\t61\t62\t63\t64\t65\t66\t"},
    };
    for (const auto &c : cases) {
        dir.write(c.name, c.bytes);
        const auto r = run({program("identview"), dir.file(c.name)});
        EXPECT_EQ(r.exit, exited(0)) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, success(dir, c.name)) << c.name;
    }
}

TEST(Identview, ShortFileMarksUnreadPositions)
{
    TempDir dir;
    struct { std::string bytes, out; } cases[] = {
        {"", "--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t"},
        {std::string("\0", 1), "0\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t"},
        {"\x7f" "ELF\x01", "7f\t45\t4c\t46\t1\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t--\t"},
        {"0123456789abcde", "30\t31\t32\t33\t34\t35\t36\t37\t38\t39\t61\t62\t63\t64\t65\t--\t"},
    };
    for (const auto &c : cases) {
        dir.write("short", c.bytes);
        const auto r = run({program("identview"), dir.file("short")});
        EXPECT_EQ(r.exit, exited(1)) << c.bytes.size();
        EXPECT_EQ(r.out, c.out) << c.bytes.size();
        EXPECT_EQ(r.err, success(dir, "short") + "identview: file too short: " +
                             std::to_string(c.bytes.size()) + " of 16 identification bytes\n");
    }
}

// ------------------------------------------------------------ the header

// The whole report of a small file, written out in full once.
TEST(HdrviewReport, SmallFileInFull)
{
    TempDir dir;
    Ehdr eh;
    eh.flags = 0x12;
    const auto r = hdrview_on(dir, make_file(eh, small_sections(), small_names, 3));
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(r.err, success(dir));
    EXPECT_EQ(r.out,
              "\n" + rule + "\n"
              "ELF HEADER\n"
              "MAGIG\t\t\t\t:\t\t\t\t7f 45 4c 46 1 1 1 0 0 0 0 0 0 0 0 0 \n"
              "CLASS\t\t\t\t:\t\t\t\tELF32\n"
              "DATA\t\t\t\t:\t\t\t\t2's compliment, little endian\n"
              "VERSION\t\t\t\t:\t\t\t\t1 (current)\n"
              "OS/ABI\t\t\t\t:\t\t\t\tUnix System V ABI\n"
              "ABI VERSION\t\t\t:\t\t\t\t0\n"
              "TYPE\t\t\t\t:\t\t\t\tAn executable file\n"
              "MACHINE\t\t\t\t:\t\t\t\tIntel 80386\n"
              "VERSION\t\t\t\t:\t\t\t\t1\n"
              "ENTRY POINT ADDRESS\t\t:\t\t\t\t8049000 \n"
              "START OF PROGRAM HEADER\t\t:\t\t\t\t52 (bytes into file)\n"
              "START OF SECTION HEADER\t\t:\t\t\t\t75 (bytes into file)\n"
              "FLAGS\t\t\t\t:\t\t\t\t0x12 \n"
              "SIZE OF THIS HEADER\t\t:\t\t\t\t52 (bytes)\n"
              "SIZE OF PROGRAM HEADER\t\t:\t\t\t\t32 (bytes) \n"
              "NUMBER OF PROGRAM HEADER\t:\t\t\t\t0 \n"
              "SIZE OF SECTION HEADER\t\t:\t\t\t\t40 (bytes) \n"
              "NUMBER OF SECTION HEADER\t:\t\t\t\t4 \n"
              "SECTION HEADER STRING TABLE INDEX:\t\t\t\t3 \n" +
                  rule + "\n"
                  "SECTION HEADER\n"
                  "[Nr]  Name\t\t\t\t\t\tType\t\tAddr\t  Off\t  Size\t  ES\tFlg\tLk\tInf\tAl\n"
                  "[ 0]                    \t\t\t\tNULL\t\t00000000  000000  000000  00\t\t 0\t 0\t 0\n"
                  "[ 1]  .text             \t\t\t\tPROGBITS\t08049000  001000  000020  00\tAX\t 0\t 0\t16\n"
                  "[ 2]  .data             \t\t\t\tPROGBITS\t0804a000  002000  000010  00\tWA\t 0\t 0\t 4\n"
                  "[ 3]  .shstrtab         \t\t\t\tSTRTAB\t\t00000000  000034  000017  00\t\t 0\t 0\t 1\n"
                  "\n" +
                  rule + "\n");
}

struct HeaderCase {
    const char *name;
    std::size_t at;      // offset of the field
    int width;           // 1, 2 or 4 bytes
    std::uint32_t value;
    std::string line;    // the whole line it gives
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

const std::string tabs = "\t:\t\t\t\t";
const std::vector<HeaderCase> header_cases = {
    {"class_none", 4, 1, 0, "CLASS\t\t\t" + tabs + "Invalid Class"},
    {"class_32", 4, 1, 1, "CLASS\t\t\t" + tabs + "ELF32"},
    {"class_64", 4, 1, 2, "CLASS\t\t\t" + tabs + "ELF64"},
    {"class_unlisted", 4, 1, 7, "CLASS\t\t\t" + tabs + "unknown (7)"},
    {"class_ff", 4, 1, 0xff, "CLASS\t\t\t" + tabs + "unknown (255)"},
    {"data_none", 5, 1, 0, "DATA\t\t\t" + tabs + "Invalid Data Encoding"},
    {"data_lsb", 5, 1, 1, "DATA\t\t\t" + tabs + "2's compliment, little endian"},
    {"data_msb", 5, 1, 2, "DATA\t\t\t" + tabs + "2's compliment, big endian"},
    {"data_unlisted", 5, 1, 3, "DATA\t\t\t" + tabs + "unknown (3)"},
    {"ident_version_none", 6, 1, 0, "VERSION\t\t\t" + tabs + "Invalid Version"},
    {"ident_version_current", 6, 1, 1, "VERSION\t\t\t" + tabs + "1 (current)"},
    {"ident_version_unlisted", 6, 1, 2, "VERSION\t\t\t" + tabs + "unknown (2)"},
    {"osabi_sysv", 7, 1, 0, "OS/ABI\t\t\t" + tabs + "Unix System V ABI"},
    {"osabi_linux", 7, 1, 3, "OS/ABI\t\t\t" + tabs + "others"},
    {"osabi_ff", 7, 1, 0xff, "OS/ABI\t\t\t" + tabs + "others"},
    {"abi_version", 8, 1, 200, "ABI VERSION\t\t" + tabs + "200"},
    {"type_none", 16, 2, 0, "TYPE\t\t\t" + tabs + "Unknown Type"},
    {"type_rel", 16, 2, 1, "TYPE\t\t\t" + tabs + "A relocatable file"},
    {"type_exec", 16, 2, 2, "TYPE\t\t\t" + tabs + "An executable file"},
    {"type_dyn", 16, 2, 3, "TYPE\t\t\t" + tabs + "A shared file"},
    {"type_core", 16, 2, 4, "TYPE\t\t\t" + tabs + "A core file"},
    {"type_unlisted", 16, 2, 5, "TYPE\t\t\t" + tabs + "unknown (5)"},
    {"type_loproc", 16, 2, 0xff00, "TYPE\t\t\t" + tabs + "unknown (65280)"},
    {"machine_none", 18, 2, 0, "MACHINE\t\t\t" + tabs + "Unknown machine"},
    {"machine_m32", 18, 2, 1, "MACHINE\t\t\t" + tabs + "AT&T WE 32100"},
    {"machine_sparc", 18, 2, 2, "MACHINE\t\t\t" + tabs + "Sun Microsystem SPARC"},
    {"machine_386", 18, 2, 3, "MACHINE\t\t\t" + tabs + "Intel 80386"},
    {"machine_x86_64", 18, 2, 62, "MACHINE\t\t\t" + tabs + "others"},
    {"machine_sparc_big_endian", 18, 2, 0x0200, "MACHINE\t\t\t" + tabs + "others"},
    {"version_signed", 20, 4, 0xffffffff, "VERSION\t\t\t" + tabs + "-1"},
    {"entry_hex", 24, 4, 0xdeadbeef, "ENTRY POINT ADDRESS\t" + tabs + "deadbeef "},
    {"entry_zero", 24, 4, 0, "ENTRY POINT ADDRESS\t" + tabs + "0 "},
    {"phoff_signed", 28, 4, 0x80000000, "START OF PROGRAM HEADER\t" + tabs + "-2147483648 (bytes into file)"},
    {"shoff_signed", 32, 4, 0xfffffffe, "START OF SECTION HEADER\t" + tabs + "-2 (bytes into file)"},
    {"flags_zero", 36, 4, 0, "FLAGS\t\t\t" + tabs + "0x0 "},
    {"flags_12", 36, 4, 0x12, "FLAGS\t\t\t" + tabs + "0x12 "},
    {"flags_high", 36, 4, 0xfedcba98, "FLAGS\t\t\t" + tabs + "0xfedcba98 "},
    {"ehsize_unsigned", 40, 2, 0xffff, "SIZE OF THIS HEADER\t" + tabs + "65535 (bytes)"},
    {"phentsize_unsigned", 42, 2, 0x8000, "SIZE OF PROGRAM HEADER\t" + tabs + "32768 (bytes) "},
    {"phnum_unsigned", 44, 2, 0xffff, "NUMBER OF PROGRAM HEADER" + tabs + "65535 "},
    {"shentsize_unsigned", 46, 2, 0xffff, "SIZE OF SECTION HEADER\t" + tabs + "65535 (bytes) "},
    {"shstrndx_unsigned", 50, 2, 0xffff, std::string("SECTION HEADER STRING TABLE INDEX:\t\t\t\t") + "65535 "},
};

class HdrviewHeader : public testing::TestWithParam<HeaderCase> {};

// A header with no sections, one field changed: the field's line shows
// the value, and the report keeps its shape (every line ended, the empty
// section table right after the header block).
TEST_P(HdrviewHeader, ShowsFieldValue)
{
    const auto &c = GetParam();
    std::string file = Ehdr{}.bytes();
    if (c.width == 1)
        file[c.at] = static_cast<char>(c.value);
    else if (c.width == 2)
        put16(file, c.at, static_cast<std::uint16_t>(c.value));
    else
        put32(file, c.at, c.value);
    TempDir dir;
    const auto r = hdrview_on(dir, file);
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(r.err, success(dir));
    EXPECT_NE(r.out.find("\n" + c.line + "\n"), std::string::npos) << r.out;
    const auto out_lines = lines(r.out);
    ASSERT_EQ(out_lines.size(), 27u) << r.out;
    EXPECT_EQ(out_lines[4].substr(0, 8), "CLASS\t\t\t");
    EXPECT_EQ(out_lines[21].substr(0, 34), "SECTION HEADER STRING TABLE INDEX:");
    EXPECT_EQ(table_part(r.out), table_head + table_end);
}

INSTANTIATE_TEST_SUITE_P(Fields, HdrviewHeader, testing::ValuesIn(header_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HdrviewHeaderMagic, EveryIdentByteShownWithoutLeadingZeros)
{
    Ehdr eh;
    const std::uint8_t ident[16] = {0x7f, 0, 1, 0xf, 0x10, 0xff, 0x80, 9, 0xa, 0xab, 2, 3, 4, 5, 6, 0xfe};
    std::copy(std::begin(ident), std::end(ident), eh.ident);
    TempDir dir;
    const auto r = hdrview_on(dir, eh.bytes());
    EXPECT_EQ(r.exit, exited(0));
    const auto out_lines = lines(r.out);
    ASSERT_GT(out_lines.size(), 4u);
    EXPECT_EQ(out_lines[3], "MAGIG\t\t\t\t:\t\t\t\t7f 0 1 f 10 ff 80 9 a ab 2 3 4 5 6 fe ");
    EXPECT_EQ(out_lines[4], "CLASS\t\t\t\t:\t\t\t\tunknown (16)");
    EXPECT_EQ(out_lines[5], "DATA\t\t\t\t:\t\t\t\tunknown (255)");
    EXPECT_EQ(out_lines[6], "VERSION\t\t\t\t:\t\t\t\tunknown (128)");
    EXPECT_EQ(out_lines[7], "OS/ABI\t\t\t\t:\t\t\t\tothers");
    EXPECT_EQ(out_lines[8], "ABI VERSION\t\t\t:\t\t\t\t10");
}

// ----------------------------------------------------- the section table

// Every entry of the type and flags tables, names shorter and longer than
// 18 characters, and numbers past [ 9].
TEST(HdrviewSections, EveryTypeFlagAndColumn)
{
    const std::uint32_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x6fffffff,
                                   0x70000000, 0x70000001, 0x7ffffffe, 0x7fffffff, 0x80000000,
                                   0x80000001, 0x8fffffff, 0x90000000, 0xffffffff};
    const std::uint32_t flags[] = {2, 3, 6, 0x30, 0, 1, 4, 7, 0x42, 0x32, 0x31, 0x10, 0xffffffff};
    const std::string names_by_length[] = {"", "a", ".text", "seventeen_chars_x", "eighteen_chars_xyz",
                                           "nineteen_chars_xyzw", "a_name_much_longer_than_the_column"};

    std::string names(1, '\0');
    std::vector<std::string> name_of;
    std::vector<Shdr> sh;
    const std::size_t count = std::size(types) + 3;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string &n = names_by_length[i % std::size(names_by_length)];
        Shdr s;
        s.name = n.empty() ? 0 : static_cast<std::uint32_t>(names.size());
        if (!n.empty())
            names += n + '\0';
        s.type = i < std::size(types) ? types[i] : 1;
        s.flags = flags[i % std::size(flags)];
        s.addr = static_cast<std::uint32_t>(0x1000 * i + i);
        s.offset = i == 3 ? 0x12345678 : static_cast<std::uint32_t>(i * 0x10);
        s.size = i == 4 ? 0xffffffff : static_cast<std::uint32_t>(i);
        s.entsize = i == 5 ? 16 : i == 6 ? 4 : i == 7 ? 0xffffffff : i == 8 ? 100 : 0;
        s.link = i == 9 ? 0xfffffffe : static_cast<std::uint32_t>(i % 3);
        s.info = i == 10 ? 123 : static_cast<std::uint32_t>(i);
        s.addralign = i == 11 ? 0x80000000 : i == 12 ? 4096 : 4;
        sh.push_back(s);
        name_of.push_back(n);
    }
    // The name table is the last section, of type STRTAB.
    sh.push_back(Shdr{});
    sh.back().type = 3;
    sh.back().name = static_cast<std::uint32_t>(names.size());
    names += std::string(".shstrtab") + '\0';
    name_of.push_back(".shstrtab");
    const auto strndx = static_cast<std::uint16_t>(sh.size() - 1);
    const std::string file = make_file(Ehdr{}, sh, names, strndx);

    std::string expected = table_head;
    for (std::size_t i = 0; i < sh.size(); ++i) {
        Shdr s = sh[i];
        if (i == strndx) {
            s.offset = 52;
            s.size = static_cast<std::uint32_t>(names.size());
        }
        expected += section_line(static_cast<int>(i), name_of[i], s);
    }
    expected += table_end;

    TempDir dir;
    const auto r = hdrview_on(dir, file);
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(r.err, success(dir));
    EXPECT_EQ(table_part(r.out), expected);

    // A few lines written out, as anchors for the helper above.
    const auto out_lines = lines(r.out);
    const std::size_t first = 25;   // [ 0]
    ASSERT_GT(out_lines.size(), first + 11);
    EXPECT_EQ(out_lines[first + 2], "[ 2]  .text             \t\t\t\tSYSTAB\t\t00002002  000020  000002  00\tAX\t 2\t 2\t 4");
    EXPECT_EQ(out_lines[first + 5], "[ 5]  nineteen_chars_xyzw\t\t\t\tHASH\t\t00005005  000050  000005  16\t\t 2\t 5\t 4");
    EXPECT_EQ(out_lines[first + 10], "[10]  seventeen_chars_x \t\t\t\tSHLIB\t0000a00a  0000a0  00000a  00\t\t 1\t123\t 4");
}

// Names from a crafted file reach the terminal escaped: control bytes in
// caret notation, bytes that are not UTF-8 as \xNN, UTF-8 as it is. Each
// name is filled to 18 columns by the width shown, and never cut.
TEST(HdrviewSections, NamesAreShownEscaped)
{
    struct NameCase {
        std::string bytes, shown;
        std::size_t columns;
    };
    const NameCase cases[] = {
        {"\x1b[31m", "^[[31m", 6},                 // recolour the terminal
        {".rel\x1b[31m", ".rel^[[31m", 10},
        {"\x1b]0;title\a", "^[]0;title^G", 12},    // rewrite the window title
        {"\x1b[2J\x1b[H", "^[[2J^[[H", 9},         // clear the screen, cursor home
        {"a\rserver : hi", "a^Mserver : hi", 14},  // back to the start of the line
        {"bell\a", "bell^G", 6},
        {"del\x7f", "del^?", 5},
        {"csi\x9b" "2J", "csi\\x9b2J", 9},         // a lone C1 byte
        {"two\nlines", "two^Jlines", 10},
        {"nul\x01\x1f", "nul^A^_", 7},
        {"tab\tkept", "tab\tkept", 8},
        {"donn\xc3\xa9" "es", "donn\xc3\xa9" "es", 7},   // UTF-8: 8 bytes, 7 columns
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", 2},
        {"cut\xe6\x97", "cut\\xe6\\x97", 11},      // a character cut short
        {"\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b", "^[^[^[^[^[^[^[^[^[^[", 20},   // wider than the column
    };
    std::string names(1, '\0');
    std::vector<Shdr> sh = {Shdr{}};
    for (const auto &c : cases) {
        Shdr s{static_cast<std::uint32_t>(names.size()), 1, 6, 0x1000, 0x100, 0x10, 0, 0, 4, 0};
        names += c.bytes + '\0';
        sh.push_back(s);
    }
    sh.push_back(Shdr{static_cast<std::uint32_t>(names.size()), 3, 0, 0, 0, 0, 0, 0, 1, 0});
    names += std::string(".shstrtab") + '\0';
    const auto strndx = static_cast<std::uint16_t>(sh.size() - 1);

    TempDir dir;
    const auto r = hdrview_on(dir, make_file(Ehdr{}, sh, names, strndx));
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(r.err, success(dir));
    EXPECT_EQ(terminal_safe::first_unsafe(r.out), "");

    // Each line is the ordinary line with the name shown escaped and filled
    // by the columns it takes.
    const std::string rest = section_line(0, "", sh[1]).substr(6 + 18);
    const auto out_lines = lines(table_part(r.out));
    ASSERT_EQ(out_lines.size(), 3 + std::size(cases) + 2 + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        char number[8];
        snprintf(number, sizeof number, "[%2zu]  ", i + 1);
        const std::string fill(c.columns < 18 ? 18 - c.columns : 0, ' ');
        EXPECT_EQ(out_lines[3 + i + 1] + "\n", number + c.shown + fill + rest) << "case " << i;
    }
}

// ------------------------------------------------------- hostile files

const std::vector<std::string> small_names_list = {"", ".text", ".data", ".shstrtab"};

// The section table of the small file with the given names, ending after
// `printed` lines: with the closing rule only (the caller checks the
// error line), since hdrview stops at an entry it cannot read whole.
std::string small_table(const std::vector<std::string> &names, std::vector<Shdr> sh,
                        std::size_t printed)
{
    std::string t = table_head;
    for (std::size_t i = 0; i < printed; ++i)
        t += section_line(static_cast<int>(i), names[i], sh[i]);
    return t + table_end;
}

// The small file's sections as they lie in the file (name table after
// the header).
std::vector<Shdr> small_as_written()
{
    auto sh = small_sections();
    sh[3].offset = 52;
    sh[3].size = static_cast<std::uint32_t>(small_names.size());
    return sh;
}

struct HostileCase {
    const char *name;
    std::string file;
    std::vector<std::string> names;   // the names shown
    std::vector<Shdr> shown;          // the entries shown, as read
    std::size_t printed;              // lines before the table stops
    bool complete;                    // all e_shnum entries read
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

std::vector<HostileCase> hostile_cases()
{
    std::vector<HostileCase> cases;
    const auto sh = small_as_written();
    const std::vector<std::string> none = {"", "", "", ""};
    const std::size_t shoff = 52 + small_names.size();
    const std::size_t strtab_entry = shoff + 3 * 40;

    {
        auto f = small_file();
        auto shown = sh;
        put32(f, shoff + 40, 23);            // .text: just past the table
        put32(f, shoff + 80, 0xffffffff);    // .data: far past it
        shown[1].name = 23;
        shown[2].name = 0xffffffff;
        cases.push_back({"name_offset_beyond_table", f, {"", "", "", ".shstrtab"}, shown, 4, true});
    }
    {
        // The table's last name has no terminator within sh_size; the
        // zero bytes that follow in the file are not part of the table.
        const std::string cut = small_names.substr(0, small_names.size() - 1);
        auto f = make_file(Ehdr{}, small_sections(), cut, 3);
        auto shown = small_sections();
        shown[3].offset = 52;
        shown[3].size = static_cast<std::uint32_t>(cut.size());
        cases.push_back({"name_unterminated_at_table_end", f, {"", ".text", ".data", ""}, shown, 4, true});
    }
    {
        auto f = small_file();
        put16(f, 50, 0);
        cases.push_back({"shstrndx_undef", f, none, sh, 4, true});
    }
    {
        auto f = small_file();
        put16(f, 50, 1);   // .text, a PROGBITS section
        cases.push_back({"shstrndx_not_a_string_table", f, none, sh, 4, true});
    }
    {
        // Index 4 is past the table; a string-table header placed there
        // must not be taken for the name table.
        auto f = small_file();
        put16(f, 50, 4);
        Shdr fake{0, 3, 0, 0, 52, static_cast<std::uint32_t>(small_names.size()), 0, 0, 1, 0};
        f += fake.bytes();
        cases.push_back({"shstrndx_past_table", f, none, sh, 4, true});
    }
    {
        auto f = small_file();
        put16(f, 46, 0);   // e_shentsize 0: the name table's header is entry 0
        cases.push_back({"shentsize_zero", f, none, sh, 4, true});
    }
    {
        auto f = small_file();
        put32(f, strtab_entry + 20, 0xffffffff);   // sh_size of the name table
        auto shown = sh;
        shown[3].size = 0xffffffff;
        cases.push_back({"huge_name_table_size", f, small_names_list, shown, 4, true});
    }
    for (std::uint32_t off : {0x7ffffff0u, 0x80000000u, 0xffffffffu}) {
        auto f = small_file();
        put32(f, strtab_entry + 16, off);   // sh_offset of the name table
        auto shown = sh;
        shown[3].offset = off;
        cases.push_back({"name_table_beyond_file", f, none, shown, 4, true});
    }
    {
        auto f = small_file();
        put16(f, 48, 0xffff);   // e_shnum
        cases.push_back({"huge_shnum_in_tiny_file", f, small_names_list, sh, 4, false});
    }
    for (std::uint32_t off : {0x7ffffff0u, 0x80000000u, 0xfffffff0u}) {
        auto f = small_file();
        put32(f, 32, off);   // e_shoff
        cases.push_back({"shoff_beyond_file", f, none, sh, 0, false});
    }
    {
        // The last entry, the name table's own header, is cut short: no
        // entry 3, and no names either.
        auto f = small_file();
        f.resize(f.size() - 1);
        cases.push_back({"last_entry_cut", f, none, sh, 3, false});
    }
    {
        // A name table of 3000 bytes, names far into it.
        std::string names(3000, 'x');
        names[0] = '\0';
        names.replace(1500, 6, std::string(".text\0", 6));
        names.replace(2990, 6, std::string(".data\0", 6));
        names.replace(2000, 10, std::string(".shstrtab\0", 10));
        auto sections = small_sections();
        sections[1].name = 1500;
        sections[2].name = 2990;
        sections[3].name = 2000;
        auto f = make_file(Ehdr{}, sections, names, 3);
        sections[3].offset = 52;
        sections[3].size = 3000;
        cases.push_back({"name_table_over_1000_bytes", f, small_names_list, sections, 4, true});
    }
    return cases;
}

class HdrviewHostile : public testing::TestWithParam<HostileCase> {};

TEST_P(HdrviewHostile, ShowsOnlyWhatWasRead)
{
    const auto &c = GetParam();
    TempDir dir;
    const auto r = hdrview_on(dir, c.file);
    EXPECT_EQ(table_part(r.out), small_table(c.names, c.shown, c.printed));
    if (c.complete) {
        EXPECT_EQ(r.exit, exited(0));
        EXPECT_EQ(r.err, success(dir));
    } else {
        EXPECT_EQ(r.exit, exited(1));
        EXPECT_EQ(r.err, success(dir) + "hdrview: section header " + std::to_string(c.printed) +
                             " cannot be read whole\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, HdrviewHostile, testing::ValuesIn(hostile_cases()),
                         [](const auto &info) {
                             return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

// ------------------------------------------- extended section numbering

// A file with 65,280 sections or more keeps its count in section 0's
// sh_size (e_shnum 0) and, when the name table's index does not fit
// either, that index in section 0's sh_link (e_shstrndx 0xffff). The
// small file with these fields set: the header lines show the field, then
// the value from section 0 in parentheses. Section 0 is asked only when
// e_shoff is not 0 and it can be read whole; values that cannot be true
// (a table past the end of the file, an index past the count) give a
// message and status 1, the fields shown as they stand and no entry read.
struct ExtendedCase {
    const char *name;
    std::string file;
    std::string shnum_shown, strndx_shown;   // the values of the two header lines
    std::vector<std::string> names;          // the names shown
    std::vector<Shdr> shown;                 // the entries shown, as read
    std::size_t printed;                     // lines of the table
    std::string error;                       // hdrview's line on standard error, if any
};

void PrintTo(const ExtendedCase &c, std::ostream *os) { *os << c.name; }

std::vector<ExtendedCase> extended_cases()
{
    const std::size_t section0 = 52 + small_names.size();
    // The small file with e_shnum, e_shstrndx, and section 0's sh_size and
    // sh_link set; the entries as they then lie in the file.
    struct Made {
        std::string file;
        std::vector<Shdr> sh;
    };
    const auto made = [&](std::uint16_t shnum, std::uint16_t shstrndx, std::uint32_t size0, std::uint32_t link0) {
        Made m{small_file(), small_as_written()};
        put16(m.file, 48, shnum);
        put16(m.file, 50, shstrndx);
        put32(m.file, section0 + 20, size0);
        put32(m.file, section0 + 24, link0);
        m.sh[0].size = size0;
        m.sh[0].link = link0;
        return m;
    };
    const std::vector<std::string> none = {"", "", "", ""};
    const auto past_file = [](std::uint32_t n) {
        return "hdrview: section header 0 gives " + std::to_string(n) +
               " section headers, more than the file holds\n";
    };
    const auto past_count = [](std::uint32_t i, std::uint32_t n) {
        return "hdrview: section header 0 gives " + std::to_string(i) + " as the name table's index, past the " +
               std::to_string(n) + " section headers\n";
    };

    std::vector<ExtendedCase> cases;
    {
        auto m = made(0, 3, 4, 0);
        cases.push_back({"count_in_section_0", m.file, "0 (4) ", "3 ", small_names_list, m.sh, 4, ""});
    }
    {
        auto m = made(4, 0xffff, 0, 3);
        cases.push_back({"index_in_section_0", m.file, "4 ", "65535 (3) ", small_names_list, m.sh, 4, ""});
    }
    {
        auto m = made(0, 0xffff, 4, 3);
        cases.push_back({"both_in_section_0", m.file, "0 (4) ", "65535 (3) ", small_names_list, m.sh, 4, ""});
    }
    {
        // Index 0 names no table, in sh_link as in e_shstrndx.
        auto m = made(4, 0xffff, 0, 0);
        cases.push_back({"index_in_section_0_undef", m.file, "4 ", "65535 (0) ", none, m.sh, 4, ""});
    }
    {
        // The count there is asked only when e_shnum is 0.
        auto m = made(4, 3, 9, 0);
        cases.push_back({"size_of_section_0_unasked", m.file, "4 ", "3 ", small_names_list, m.sh, 4, ""});
    }
    {
        // e_shnum 0 and sh_size 0: a file without sections.
        auto m = made(0, 3, 0, 0);
        cases.push_back({"count_0_both_places", m.file, "0 ", "3 ", none, m.sh, 0, ""});
    }
    {
        // e_shoff 0: "section 0" would be the header itself, whose bytes
        // at the places of sh_size and sh_link (e_version and e_entry)
        // are not 0.
        auto m = made(0, 0xffff, 4, 3);
        put32(m.file, 32, 0);
        cases.push_back({"shoff_zero", m.file, "0 ", "65535 ", none, m.sh, 0, ""});
    }
    {
        // Section 0 cut short: not read, the fields stand as they are.
        auto m = made(0, 3, 4, 0);
        m.file.resize(section0 + 39);
        cases.push_back({"section_0_cut_count", m.file, "0 ", "3 ", none, m.sh, 0, ""});
    }
    {
        auto m = made(4, 0xffff, 0, 3);
        m.file.resize(section0 + 39);
        cases.push_back({"section_0_cut_index", m.file, "4 ", "65535 ", none, m.sh, 0,
                         "hdrview: section header 0 cannot be read whole\n"});
    }
    for (std::uint32_t count : {5u, 0x06666667u, 0xffffffffu}) {
        // One entry too many; a count whose 40-byte entries wrap round
        // 32 bits to 24 bytes; the largest count.
        auto m = made(0, 3, count, 0);
        cases.push_back({"count_past_file", m.file, "0 ", "3 ", none, m.sh, 0, past_file(count)});
    }
    for (std::uint32_t index : {4u, 0x0000ff00u, 0xffffffffu}) {
        auto m = made(4, 0xffff, 0, index);
        cases.push_back({"index_past_count", m.file, "4 ", "65535 ", none, m.sh, 0, past_count(index, 4)});
    }
    {
        auto m = made(0, 0xffff, 4, 4);
        cases.push_back({"index_past_count_from_section_0", m.file, "0 ", "65535 ", none, m.sh, 0,
                         past_count(4, 4)});
    }
    {
        // A bad count is reported before the index is looked at.
        auto m = made(0, 0xffff, 5, 9);
        cases.push_back({"count_and_index_bad", m.file, "0 ", "65535 ", none, m.sh, 0, past_file(5)});
    }
    return cases;
}

class HdrviewExtended : public testing::TestWithParam<ExtendedCase> {};

TEST_P(HdrviewExtended, CountAndIndexFromSectionZero)
{
    const auto &c = GetParam();
    TempDir dir;
    const auto r = hdrview_on(dir, c.file);
    const auto out_lines = lines(r.out);
    ASSERT_GT(out_lines.size(), 21u) << r.out;
    EXPECT_EQ(out_lines[20], "NUMBER OF SECTION HEADER\t:\t\t\t\t" + c.shnum_shown);
    EXPECT_EQ(out_lines[21], "SECTION HEADER STRING TABLE INDEX:\t\t\t\t" + c.strndx_shown);
    EXPECT_EQ(table_part(r.out), small_table(c.names, c.shown, c.printed));
    EXPECT_EQ(r.err, success(dir) + c.error);
    EXPECT_EQ(r.exit, exited(c.error.empty() ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Files, HdrviewExtended, testing::ValuesIn(extended_cases()),
                         [](const auto &info) {
                             return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

// Apart from the two lines, the report of a file whose count lies in
// section 0 is the report of the same file with the count in e_shnum.
TEST(HdrviewExtendedReport, SameAsWithCountInHeader)
{
    std::string extended = small_file();
    put16(extended, 48, 0);
    put16(extended, 50, 0xffff);
    put32(extended, 52 + small_names.size() + 20, 4);
    put32(extended, 52 + small_names.size() + 24, 3);
    std::string plain = small_file();
    put32(plain, 52 + small_names.size() + 20, 4);
    put32(plain, 52 + small_names.size() + 24, 3);
    TempDir dir;
    const auto a = hdrview_on(dir, extended, "extended");
    const auto b = hdrview_on(dir, plain, "plain");
    EXPECT_EQ(a.exit, exited(0));
    EXPECT_EQ(b.exit, exited(0));
    auto la = lines(a.out), lb = lines(b.out);
    ASSERT_EQ(la.size(), lb.size());
    EXPECT_EQ(la[20], "NUMBER OF SECTION HEADER\t:\t\t\t\t0 (4) ");
    EXPECT_EQ(lb[20], "NUMBER OF SECTION HEADER\t:\t\t\t\t4 ");
    EXPECT_EQ(la[21], "SECTION HEADER STRING TABLE INDEX:\t\t\t\t65535 (3) ");
    EXPECT_EQ(lb[21], "SECTION HEADER STRING TABLE INDEX:\t\t\t\t3 ");
    la[20] = lb[20];
    la[21] = lb[21];
    EXPECT_EQ(la, lb);
}

// A sparse file of more than 2 GiB whose section table and name table lie
// past the 2 GiB mark: found and read in every build, i386 included.
TEST(HdrviewLargeFile, TablesPastTwoGiB)
{
    constexpr std::uint32_t table_at = 0x90000000u;
    std::string f = small_file(true);
    put32(f, 32, table_at);                         // e_shoff
    put32(f, 52 + 3 * 40 + 16, table_at + 4 * 40);  // the name table's sh_offset
    TempDir dir;
    {
        std::ofstream out(dir.file("big"), std::ios::binary);
        out.write(f.data(), 52);
        out.seekp(table_at);
        out.write(f.data() + 52, static_cast<std::streamsize>(f.size() - 52));
        ASSERT_TRUE(out.good());
    }
    auto sh = small_sections();
    sh[3].offset = table_at + 4 * 40;
    sh[3].size = static_cast<std::uint32_t>(small_names.size());
    const auto r = run({program("hdrview"), dir.file("big")});
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(r.err, dir.file("big") + ": Success\n");
    EXPECT_NE(r.out.find("START OF SECTION HEADER\t\t:\t\t\t\t-1879048192 (bytes into file)\n"), std::string::npos);
    EXPECT_EQ(table_part(r.out), small_table(small_names_list, sh, 4));
}

// A stream that cannot seek (a pipe): the header is read, but neither the
// name table nor the section table can be reached, and no entry is read
// from wherever the stream happens to stand.
TEST(HdrviewUnseekable, PipeShowsHeaderOnly)
{
    TempDir dir;
    const auto whole = hdrview_on(dir, small_file());
    const auto r = run({program("hdrview"), "/dev/stdin"}, small_file());
    EXPECT_EQ(r.exit, exited(1));
    EXPECT_EQ(r.err, "/dev/stdin: Success\nhdrview: section header 0 cannot be read whole\n");
    EXPECT_EQ(r.out, whole.out.substr(0, whole.out.find(table_head)) + table_head + table_end);
}

// The small file (section table before the name table) cut at every length,
// and with bytes after its end: the header block whole or not at all, then
// the entries read whole, with the names whose bytes were read.
TEST(HdrviewTruncated, AtEveryLength)
{
    const std::string full = small_file(true);
    const std::size_t table_at = 52, names_at = 52 + 4 * 40;
    ASSERT_EQ(full.size(), names_at + small_names.size());
    auto sh = small_sections();
    sh[3].offset = static_cast<std::uint32_t>(names_at);
    sh[3].size = static_cast<std::uint32_t>(small_names.size());

    TempDir dir;
    const auto whole = hdrview_on(dir, full);
    ASSERT_EQ(whole.exit, exited(0));
    const std::string header_block = whole.out.substr(0, whole.out.find(table_head));
    ASSERT_EQ(whole.out, header_block + small_table(small_names_list, sh, 4));

    for (std::size_t n = 0; n <= full.size() + 8; ++n) {
        const std::string f = n <= full.size() ? full.substr(0, n) : full + std::string(n - full.size(), 'z');
        const auto r = hdrview_on(dir, f);
        if (n < 52) {
            EXPECT_EQ(r.exit, exited(1)) << n;
            EXPECT_EQ(r.out, "") << n;
            continue;
        }
        const std::size_t entries = std::min<std::size_t>(4, (n - table_at) / 40);
        // Names are shown only once the name table's header (entry 3) is
        // whole, and only those whose terminator lies within the file.
        std::vector<std::string> names(4);
        const std::size_t held = n > names_at ? std::min(n - names_at, small_names.size()) : 0;
        if (entries == 4) {
            for (std::size_t i = 0; i < 4; ++i) {
                const std::size_t at = sh[i].name;
                const std::size_t end = at + small_names_list[i].size();   // its terminator
                names[i] = end < held ? small_names_list[i] : "";
            }
        }
        EXPECT_EQ(r.out, header_block + small_table(names, sh, entries)) << n;
        if (entries == 4) {
            EXPECT_EQ(r.exit, exited(0)) << n;
            EXPECT_EQ(r.err, success(dir)) << n;
        } else {
            EXPECT_EQ(r.exit, exited(1)) << n;
            EXPECT_EQ(r.err, success(dir) + "hdrview: section header " + std::to_string(entries) +
                                 " cannot be read whole\n")
                << n;
        }
    }
}

} // namespace
