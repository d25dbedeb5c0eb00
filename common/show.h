// Bit display and bit-field helpers on 32-bit integers. Positions taken
// as arguments count from 1 at the least significant bit.
#pragma once

#include <cstdint>

// Prints the 32 bits of value, most significant first, a blank after
// every group of eight (36 characters, no line end).
void showbits(std::int32_t value);

// The bit at position pos (1..32) left in place, every other bit 0.
std::int32_t getsbit(std::int32_t value, std::int32_t pos);

// A mask of count one-bits whose highest is at position high
// (0 <= count <= high <= 31).
std::int32_t get_r_bits(std::int32_t high, std::int32_t count);

// The bit at position from (1..32) moved to position to (1..32).
std::int32_t shift(std::int32_t value, std::int32_t from, std::int32_t to);

// For 0 <= b <= c <= 31: the b + 1 bits of value from bit c - b to bit c
// (counting from 0), moved down to bit 0, with zeros above them.
std::int32_t getbits(std::int32_t value, std::int32_t b, std::int32_t c);
