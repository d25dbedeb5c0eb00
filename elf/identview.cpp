// identview: shows the 16 identification bytes (e_ident) at the start of a
// file as hexadecimal numbers on one line, without decoding them.
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit: build with _FILE_OFFSET_BITS=64");

namespace {

constexpr std::size_t ehdr_size = 52;    // Elf32_Ehdr, read whole
constexpr std::size_t ident_size = 16;   // e_ident, shown

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: identview PATH\n");
        return 1;
    }

    // The outcome of the open is always reported: the reason when it
    // failed, "Success" when it worked (errno cleared, since a successful
    // call may leave any value there).
    FILE *in = fopen(argv[1], "r");
    if (in != nullptr)
        errno = 0;
    perror(argv[1]);
    if (in == nullptr)
        return 1;

    // The first 52 bytes in one read; only the bytes read are shown.
    unsigned char buf[ehdr_size];
    const std::size_t got = fread(buf, 1, sizeof buf, in);
    if (ferror(in)) {
        fprintf(stderr, "identview: cannot read the file: %s\n", strerror(errno));
        fclose(in);
        return 1;
    }
    fclose(in);

    // Positions past the end of a short file show "--", which no byte
    // value prints as.
    for (std::size_t i = 0; i < ident_size; ++i) {
        if (i < got)
            printf("%x\t", buf[i]);
        else
            printf("--\t");
    }
    if (got < ident_size) {
        fflush(stdout);
        fprintf(stderr, "identview: file too short: %zu of %zu identification bytes\n", got,
                ident_size);
        return 1;
    }
    return 0;
}
