// Bit display and bit-field helpers. All shifting is done on unsigned
// values, so every result is defined; arguments outside a function's
// domain are clamped so that no shift count leaves 0..31.
#include "show.h"

#include <cstdio>

namespace {

constexpr std::uint32_t all_ones = 0xffffffffu;

std::uint32_t bits_of(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::int32_t value_of(std::uint32_t u) { return static_cast<std::int32_t>(u); }

// A position 1..32 as a shift count 0..31 (out-of-range positions clamp).
unsigned count_of(std::int32_t pos)
{
    if (pos < 1)
        return 0;
    if (pos > 32)
        return 31;
    return static_cast<unsigned>(pos - 1);
}

unsigned clamp31(std::int32_t n)
{
    return n < 0 ? 0u : n > 31 ? 31u : static_cast<unsigned>(n);
}

} // namespace

void showbits(std::int32_t value)
{
    const std::uint32_t u = bits_of(value);
    int printed = 0;
    for (int n = 32; n >= 1; --n) {
        printf("%d", static_cast<int>((u >> (n - 1)) & 1u));
        ++printed;
        if (printed % 8 == 0)
            putchar(' ');
    }
}

std::int32_t getsbit(std::int32_t value, std::int32_t pos)
{
    return value_of(bits_of(value) & (1u << count_of(pos)));
}

std::int32_t get_r_bits(std::int32_t high, std::int32_t count)
{
    // (~(~0 << high)) & (~0 << (high - count)); high = 32 would be a
    // shift by 32, so the bits below position high are taken directly.
    const unsigned h = clamp31(high);
    const unsigned c = clamp31(count) > h ? h : clamp31(count);
    const std::uint32_t below_high = ~(all_ones << h);
    return value_of(below_high & (all_ones << (h - c)));
}

std::int32_t shift(std::int32_t value, std::int32_t from, std::int32_t to)
{
    const unsigned f = count_of(from);
    const std::uint32_t bit = (bits_of(value) >> f) & 1u;
    return value_of(bit << count_of(to));
}

std::int32_t getbits(std::int32_t value, std::int32_t b, std::int32_t c)
{
    // The mask ~0 << (31 - b) >> (31 - c) with zero-filling right shifts
    // keeps bits c - b .. c; the field is then moved down to bit 0.
    const unsigned bb = clamp31(b);
    const unsigned cc = clamp31(c) < bb ? bb : clamp31(c);
    const std::uint32_t mask = (all_ones << (31 - bb)) >> (31 - cc);
    return value_of((bits_of(value) & mask) >> (cc - bb));
}
