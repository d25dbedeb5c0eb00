// Showing bytes that come from outside (a file, a peer, a queue) on the
// terminal, which would take some of them as commands: ESC starts an
// escape sequence, CR returns to the start of the line, BEL rings.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes the n bytes at text to out as cat -v and readelf show such bytes:
// a control character 0x00 to 0x1f in caret notation (the byte plus 0x40
// after '^': ESC as ^[, CR as ^M), DEL as ^?, and a byte that is not part
// of well-formed UTF-8 as \xNN. A tab, printable ASCII and UTF-8
// characters go out as they are, except the C1 control codes U+0080 to
// U+009F, whose two bytes are shown as \xNN each. With keep_line_end, a
// newline that is the last byte goes out as it is (a received line keeps
// its line end). Returns the columns written: each escape counts its
// characters, each UTF-8 character one column.
std::size_t put_safe_text(FILE *out, const char *text, std::size_t n, bool keep_line_end = false);
