#include "safe_text.h"

namespace {

// Bytes 0x80 to 0xbf continue a UTF-8 sequence.
bool continues(unsigned char b) { return b >= 0x80 && b <= 0xbf; }

// The length of the well-formed UTF-8 sequence that starts at text[0] (at
// most n bytes are looked at): 2 to 4, or 0 when the bytes there are not
// one (a lone continuation byte, a cut sequence, an overlong form, a
// surrogate, a code point past U+10FFFF).
std::size_t utf8_length(const unsigned char *text, std::size_t n)
{
    const unsigned char b = text[0];
    // The second byte's range narrows for some lead bytes: it rules out
    // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xbf;
    std::size_t len = 0;
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        if (b == 0xe0)
            lo = 0xa0;
        if (b == 0xed)
            hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        if (b == 0xf0)
            lo = 0x90;
        if (b == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (n < len || text[1] < lo || text[1] > hi)
        return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (!continues(text[k]))
            return 0;
    return len;
}

} // namespace

std::size_t put_safe_text(FILE *out, const char *text, std::size_t n, bool keep_line_end)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    // The line end that the text carries as its last byte goes out as it is.
    const bool line_end = keep_line_end && n > 0 && bytes[n - 1] == '\n';
    const std::size_t body = line_end ? n - 1 : n;

    std::size_t columns = 0;
    std::size_t run = 0;   // start of the bytes not yet written that go out as they are
    std::size_t at = 0;
    // Writes the pending run of plain bytes before an escape.
    auto flush_run = [&] {
        if (at > run)
            fwrite(bytes + run, 1, at - run, out);
    };
    while (at < body) {
        const unsigned char b = bytes[at];
        if ((b >= 0x20 && b < 0x7f) || b == '\t') {
            ++at;
            ++columns;
            continue;
        }
        if (b >= 0x80) {
            const std::size_t len = utf8_length(bytes + at, body - at);
            // U+0080 to U+009F (C2 80 to C2 9F) are the C1 control codes:
            // well-formed, but a terminal may obey them, so they are
            // escaped byte by byte like any byte that is not UTF-8.
            if (len > 0 && !(b == 0xc2 && bytes[at + 1] <= 0x9f)) {
                at += len;
                ++columns;   // one character, one column
                continue;
            }
            flush_run();
            fprintf(out, "\\x%02x", b);
            columns += 4;
        } else {
            // A control character in caret notation: ^@ to ^_ for 0x00 to
            // 0x1f (the byte plus 0x40), ^? for DEL.
            flush_run();
            const char caret[2] = {'^', b == 0x7f ? '?' : static_cast<char>(b + 0x40)};
            fwrite(caret, 1, sizeof caret, out);
            columns += 2;
        }
        ++at;
        run = at;
    }
    flush_run();
    if (line_end)
        putc('\n', out);
    return columns;
}
