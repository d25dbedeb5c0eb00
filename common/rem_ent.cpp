/*
 * Cuts the last character whatever it is; an empty text stays unchanged.
 */
#include "console.h"

void rem_ent(char *text)
{
    const std::int32_t n = str_len(text);
    if (n > 0)
        text[n - 1] = '\0';
}
