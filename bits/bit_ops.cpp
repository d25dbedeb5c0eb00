// bit_ops: reads a, b and num and prints nine classic bit manipulations:
// the pattern of num, the larger of a and b found by a scan of their bits,
// num with its lowest/highest set bit cleared and lowest/highest clear bit
// set, and a range mask built from a and b, its complement, and num with
// that range inverted.
#include "console.h"
#include "show.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int slot_size = 10;   // one word of at most 9 characters

// Prompts, reads one word into slot and parses it. A word that does not
// fit the slot is refused like a bad character; end of input ends the
// program quietly.
std::int32_t read_entry(const char *prompt, char (&slot)[slot_size])
{
    printf("%s", prompt);
    fflush(stdout);
    if (scanf("%9s", slot) != 1)
        exit(0);
    const int next = getchar();
    if (next != EOF && next != ' ' && next != '\n' && next != '\t' &&
        next != '\v' && next != '\f' && next != '\r') {
        printf("\n Invalid input ");
        exit(0);
    }
    return is_valid(slot);
}

std::uint32_t bit(int n) { return 1u << n; }   // n in 0..31

// The bits at positions strictly between lo and hi (positions 1..32)
// that exist; empty when fewer than one position lies between them.
std::uint32_t range_mask(std::int32_t lo, std::int32_t hi)
{
    std::int64_t first = static_cast<std::int64_t>(lo) + 1;   // positions
    std::int64_t last = static_cast<std::int64_t>(hi) - 1;
    if (first < 1)
        first = 1;
    if (last > 32)
        last = 32;
    if (first > last)
        return 0;
    const unsigned f = static_cast<unsigned>(first - 1);   // bits 0..31
    const unsigned l = static_cast<unsigned>(last - 1);
    const std::uint32_t up_to_l = l == 31 ? 0xffffffffu : bit(static_cast<int>(l) + 1) - 1u;
    return up_to_l & (0xffffffffu << f);
}

void show_line(std::uint32_t u)
{
    showbits(static_cast<std::int32_t>(u));
}

} // namespace

int main()
{
    char slot_a[slot_size];
    char slot_b[slot_size];
    char slot_num[slot_size];
    const std::int32_t a = read_entry("\nEnter the number a: ", slot_a);
    const std::int32_t b = read_entry("\nEnter the number b: ", slot_b);
    const std::int32_t num = read_entry("\nEnter the number: ", slot_num);
    const std::uint32_t ua = static_cast<std::uint32_t>(a);
    const std::uint32_t ub = static_cast<std::uint32_t>(b);
    const std::uint32_t un = static_cast<std::uint32_t>(num);

    // 1. the pattern of num
    showbits(num);
    putchar('\n');

    // 2. the larger as unsigned: the first differing bit from the top
    for (int n = 31; n >= 0; --n) {
        if ((ua & bit(n)) != (ub & bit(n))) {
            printf("%d", (ua & bit(n)) ? a : b);
            break;
        }
    }
    putchar('\n');

    // 3. lowest set bit cleared
    for (int n = 0; n <= 31; ++n) {
        if (un & bit(n)) {
            show_line(un & ~bit(n));
            break;
        }
    }
    putchar('\n');

    // 4. lowest clear bit set
    for (int n = 0; n <= 31; ++n) {
        if (!(un & bit(n))) {
            show_line(un | bit(n));
            break;
        }
    }
    putchar('\n');

    // 5. highest set bit cleared
    for (int n = 31; n >= 0; --n) {
        if (un & bit(n)) {
            show_line(un & ~bit(n));
            break;
        }
    }
    putchar('\n');

    // 6. highest clear bit set
    for (int n = 31; n >= 0; --n) {
        if (!(un & bit(n))) {
            show_line(un | bit(n));
            break;
        }
    }
    putchar('\n');

    // 7 to 9. the range mask strictly between lo and hi
    const std::int32_t lo = a < b ? a : b;
    const std::int32_t hi = a < b ? b : a;
    const std::uint32_t mask = range_mask(lo, hi);
    show_line(mask);
    putchar('\n');
    show_line(~mask);
    putchar('\n');
    show_line(mask ^ un);
    putchar('\n');
    return 0;
}
