// The helper functions that no program shows on its own: rev_str, the
// bit-field operations, the ends of is_valid and is_mem_valid, and every
// kind of byte that put_safe_text meets.
#include "console.h"
#include "safe_text.h"
#include "show.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace {

std::string reversed(std::string s)
{
    rev_str(s.data());
    return s;
}

TEST(RevStr, ReversesAllButTheLastCharacter)
{
    EXPECT_EQ(reversed("abc\n"), "cba\n");
    EXPECT_EQ(reversed("abcd"), "cbad");
    EXPECT_EQ(reversed("abcde\n"), "edcba\n");
    EXPECT_EQ(reversed("ab\n"), "ba\n");
    EXPECT_EQ(reversed("a"), "a");
    EXPECT_EQ(reversed(""), "");
}

// What put_safe_text writes for the bytes given, and the columns it counts.
struct SafeText {
    std::string shown;
    std::size_t columns;
    bool operator==(const SafeText &) const = default;
};

void PrintTo(const SafeText &t, std::ostream *os) { *os << testing::PrintToString(t.shown) << " in " << t.columns << " columns"; }

SafeText safe_text(const std::string &bytes, bool keep_line_end = false)
{
    char *buf = nullptr;
    std::size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    const std::size_t columns = put_safe_text(out, bytes.data(), bytes.size(), keep_line_end);
    fclose(out);
    SafeText t{std::string(buf, size), columns};
    free(buf);
    return t;
}

TEST(PutSafeText, EscapesWhatATerminalWouldObey)
{
    struct {
        const char *what;
        std::string bytes;
        SafeText shown;
    } cases[] = {
        {"plain text", "abc xyz", {"abc xyz", 7}},
        {"nothing", "", {"", 0}},
        {"ESC", "\x1b[31m", {"^[[31m", 6}},
        {"CR", "a\rb", {"a^Mb", 4}},
        {"BEL", "\a", {"^G", 2}},
        {"NUL", std::string("a\0b", 3), {"a^@b", 4}},
        {"0x1f", "\x1f", {"^_", 2}},
        {"DEL", "\x7f", {"^?", 2}},
        {"tab kept", "a\tb", {"a\tb", 3}},
        {"newline", "a\nb\n", {"a^Jb^J", 6}},
        {"printable edges", " ~", {" ~", 2}},
        {"UTF-8, two bytes", "caf\xc3\xa9", {"caf\xc3\xa9", 4}},
        {"UTF-8, three bytes", "\xe2\x82\xac", {"\xe2\x82\xac", 1}},
        {"UTF-8, four bytes", "\xf0\x9f\x98\x80", {"\xf0\x9f\x98\x80", 1}},
        {"no-break space", "\xc2\xa0", {"\xc2\xa0", 1}},
        {"highest code point", "\xf4\x8f\xbf\xbf", {"\xf4\x8f\xbf\xbf", 1}},
        {"lone C1 byte", "\x9b" "2J", {"\\x9b2J", 6}},
        {"lone continuation", "\x80", {"\\x80", 4}},
        {"0xff", "\xff", {"\\xff", 4}},
        {"C1 as UTF-8", "\xc2\x9b", {"\\xc2\\x9b", 8}},
        {"C1 first and last", "\xc2\x80\xc2\x9f", {"\\xc2\\x80\\xc2\\x9f", 16}},
        {"overlong slash", "\xc0\xaf", {"\\xc0\\xaf", 8}},
        {"overlong three bytes", "\xe0\x80\xaf", {"\\xe0\\x80\\xaf", 12}},
        {"surrogate", "\xed\xa0\x80", {"\\xed\\xa0\\x80", 12}},
        {"past U+10FFFF", "\xf4\x90\x80\x80", {"\\xf4\\x90\\x80\\x80", 16}},
        {"cut at the end", "a\xe2\x82", {"a\\xe2\\x82", 9}},
        {"cut by ASCII", "\xe2\x82" "a", {"\\xe2\\x82a", 9}},
        {"cut by a new lead byte", "\xc3\xc3\xa9", {"\\xc3\xc3\xa9", 5}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(safe_text(c.bytes), c.shown) << c.what;
}

TEST(PutSafeText, KeepsOnlyTheLastLineEnd)
{
    EXPECT_EQ(safe_text("hello\n", true), (SafeText{"hello\n", 5}));
    EXPECT_EQ(safe_text("\n", true), (SafeText{"\n", 0}));
    EXPECT_EQ(safe_text("a\nserver : x\n", true), (SafeText{"a^Jserver : x\n", 13}));
    EXPECT_EQ(safe_text("a\n\n", true), (SafeText{"a^J\n", 3}));
    EXPECT_EQ(safe_text("a\r\n", true), (SafeText{"a^M\n", 3}));
    EXPECT_EQ(safe_text("no end", true), (SafeText{"no end", 6}));
    EXPECT_EQ(safe_text("hello\n", false), (SafeText{"hello^J", 7}));
}

TEST(IsValid, ParsesDigitsAndSkipsSeparators)
{
    struct { const char *text; std::int32_t value; } cases[] = {
        {"12\n", 12}, {"-12\n", -12}, {" -12\n", 12}, {"--3", -3}, {"4-2", 42},
        {"1 2", 12}, {"", 0}, {"\n", 0}, {"-", 0},
        {"4294967295", -1}, {"2147483648", INT_MIN}, {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN}, {"99999999999", 1215752191},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_valid(c.text), c.value) << '"' << c.text << '"';
}

TEST(IsValidDeathTest, BadCharacterEndsWithStatusZero)
{
    for (const char *text : {"+1", "1.5", "1\t2", "12a", "a12", "\x80", "12\n+"})
        EXPECT_EXIT(is_valid(text), testing::ExitedWithCode(0), "") << text;
}

TEST(IsMemValidDeathTest, NullEndsWithStatusZero)
{
    EXPECT_EXIT(is_mem_valid(nullptr), testing::ExitedWithCode(0), "");
    int x = 0;
    is_mem_valid(&x);   // returns for any other pointer
}

TEST(Show, Getsbit)
{
    EXPECT_EQ(getsbit(6, 2), 2);
    EXPECT_EQ(getsbit(6, 1), 0);
    EXPECT_EQ(getsbit(-1, 32), INT_MIN);
    EXPECT_EQ(getsbit(5, 3), 4);
}

TEST(Show, GetRBits)
{
    EXPECT_EQ(get_r_bits(5, 3), 28);
    EXPECT_EQ(get_r_bits(31, 31), INT_MAX);
    EXPECT_EQ(get_r_bits(4, 0), 0);
    EXPECT_EQ(get_r_bits(0, 0), 0);
    EXPECT_EQ(get_r_bits(8, 8), 0xff);
}

TEST(Show, Shift)
{
    EXPECT_EQ(shift(4, 3, 1), 1);
    EXPECT_EQ(shift(4, 3, 5), 16);
    EXPECT_EQ(shift(4, 2, 5), 0);
    EXPECT_EQ(shift(INT_MIN, 32, 1), 1);
    EXPECT_EQ(shift(1, 1, 32), INT_MIN);
}

// getbits gives the b + 1 bits of value from bit c - b to bit c, moved
// down to bit 0 (zero-filling shifts).
TEST(Show, Getbits)
{
    EXPECT_EQ(getbits(0x38, 2, 5), 7);            // bits 3..5
    EXPECT_EQ(getbits(0xf0, 3, 7), 0xf);          // bits 4..7
    EXPECT_EQ(getbits(-1, 31, 31), -1);           // the whole word
    EXPECT_EQ(getbits(INT_MIN, 0, 31), 1);        // the sign bit alone, no sign copied
    EXPECT_EQ(getbits(-1, 3, 31), 0xf);           // bits 28..31, zeros above
    EXPECT_EQ(getbits(0x12345678, 7, 7), 0x78);   // the low byte
}

// Arguments outside a function's domain are taken as the nearest ones
// inside it, so that no shift count leaves 0..31: a position below 1 as 1
// and above 32 as 32; get_r_bits's high as 0..31 and its count as
// 0..high; getbits's b as 0..31 and its c as b..31. Each result is then
// the value that the function's definition gives for the clamped
// arguments, worked out here on 64 bits where every shift is defined. In
// the sanitizer build the same calls show that no shift is undefined.
std::uint32_t ones(std::int32_t n) { return static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1); }
std::uint32_t bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::int32_t value(std::uint32_t u) { return static_cast<std::int32_t>(u); }

TEST(Show, OutOfDomainArgumentsAreClamped)
{
    const std::int32_t args[] = {INT_MIN, -40, -1, 0, 1, 2, 30, 31, 32, 33, 100, INT_MAX};
    const std::int32_t values[] = {-1, 0, 5, 0x12345678, INT_MIN, INT_MAX};
    for (std::int32_t a : args) {
        for (std::int32_t b : args) {
            const std::int32_t pa = std::clamp(a, 1, 32), pb = std::clamp(b, 1, 32);
            const std::int32_t high = std::clamp(a, 0, 31), count = std::clamp(b, 0, high);
            const std::int32_t first = std::clamp(a, 0, 31), last = std::clamp(b, first, 31);
            EXPECT_EQ(get_r_bits(a, b), value(ones(high) & ~ones(high - count))) << a << ", " << b;
            for (std::int32_t v : values) {
                const std::uint32_t u = bits(v);
                EXPECT_EQ(getsbit(v, a), value(u & (1u << (pa - 1)))) << v << ", " << a;
                EXPECT_EQ(shift(v, a, b), value(((u >> (pa - 1)) & 1u) << (pb - 1))) << v << ", " << a << ", " << b;
                EXPECT_EQ(getbits(v, a, b), value((u >> (last - first)) & ones(first + 1))) << v << ", " << a << ", " << b;
            }
        }
    }
}

} // namespace
