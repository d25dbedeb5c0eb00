/*
 * Turns typed text into a 32-bit number by gathering every digit found anywhere in it.
 */
#include "console.h"

#include <cstdio>
#include <cstdlib>

std::int32_t is_valid(const char *text)
{
    // Unsigned arithmetic: the wrap-around modulo 2^32 is defined.
    std::uint32_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            value = value * 10u + static_cast<std::uint32_t>(c - '0');
        } else if (c != '-' && c != ' ' && c != '\n') {
            printf("\n Invalid input ");
            exit(0);
        }
    }
    // Only a leading '-' negates: "1-2" gives 12, "-12" gives -12; a later '-' is simply skipped.
    if (text[0] == '-')
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}
