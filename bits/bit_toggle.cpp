// bit_toggle: reads one integer and shows its bit pattern, then the
// pattern of the same integer with bit 0 inverted.
#include "show.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main()
{
    printf("\nEnter the num: ");
    fflush(stdout);

    // "%d" leaves the value undefined for numbers outside the int range,
    // so the number is read as a long long and range-checked here.
    long long entered = 0;
    errno = 0;
    const int got = scanf("%lld", &entered);
    if (got == EOF)
        return 0;   // end of input: nothing to show
    if (got != 1 || errno == ERANGE || entered < INT32_MIN || entered > INT32_MAX) {
        printf("\n Invalid input ");
        return 0;
    }
    const std::int32_t num = static_cast<std::int32_t>(entered);

    showbits(num);
    putchar('\n');
    showbits(static_cast<std::int32_t>(static_cast<std::uint32_t>(num) ^ 1u));
    putchar('\n');
    return 0;
}
