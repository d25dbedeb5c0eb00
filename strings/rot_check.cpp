// rot_check: reads two sized strings and says whether the second is a
// rotation of the first, by finding its characters, in order, in the
// first string written twice in a row.
#include "console.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Prompts and reads a size line; end of input ends the program quietly.
std::int32_t read_size(const char *prompt)
{
    char line[32];
    printf("%s", prompt);
    fflush(stdout);
    if (fgets(line, sizeof line, stdin) == nullptr)
        exit(0);
    return is_valid(line);
}

// A buffer of size bytes; a negative size cannot be allocated. A size of
// 0 gets one byte, so that it holds the empty string like a size of 1.
char *alloc_text(std::int32_t size)
{
    char *p = nullptr;
    if (size >= 0)
        p = static_cast<char *>(malloc(size == 0 ? 1u : static_cast<std::size_t>(size)));
    is_mem_valid(p);
    p[0] = '\0';
    return p;
}

// Reads a line of at most size - 1 bytes and drops its last character.
// Sizes of 0 and 1 read nothing; end of input ends the program quietly.
void read_text(const char *prompt, char *text, std::int32_t size)
{
    printf("%s", prompt);
    fflush(stdout);
    if (size > 1 && fgets(text, size, stdin) == nullptr)
        exit(0);
    rem_ent(text);
}

} // namespace

// The number of leading characters of second found one after another in
// first written twice (a greedy in-order match).
std::int32_t is_rot_str(const char *first, const char *second)
{
    const std::int32_t n = str_len(first);
    char *doubled = static_cast<char *>(malloc(2 * static_cast<std::size_t>(n) + 1));
    is_mem_valid(doubled);
    str_cpy(doubled, first);
    sappend(first, doubled);

    std::int32_t i = 0;
    for (std::int32_t j = 0; second[i] != '\0' && doubled[j] != '\0'; ++j) {
        if (second[i] == doubled[j])
            ++i;
    }
    free(doubled);
    return i;
}

int main()
{
    const std::int32_t size1 = read_size("\n enter size of first string: ");
    char *first = alloc_text(size1);
    const std::int32_t size2 = read_size("\n enter size of second string: ");
    char *second = alloc_text(size2);

    read_text("\n enter the first string: ", first, size1);
    read_text("\n enter the second string: ", second, size2);

    const std::int32_t n = str_len(first);
    if (is_rot_str(first, second) == n)
        printf("\n rotate string\n");
    else
        printf("\n not a rotate string\n");

    free(first);
    free(second);
    return 0;
}
