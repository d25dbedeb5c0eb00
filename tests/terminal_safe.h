// What may reach a terminal from bytes that came from outside: no control
// byte but tab and newline, no DEL, and nothing from 0x80 up that is not a
// well-formed UTF-8 character (a lone byte 0x80 to 0x9f is a command to
// some terminals), nor a C1 control code written as UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace terminal_safe {

// The first thing in text that a terminal could take as a command, as
// "offset N: byte 0xNN" (or "" when there is none).
inline std::string first_unsafe(const std::string &text)
{
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    auto report = [&](std::size_t k) {
        char buf[64];
        snprintf(buf, sizeof buf, "offset %zu: byte 0x%02x", k, at(k));
        return std::string(buf);
    };
    for (std::size_t k = 0; k < text.size();) {
        const unsigned char b = at(k);
        if (b == '\t' || b == '\n' || (b >= 0x20 && b < 0x7f)) {
            ++k;
            continue;
        }
        if (b < 0x20 || b == 0x7f || b < 0xc2 || b > 0xf4)
            return report(k);
        const std::size_t len = b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        if (k + len > text.size())
            return report(k);
        std::uint32_t cp = b & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
        for (std::size_t j = 1; j < len; ++j) {
            if ((at(k + j) & 0xc0) != 0x80)
                return report(k);
            cp = (cp << 6) | (at(k + j) & 0x3f);
        }
        const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp <= 0x9f)
            return report(k);
        k += len;
    }
    return "";
}

} // namespace terminal_safe
