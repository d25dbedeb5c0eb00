// hdrview and identview on real ELF files: built at test time with the
// system's compilers and assemblers, the system's 32-bit libraries and
// this build's own programs. Every number and name that hdrview prints
// for a little-endian ELF32 file is compared with what readelf says.
// Also: a 64-bit file and a big-endian file read with the 32-bit layout in
// host order, and a few hostile files run once under valgrind.
#include "driver.h"
#include "elf_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace driver;

namespace {

const std::string rule(89, '-');
const std::string table_head = rule + "\nSECTION HEADER\n[Nr]  Name\t\t\t\t\t\tType\t\tAddr\t  Off\t  Size\t  ES\tFlg\tLk\tInf\tAl\n";
const std::string table_end = "\n" + rule + "\n";

// Runs a shell command that must succeed.
void shell(const std::string &cmd)
{
    const auto r = run({"/bin/sh", "-c", cmd});
    ASSERT_EQ(r.exit, exited(0)) << cmd << "\n" << r.out << r.err;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool is_elf32_lsb(const std::string &path)
{
    const std::string b = slurp(path).substr(0, 6);
    return b.size() == 6 && b.compare(0, 4, "\x7f" "ELF") == 0 && b[4] == 1 && b[5] == 1;
}

// The files built for the tests, made once per test process on first use.
class Built {
public:
    static Built &get()
    {
        static Built b;
        return b;
    }
    std::string exe32() { return make("exe32", "gcc -m32 -O1 -o {out} {dir}/prog.c"); }
    std::string obj32() { return make("obj32.o", "gcc -m32 -O1 -c -o {out} {dir}/prog.c"); }
    std::string exe64() { return make("exe64", "gcc -O1 -o {out} {dir}/prog.c"); }
    std::string obj64() { return make("obj64.o", "gcc -O1 -c -o {out} {dir}/prog.c"); }
    // One section per function: a section-name table of several kilobytes.
    std::string many32()
    {
        return make("many32.o", "gcc -m32 -O1 -c -ffunction-sections -o {out} {dir}/many.c");
    }
    // 70,000 sections from the assembler, past SHN_LORESERVE (65,280):
    // the count and the name table's index lie in section 0. The sections
    // differ in flags and size, so that their flags, offsets and sizes do.
    std::string many_sections()
    {
        if (access(dir_.file("sections.s").c_str(), R_OK) != 0) {
            static const char *const flags[] = {"", ",\"a\"", ",\"aw\"", ",\"ax\""};
            std::string src;
            for (int i = 0; i < 70000; ++i) {
                src += ".section .s" + std::to_string(i) + flags[i % 4] + "\n";
                if (i % 5 != 0)
                    src += ".skip " + std::to_string(i % 5) + "\n";
            }
            dir_.write("sections.s", src);
        }
        return make("sections.o", "as --32 -o {out} {dir}/sections.s");
    }
    // Big-endian, from the MIPS cross assembler.
    std::string mips_be() { return make("mips.o", "mips-linux-gnu-as -o {out} {dir}/prog.s"); }
    const TempDir &dir() const { return dir_; }

private:
    Built()
    {
        dir_.write("prog.c", "#include <stdio.h>\n"
                             "static const char greeting[] = \"hello\";\n"
                             "int counter = 3;\n"
                             "int main(void) { printf(\"%s %d\\n\", greeting, counter); return 0; }\n");
        std::string many;
        for (int i = 0; i < 150; ++i)
            many += "int a_function_with_a_long_name_" + std::to_string(i) + "(int x) { return x * " +
                    std::to_string(i + 2) + "; }\n";
        dir_.write("many.c", many);
        dir_.write("prog.s", "\t.text\n\tnop\n\tnop\n\t.data\n\t.word 0x11223344\n");
    }

    std::string make(const std::string &name, std::string cmd)
    {
        const std::string out = dir_.file(name);
        if (access(out.c_str(), R_OK) == 0)
            return out;
        for (const auto &[key, value] : {std::pair<std::string, std::string>{"{out}", out}, {"{dir}", dir_.path()}}) {
            for (auto at = cmd.find(key); at != std::string::npos; at = cmd.find(key))
                cmd.replace(at, key.size(), value);
        }
        shell(cmd);
        return out;
    }

    TempDir dir_;
};

// ------------------------------------------------------ the two reports

struct Section {
    unsigned nr = 0;
    std::string name, type;
    std::uint64_t addr = 0, off = 0, size = 0, es = 0;
    std::string flags;
    std::int64_t lk = 0, inf = 0, al = 0;
};

struct Report {
    std::vector<std::string> header;   // the values of the header lines, in order
    std::vector<Section> sections;
};

// hdrview's report: the value after each header label, and the section lines.
Report parse_hdrview(const std::string &out)
{
    Report r;
    static const std::regex header_line(R"(^[A-Z /]+\t*:\t\t\t\t(.*)$)");
    static const std::regex section_line(
        R"(^\[ ?(\d+)\]  (.*?) *\t\t\t\t(NULL|PROGBITS|SYSTAB|STRTAB|RELA|HASH|DYNAMIC|NOTE|NOBITS|REL|SHLIB|DYNSYS|LOPROC|HIPROC|LOUSER|HIUSER|invalid)\t+([0-9a-f]{8})  ([0-9a-f]{6,})  ([0-9a-f]{6,})  (-?\d{2,})\t(A|WA|AX|MS|)\t *(-?\d+)\t *(-?\d+)\t *(-?\d+)$)");
    bool in_table = false;
    for (const auto &line : lines(out)) {
        std::smatch m;
        if (line == "SECTION HEADER")
            in_table = true;
        else if (!in_table && std::regex_match(line, m, header_line))
            r.header.push_back(m[1]);
        else if (in_table && std::regex_match(line, m, section_line))
            r.sections.push_back({static_cast<unsigned>(std::stoul(m[1])), m[2], m[3],
                                  std::stoull(m[4], nullptr, 16), std::stoull(m[5], nullptr, 16),
                                  std::stoull(m[6], nullptr, 16), std::stoull(m[7]), m[8],
                                  std::stoll(m[9]), std::stoll(m[10]), std::stoll(m[11])});
        else if (in_table && line.rfind("[", 0) == 0 && line.rfind("[Nr]", 0) != 0)
            ADD_FAILURE() << "unparsed section line: " << line;
    }
    return r;
}

// readelf -h -S -W: the header values and the section lines.
Report parse_readelf(const std::string &out)
{
    Report r;
    static const std::regex header_line(R"(^  [A-Za-z/ ]+:\s+(.*?)\s*$)");
    static const std::regex section_line(
        R"(^\s*\[\s*(\d+)\] (.*?) +(\S+) +([0-9a-f]{8}) ([0-9a-f]{6,}) ([0-9a-f]{6,}) ([0-9a-f]{2,}) +([A-Za-z]*) +(\d+) +(\d+) +(\d+)\s*$)");
    bool in_header = false, in_table = false;
    for (const auto &line : lines(out)) {
        std::smatch m;
        if (line == "ELF Header:")
            in_header = true;
        else if (line == "Section Headers:")
            in_header = false, in_table = true;
        else if (in_header && std::regex_match(line, m, header_line))
            r.header.push_back(m[1]);
        else if (in_table && std::regex_match(line, m, section_line))
            r.sections.push_back({static_cast<unsigned>(std::stoul(m[1])), m[2], m[3],
                                  std::stoull(m[4], nullptr, 16), std::stoull(m[5], nullptr, 16),
                                  std::stoull(m[6], nullptr, 16), std::stoull(m[7], nullptr, 16), m[8],
                                  std::stoll(m[9]), std::stoll(m[10]), std::stoll(m[11])});
        else if (in_table && line.rfind("  [", 0) == 0 && line.rfind("  [Nr]", 0) != 0)
            ADD_FAILURE() << "unparsed readelf line: " << line;
    }
    return r;
}

std::vector<unsigned> hex_bytes(const std::string &text)
{
    std::vector<unsigned> v;
    std::istringstream s(text);
    std::string word;
    while (s >> word)
        v.push_back(static_cast<unsigned>(std::stoul(word, nullptr, 16)));
    return v;
}

std::uint64_t leading_number(const std::string &text, int base = 10)
{
    return std::stoull(text, nullptr, base);
}

// The sh_flags value behind readelf's letters; -1 for a letter that is
// none of the plain flags.
std::int64_t flag_value(const std::string &letters)
{
    static const std::map<char, std::int64_t> bits = {{'W', 1},     {'A', 2},     {'X', 4},
                                                      {'M', 0x10},  {'S', 0x20},  {'I', 0x40},
                                                      {'L', 0x80},  {'O', 0x100}, {'G', 0x200},
                                                      {'T', 0x400}, {'C', 0x800}};
    std::int64_t v = 0;
    for (char c : letters) {
        const auto it = bits.find(c);
        if (it == bits.end())
            return -1;
        v |= it->second;
    }
    return v;
}

// The sh_type value behind readelf's type name; -1 for the names of types
// that hdrview does not list.
std::int64_t type_value(const std::string &name)
{
    static const std::map<std::string, std::int64_t> types = {
        {"NULL", 0}, {"PROGBITS", 1}, {"SYMTAB", 2}, {"STRTAB", 3}, {"RELA", 4},  {"HASH", 5},
        {"DYNAMIC", 6}, {"NOTE", 7}, {"NOBITS", 8}, {"REL", 9},      {"SHLIB", 10}, {"DYNSYM", 11}};
    const auto it = types.find(name);
    return it == types.end() ? -1 : it->second;
}

std::int64_t hdrview_type_value(const std::string &text)
{
    static const std::map<std::string, std::int64_t> types = {
        {"NULL", 0}, {"PROGBITS", 1}, {"SYSTAB", 2}, {"STRTAB", 3}, {"RELA", 4},  {"HASH", 5},
        {"DYNAMIC", 6}, {"NOTE", 7}, {"NOBITS", 8}, {"REL", 9},      {"SHLIB", 10}, {"DYNSYS", 11}};
    const auto it = types.find(text);
    return it == types.end() ? -1 : it->second;
}

// hdrview and readelf agree on every number and name of a little-endian
// ELF32 file (texts are compared through the values behind them).
void cross_check(const std::string &path)
{
    SCOPED_TRACE(path);
    ASSERT_TRUE(is_elf32_lsb(path));
    const auto mine = run({program("hdrview"), path});
    ASSERT_EQ(mine.exit, exited(0)) << mine.err;
    EXPECT_EQ(mine.err, path + ": Success\n");
    const auto theirs = run({which("readelf"), "-h", "-S", "-W", path});
    ASSERT_EQ(theirs.exit, exited(0)) << theirs.err;

    const Report h = parse_hdrview(mine.out);
    const Report e = parse_readelf(theirs.out);
    ASSERT_EQ(h.header.size(), 19u) << mine.out;
    ASSERT_EQ(e.header.size(), 19u) << theirs.out;

    EXPECT_EQ(hex_bytes(h.header[0]), hex_bytes(e.header[0])) << "magic";
    EXPECT_EQ(h.header[1], e.header[1]) << "class";
    EXPECT_EQ(e.header[2], "2's complement, little endian");
    EXPECT_EQ(h.header[2], "2's compliment, little endian");
    EXPECT_EQ(h.header[3], e.header[3]) << "version";
    EXPECT_EQ(h.header[4], e.header[4] == "UNIX - System V" ? "Unix System V ABI" : "others");
    EXPECT_EQ(h.header[5], e.header[5]) << "ABI version";
    static const std::map<std::string, std::string> type_texts = {
        {"NONE", "Unknown Type"}, {"REL", "A relocatable file"}, {"EXEC", "An executable file"},
        {"DYN", "A shared file"}, {"CORE", "A core file"}};
    EXPECT_EQ(h.header[6], type_texts.at(e.header[6].substr(0, e.header[6].find(' '))));
    EXPECT_EQ(h.header[7], e.header[7] == "Intel 80386" ? "Intel 80386" : "others");
    EXPECT_EQ(leading_number(h.header[8]), leading_number(e.header[8], 16)) << "version";
    EXPECT_EQ(leading_number(h.header[9], 16), leading_number(e.header[9], 16)) << "entry";
    EXPECT_EQ(h.header[9].back(), ' ');
    EXPECT_EQ(h.header[10], e.header[10]) << "program headers";
    EXPECT_EQ(h.header[11], e.header[11]) << "section headers";
    EXPECT_EQ(leading_number(h.header[12], 16), leading_number(e.header[12], 16)) << "flags";
    for (int i = 13; i < 19; ++i)
        EXPECT_EQ(leading_number(h.header[i]), leading_number(e.header[i])) << "header line " << i;
    // The count and the name table's index whole: the field, and for a file
    // with extended numbering the value from section 0 in parentheses.
    EXPECT_EQ(h.header[17], e.header[17] + " ");
    EXPECT_EQ(h.header[18], e.header[18] + " ");

    ASSERT_EQ(h.sections.size(), e.sections.size()) << mine.out;
    const auto count_at = e.header[17].find('(');
    ASSERT_EQ(h.sections.size(),
              count_at == std::string::npos ? leading_number(e.header[17]) : leading_number(e.header[17].substr(count_at + 1)));
    for (std::size_t i = 0; i < h.sections.size(); ++i) {
        const Section &a = h.sections[i], &b = e.sections[i];
        SCOPED_TRACE("section " + std::to_string(i) + " " + b.name);
        EXPECT_EQ(a.nr, i);
        EXPECT_EQ(b.nr, i);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(hdrview_type_value(a.type), type_value(b.type)) << a.type << " / " << b.type;
        EXPECT_EQ(a.addr, b.addr);
        EXPECT_EQ(a.off, b.off);
        EXPECT_EQ(a.size, b.size);
        EXPECT_EQ(a.es, b.es);
        const std::int64_t fv = flag_value(b.flags);
        const std::string expected_flags = fv == 2 ? "A" : fv == 3 ? "WA" : fv == 6 ? "AX" : fv == 0x30 ? "MS" : "";
        EXPECT_EQ(a.flags, expected_flags) << b.flags;
        EXPECT_EQ(a.lk, b.lk);
        EXPECT_EQ(a.inf, b.inf);
        EXPECT_EQ(a.al, b.al);
    }
}

// ------------------------------------------------------------ the tests

TEST(HdrviewVersusReadelf, FilesBuiltByGcc)
{
    auto &b = Built::get();
    for (const auto &path : {b.exe32(), b.obj32(), b.many32()})
        cross_check(path);
}

TEST(HdrviewVersusReadelf, NameTableOverThousandBytes)
{
    const std::string path = Built::get().many32();
    const auto r = run({which("readelf"), "-S", "-W", path});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\.shstrtab +STRTAB +[0-9a-f]{8} [0-9a-f]{6} ([0-9a-f]{6}))")));
    EXPECT_GT(std::stoul(m[1], nullptr, 16), 1000u);
    // The last function's section name lies far past the first 1000 bytes.
    const auto mine = run({program("hdrview"), path});
    EXPECT_NE(mine.out.find("  .text.a_function_with_a_long_name_149\t\t\t\tPROGBITS"), std::string::npos);
    cross_check(path);
}

TEST(HdrviewVersusReadelf, SystemThirtyTwoBitLibraries)
{
    std::vector<std::string> found;
    for (const char *dir : {"/usr/lib32", "/lib32"}) {
        for (const char *name : {"libc.so.6", "ld-linux.so.2", "libm.so.6", "libgcc_s.so.1",
                                 "libstdc++.so.6", "crt1.o", "crti.o"}) {
            const std::string path = std::string(dir) + "/" + name;
            if (found.size() < 7 && access(path.c_str(), R_OK) == 0 && is_elf32_lsb(path))
                found.push_back(path);
        }
        if (!found.empty())
            break;
    }
    ASSERT_GE(found.size(), 3u) << "no 32-bit libraries (g++-multilib)";
    for (const auto &path : found)
        cross_check(path);
}

// The well-formed files that the other tests make byte by byte.
TEST(HdrviewVersusReadelf, CraftedFiles)
{
    using namespace elf_fixtures;
    std::string long_names(3000, 'x');
    long_names[0] = '\0';
    long_names.replace(2990, 6, std::string(".data\0", 6));
    long_names.replace(1500, 10, std::string(".shstrtab\0", 10));
    auto sections = small_sections();
    sections[2].name = 2990;
    sections[3].name = 1500;
    TempDir dir;
    dir.write("small", small_file());
    dir.write("small_names_last", small_file(true));
    dir.write("long_name_table", make_file(Ehdr{}, sections, long_names, 3));
    for (const char *name : {"small", "small_names_last", "long_name_table"})
        cross_check(dir.file(name));
}

// 70,005 section headers: e_shnum 0 and e_shstrndx SHN_XINDEX, the real
// values in section 0, shown in parentheses after the fields as readelf
// shows them; every section's line agrees with readelf's.
TEST(HdrviewVersusReadelf, SeventyThousandSections)
{
    const std::string path = Built::get().many_sections();
    const auto mine = run({program("hdrview"), path});
    EXPECT_NE(mine.out.find("\nNUMBER OF SECTION HEADER\t:\t\t\t\t0 (70005) \n"
                            "SECTION HEADER STRING TABLE INDEX:\t\t\t\t65535 (70004) \n"),
              std::string::npos);
    EXPECT_NE(mine.out.find("\n[70003]  .s69999           \t\t\t\tPROGBITS\t00000000  "), std::string::npos);
    EXPECT_TRUE(mine.out.ends_with("\t\t 0\t 0\t 1\n\n" + rule + "\n"));
    cross_check(path);
}

// The programs of this build, when it is the 32-bit one.
TEST(HdrviewVersusReadelf, ProgramsOfThisBuild)
{
    if (!is_elf32_lsb(program("hdrview")))
        GTEST_SKIP() << "the programs of this build are not ELF32";
    int checked = 0;
    for (const char *name : {"hdrview", "identview", "bit_ops", "bit_toggle", "rot_check", "rev_words"}) {
        if (access(program(name).c_str(), X_OK) == 0) {
            cross_check(program(name));
            ++checked;
        }
    }
    EXPECT_GE(checked, 2);
}

// A 64-bit file read with the 32-bit layout: the fields up to e_version
// lie at the same places; from the entry point on, each line shows the
// four bytes at the 32-bit place, which belong to other 64-bit fields.
TEST(HdrviewOtherLayouts, SixtyFourBitFileReadAsThirtyTwoBit)
{
    const std::string path = Built::get().exe64();
    const auto theirs = run({which("readelf"), "-h", path});
    const Report e = parse_readelf(theirs.out);
    ASSERT_EQ(e.header.size(), 19u) << theirs.out;
    const std::uint64_t entry = leading_number(e.header[9], 16);
    const std::uint64_t phoff = leading_number(e.header[10]);
    const std::uint64_t shoff = leading_number(e.header[11]);

    const auto r = run({program("hdrview"), path});
    EXPECT_EQ(r.err, path + ": Success\n");
    const Report h = parse_hdrview(r.out);
    ASSERT_EQ(h.header.size(), 19u) << r.out;
    EXPECT_EQ(hex_bytes(h.header[0]), hex_bytes(e.header[0]));
    EXPECT_EQ(h.header[1], "ELF64");
    EXPECT_EQ(h.header[2], "2's compliment, little endian");
    EXPECT_EQ(h.header[3], "1 (current)");
    EXPECT_EQ(h.header[6], "A shared file");   // a PIE
    EXPECT_EQ(h.header[7], "others");          // x86-64, 62
    EXPECT_EQ(h.header[8], "1");
    char expect[64];
    snprintf(expect, sizeof expect, "%x ", static_cast<unsigned>(entry & 0xffffffff));
    EXPECT_EQ(h.header[9], expect) << "entry: low half of the entry point";
    EXPECT_EQ(h.header[10], std::to_string(static_cast<std::int32_t>(entry >> 32)) + " (bytes into file)");
    EXPECT_EQ(h.header[11], std::to_string(static_cast<std::int32_t>(phoff & 0xffffffff)) + " (bytes into file)");
    snprintf(expect, sizeof expect, "0x%x ", static_cast<unsigned>(phoff >> 32));
    EXPECT_EQ(h.header[12], expect);
    EXPECT_EQ(h.header[13], std::to_string(shoff & 0xffff) + " (bytes)");
    EXPECT_EQ(h.header[14], std::to_string((shoff >> 16) & 0xffff) + " (bytes) ");
    // e_shnum is read from the low half of the 64-bit flags, 0 on x86-64.
    EXPECT_EQ(h.header[17], "0 ");
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_NE(r.out.find(table_head + table_end), std::string::npos);
}

std::uint16_t swap16(std::uint64_t v)
{
    return static_cast<std::uint16_t>(((v & 0xff) << 8) | ((v >> 8) & 0xff));
}

std::uint32_t swap32(std::uint64_t v)
{
    return static_cast<std::uint32_t>(((v & 0xff) << 24) | ((v & 0xff00) << 8) | ((v >> 8) & 0xff00) |
                                      ((v >> 24) & 0xff));
}

// A big-endian file is read in host order: every field of two or four
// bytes shows its bytes reversed. The section table offset then lies far
// beyond the file (more than 2 GiB for most files, also on i386), and the
// table stops at its first entry.
TEST(HdrviewOtherLayouts, BigEndianFileReadInHostOrder)
{
    const std::string path = Built::get().mips_be();
    const auto theirs = run({which("readelf"), "-h", path});
    const Report e = parse_readelf(theirs.out);
    ASSERT_EQ(e.header.size(), 19u) << theirs.out;
    ASSERT_EQ(e.header[2], "2's complement, big endian");
    const auto num = [&](int i) { return leading_number(e.header[i]); };
    const auto hex = [&](int i) { return leading_number(e.header[i], 16); };
    const std::uint32_t shoff = swap32(num(11));
    ASSERT_GT(shoff, slurp(path).size());

    const auto r = run({program("hdrview"), path});
    const Report h = parse_hdrview(r.out);
    ASSERT_EQ(h.header.size(), 19u) << r.out;
    EXPECT_EQ(h.header[0], "7f 45 4c 46 1 2 1 0 0 0 0 0 0 0 0 0 ");
    EXPECT_EQ(h.header[1], "ELF32");
    EXPECT_EQ(h.header[2], "2's compliment, big endian");
    EXPECT_EQ(h.header[6], "unknown (256)");   // ET_REL, 00 01
    EXPECT_EQ(h.header[7], "others");          // EM_MIPS, 00 08
    EXPECT_EQ(h.header[8], std::to_string(static_cast<std::int32_t>(swap32(hex(8)))));
    char expect[64];
    snprintf(expect, sizeof expect, "%x ", swap32(hex(9)));
    EXPECT_EQ(h.header[9], expect);
    EXPECT_EQ(h.header[11], std::to_string(static_cast<std::int32_t>(shoff)) + " (bytes into file)");
    snprintf(expect, sizeof expect, "0x%x ", swap32(hex(12)));
    EXPECT_EQ(h.header[12], expect);
    EXPECT_EQ(h.header[13], std::to_string(swap16(num(13))) + " (bytes)");
    EXPECT_EQ(h.header[16], std::to_string(swap16(num(16))) + " (bytes) ");
    EXPECT_EQ(h.header[17], std::to_string(swap16(num(17))) + " ");
    EXPECT_EQ(h.header[18], std::to_string(swap16(num(18))) + " ");

    EXPECT_TRUE(r.out.ends_with(table_head + table_end)) << r.out;
    EXPECT_EQ(r.exit, exited(1));
    EXPECT_EQ(r.err, path + ": Success\nhdrview: section header 0 cannot be read whole\n");
}

TEST(IdentviewRealFiles, ShowsIdentBytes)
{
    auto &b = Built::get();
    struct { std::string path, out; } cases[] = {
        {b.exe32(), "7f\t45\t4c\t46\t1\t1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t"},
        {b.obj64(), "7f\t45\t4c\t46\t2\t1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t"},
        {b.mips_be(), "7f\t45\t4c\t46\t1\t2\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t"},
        {b.dir().file("prog.c"), "23\t69\t6e\t63\t6c\t75\t64\t65\t20\t3c\t73\t74\t64\t69\t6f\t2e\t"},
    };
    for (const auto &c : cases) {
        const auto r = run({program("identview"), c.path});
        EXPECT_EQ(r.exit, exited(0)) << c.path;
        EXPECT_EQ(r.out, c.out) << c.path;
        EXPECT_EQ(r.err, c.path + ": Success\n");
    }
}

// ------------------------------------------------------------- valgrind

// hdrview and identview under valgrind's memcheck on real and hostile
// files: no invalid read, no use of an unread byte, no leak. Skipped where
// valgrind cannot run the programs (sanitizer builds; 32-bit programs on a
// machine without the 32-bit C library's debug symbols).
TEST(ElfUnderValgrind, RealAndHostileFiles)
{
    SKIP_UNDER_EMULATION("valgrind");
    const std::string valgrind = which("valgrind");
    if (valgrind.empty())
        GTEST_SKIP() << "valgrind is not installed";
    if (slurp(program("hdrview")).find("__asan_init") != std::string::npos)
        GTEST_SKIP() << "a sanitizer build does not run under valgrind";
    const std::vector<std::string> vg = {valgrind, "-q", "--error-exitcode=99", "--leak-check=full",
                                         "--errors-for-leak-kinds=all", "--track-origins=yes"};
    {
        auto argv = vg;
        argv.push_back(program("identview"));
        const auto probe = run(argv);
        if (probe.err.find("Fatal error at startup") != std::string::npos)
            GTEST_SKIP() << "valgrind cannot run this build's programs here:\n" << probe.err;
    }

    using namespace elf_fixtures;
    TempDir dir;
    auto huge_shnum = small_file();
    put16(huge_shnum, 48, 0xffff);
    auto not_strtab = small_file();
    put16(not_strtab, 50, 1);
    auto unterminated = small_file();
    put32(unterminated, 52 + small_names.size() + 3 * 40 + 20, 20);   // name table cut inside ".shstrtab"
    dir.write("truncated", small_file(true).substr(0, 230));
    dir.write("huge_shnum", huge_shnum);
    dir.write("not_strtab", not_strtab);
    dir.write("unterminated", unterminated);
    dir.write("short", "\x7f" "ELF");
    // Extended numbering: count and index in section 0, and a count that
    // section 0 claims past the end of the file.
    const std::size_t section0 = 52 + small_names.size();
    auto extended = small_file();
    put16(extended, 48, 0);
    put16(extended, 50, 0xffff);
    put32(extended, section0 + 20, 4);
    put32(extended, section0 + 24, 3);
    auto count_past_file = extended;
    put32(count_past_file, section0 + 20, 0x06666667);
    dir.write("extended", extended);
    dir.write("count_past_file", count_past_file);

    auto &b = Built::get();
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"hdrview", {b.exe32(), b.obj64(), b.mips_be(), dir.file("truncated"), dir.file("huge_shnum"),
                     dir.file("not_strtab"), dir.file("unterminated"), dir.file("short"), dir.file("extended"),
                     dir.file("count_past_file")}},
        {"identview", {dir.file("short")}},
    };
    for (const auto &[prog, files] : runs) {
        for (const auto &f : files) {
            auto argv = vg;
            argv.push_back(program(prog));
            argv.push_back(f);
            const auto r = run(argv, {}, {});
            EXPECT_NE(r.exit, exited(99)) << prog << " " << f << "\n" << r.err;
            EXPECT_TRUE(r.exit == exited(0) || r.exit == exited(1)) << prog << " " << f;
            EXPECT_EQ(r.err.find("=="), std::string::npos) << prog << " " << f << "\n" << r.err;
        }
    }
}

} // namespace
