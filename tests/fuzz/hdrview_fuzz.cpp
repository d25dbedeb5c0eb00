// libFuzzer target: hdrview's whole report over arbitrary bytes, read as
// the program reads a file. Each input is written to a file in memory
// (memfd) and read through a stdio stream on a descriptor of that file,
// so every seek and read goes to the kernel and behaves as on a file on
// disk: a seek past the end succeeds and the read after it gets nothing.
//
// The input is not read through fmemopen: on 32-bit glibc (2.36) its seek
// checks the new position cast to the 32-bit size_t, so a position of
// 4 GiB or more (e_shoff plus e_shentsize times e_shstrndx can reach that)
// is taken, and the next read then copies up to the whole input into the
// stream's buffer, whatever its size. That write happens inside the C
// library, unseen by AddressSanitizer, and breaks the allocator's own
// records, which fail a check one or more inputs later.
//
// Built by tools/fuzz.sh together with elf/hdrview.cpp (without its main).
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int hdr_report(FILE *in, unsigned char *record);

namespace {

int input_fd = -1;   // the memory file that holds the current input

// Stops the run on a failure of the machinery around the program: it is
// not a finding in the program, but going on would test nothing.
[[noreturn]] void fail(const char *what)
{
    perror(what);
    abort();
}

// The memory file holds exactly the input's bytes.
void put_input(const std::uint8_t *data, std::size_t size)
{
    if (ftruncate(input_fd, 0) != 0)
        fail("hdrview_fuzz: ftruncate");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(input_fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            fail("hdrview_fuzz: pwrite");
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    input_fd = memfd_create("hdrview-input", MFD_CLOEXEC);
    if (input_fd < 0)
        fail("hdrview_fuzz: memfd_create");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    put_input(data, size);
    // A descriptor of its own for the stream, which fclose closes; it
    // shares the file position with input_fd, so that goes back to 0.
    const int fd = dup(input_fd);
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
        fail("hdrview_fuzz: dup");
    FILE *in = fdopen(fd, "r");
    if (in == nullptr)
        fail("hdrview_fuzz: fdopen");
    auto *record = static_cast<unsigned char *>(malloc(40));
    if (record != nullptr)
        hdr_report(in, record);
    free(record);
    fclose(in);
    return 0;
}
