#include "console.h"

char *sappend(const char *src, char *dst)
{
    const std::int32_t d = str_len(dst);
    const std::int32_t s = str_len(src);
    for (std::int32_t i = 0; i <= s; ++i)   // s characters and the terminator
        dst[d + i] = src[i];
    return dst;
}
