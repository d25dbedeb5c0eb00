// rev_words: reads a line and prints it with its words in reverse order.
// Only the blank separates words, and every blank is carried over, so the
// result is exactly as long as the line.
#include "console.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Copies the word that starts at from (up to a blank or the terminator)
// to out at *at, advancing *at.
void copy_word(const char *from, char *out, std::int32_t *at)
{
    for (; *from != '\0' && *from != ' '; ++from)
        out[(*at)++] = *from;
}

} // namespace

// Prints the length line and returns a new text holding the words of
// text in reverse order; the caller owns it.
char *rev_word(const char *text)
{
    const std::int32_t n = str_len(text);
    printf("\n len %d", n);
    char *result = static_cast<char *>(malloc(static_cast<std::size_t>(n) + 1));
    is_mem_valid(result);

    std::int32_t at = 0;
    for (std::int32_t k = n - 1; k >= 0; --k) {
        if (text[k] == ' ') {
            copy_word(text + k + 1, result, &at);
            result[at++] = ' ';
        }
    }
    copy_word(text, result, &at);
    result[at] = '\0';
    return result;
}

int main()
{
    char size_line[32];
    printf("\n enter size of array: ");
    fflush(stdout);
    if (fgets(size_line, sizeof size_line, stdin) == nullptr)
        return 0;   // end of input: nothing to do
    const std::int32_t size = is_valid(size_line);

    // A negative size cannot be allocated; a size of 0 holds the empty
    // string like a size of 1.
    char *line = nullptr;
    if (size >= 0)
        line = static_cast<char *>(malloc(size == 0 ? 1u : static_cast<std::size_t>(size)));
    is_mem_valid(line);
    line[0] = '\0';

    printf("\n enter the string: ");
    fflush(stdout);
    if (size > 1 && fgets(line, size, stdin) == nullptr) {
        free(line);
        return 0;   // end of input: no results
    }
    rem_ent(line);

    char *reversed = rev_word(line);
    printf("\n%s ", reversed);
    free(reversed);
    free(line);
    return 0;
}
