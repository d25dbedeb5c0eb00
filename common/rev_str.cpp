#include "console.h"

void rev_str(char *text)
{
    // Swapping i with n - 2 - i for i < n / 2 reverses positions 0..n-2;
    // the last character stays put. j never falls below i.
    const std::int32_t n = str_len(text);
    for (std::int32_t i = 0; i < n / 2; ++i) {
        const std::int32_t j = n - 2 - i;
        const char t = text[i];
        text[i] = text[j];
        text[j] = t;
    }
}
