/*
 * Copies src into dst, terminator included; dst must have room for it.
 */
#include "console.h"

void str_cpy(char *dst, const char *src)
{
    std::int32_t i = 0;
    do {
        dst[i] = src[i];
    } while (src[i++] != '\0');
}
