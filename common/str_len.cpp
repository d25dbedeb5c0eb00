/*
 * Counts the characters before the first NUL; text must be terminated.
 */
#include "console.h"

std::int32_t str_len(const char *text)
{
    std::int32_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}
