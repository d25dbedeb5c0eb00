// The helper functions that no program shows on its own: rev_str, the
// bit-field operations, and the ends of is_valid and is_mem_valid.
#include "console.h"
#include "show.h"

#include <gtest/gtest.h>

#include <climits>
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

// Out-of-domain arguments give some value without undefined behaviour
// (the sanitizer build of these tests would catch a bad shift).
TEST(Show, OutOfDomainArgumentsStayDefined)
{
    for (int a : {-40, -1, 0, 1, 31, 32, 33, 100}) {
        for (int b : {-40, -1, 0, 1, 31, 32, 33, 100}) {
            (void)getsbit(a, b);
            (void)get_r_bits(a, b);
            (void)shift(-1, a, b);
            (void)getbits(-1, a, b);
        }
    }
}

} // namespace
