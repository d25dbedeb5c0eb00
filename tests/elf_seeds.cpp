// Writes the small ELF files that the tests make byte by byte into a
// directory, as seeds for the fuzzer (tools/fuzz.sh).
#include "elf_fixtures.h"

#include <cstdio>
#include <string>

using namespace elf_fixtures;

namespace {

bool write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: elf_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::size_t strtab_entry = 52 + small_names.size() + 3 * 40;

    std::string not_strtab = small_file();
    put16(not_strtab, 50, 1);
    std::string huge_shnum = small_file();
    put16(huge_shnum, 48, 0xffff);
    std::string huge_names = small_file();
    put32(huge_names, strtab_entry + 20, 0xffffffff);
    std::string far_shoff = small_file();
    put32(far_shoff, 32, 0x80000000u);
    // Extended numbering: the count in section 0's sh_size (e_shnum 0),
    // and with it the name table's index in sh_link (e_shstrndx 0xffff).
    const std::size_t section0 = 52 + small_names.size();
    std::string extended_count = small_file();
    put16(extended_count, 48, 0);
    put32(extended_count, section0 + 20, 4);
    std::string extended_both = extended_count;
    put16(extended_both, 50, 0xffff);
    put32(extended_both, section0 + 24, 3);
    // The name table's header at 4 GiB and more: e_shoff + 3 * 40 wraps
    // in 32 bits.
    std::string names_past_4gib = small_file();
    put32(names_past_4gib, 32, 0xffffffb5u);
    std::string long_names(3000, 'x');
    long_names[0] = '\0';
    long_names.replace(2990, 6, std::string(".data\0", 6));
    auto sections = small_sections();
    sections[2].name = 2990;

    const std::pair<const char *, std::string> seeds[] = {
        {"header_only", Ehdr{}.bytes()},
        {"small", small_file()},
        {"small_names_last", small_file(true)},
        {"truncated", small_file(true).substr(0, 150)},
        {"not_strtab", not_strtab},
        {"huge_shnum", huge_shnum},
        {"huge_name_table", huge_names},
        {"far_shoff", far_shoff},
        {"long_name_table", make_file(Ehdr{}, sections, long_names, 3)},
        {"extended_count", extended_count},
        {"extended_both", extended_both},
        {"names_past_4gib", names_past_4gib},
    };
    for (const auto &[name, bytes] : seeds) {
        if (!write_file(dir + "/" + name, bytes))
            return 1;
    }
    return 0;
}
