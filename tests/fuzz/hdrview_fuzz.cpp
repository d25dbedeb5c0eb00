// libFuzzer target: hdrview's whole report over arbitrary bytes, read from
// memory through a stdio stream, as the program reads a file.
// Built by tools/fuzz.sh together with elf/hdrview.cpp (without its main).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int hdr_report(FILE *in, unsigned char *record);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;   // fmemopen wants a buffer; the empty file is a test case of its own
    // Mode "r": the stream only reads the buffer, which libFuzzer owns.
    FILE *in = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    if (in == nullptr)
        return 0;
    auto *record = static_cast<unsigned char *>(malloc(40));
    if (record != nullptr)
        hdr_report(in, record);
    free(record);
    fclose(in);
    return 0;
}
