// Console helpers shared by the interactive programs: parsing a typed
// number, stopping on a failed allocation, and small primitives on
// NUL-terminated byte strings. One function per source file.
#pragma once

#include <cstdint>

// The digits of the whole text as one number (wrapping modulo 2^32),
// negated when the text starts with '-'. '-', ' ' and '\n' are skipped
// anywhere; any other non-digit prints "\n Invalid input " and exits 0.
std::int32_t is_valid(const char *text);

// Prints "NO MEMORY" and exits 0 when p is null. Only the pointer is
// looked at, never the memory behind it (fresh, unwritten allocations).
[[gnu::access(none, 1)]] void is_mem_valid(const void *p);

// Number of bytes before the terminator.
std::int32_t str_len(const char *text);

// Drops the last character of a non-empty text (the newline of fgets).
void rem_ent(char *text);

// Copies src, terminator included, to dst (room for str_len(src) + 1).
void str_cpy(char *dst, const char *src);

// Appends src to dst (room for both lengths + 1, no overlap); returns dst.
char *sappend(const char *src, char *dst);

// Reverses the first n - 1 characters of a text of length n in place,
// leaving the last one (the newline of fgets) where it is.
void rev_str(char *text);
