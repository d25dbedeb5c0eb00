// bit_ops and bit_toggle, driven prompt by prompt.
#include "driver.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace driver;

namespace {

// A bit pattern as the programs print it: four groups of eight, each
// followed by a blank.
std::string pat(std::uint32_t v)
{
    // Builds the pattern from bit 31 down to bit 0, so the most significant bit comes first.
    std::string s;
    for (int n = 31; n >= 0; --n) {
        s += ((v >> n) & 1u) ? '1' : '0';
        // A blank follows bits 24, 16, 8 and 0, so every pattern is 32 digits and 4 blanks (36
        // characters), ending in a blank; pat(12) ends in "00001100 ".
        if (n % 8 == 0)
            s += ' ';
    }
    return s;
}

// Each prompt begins with a newline, and the tests build the expected output by joining the
// prompts in the order they are shown.
const std::string prompt_a = "\nEnter the number a: ";
const std::string prompt_b = "\nEnter the number b: ";
const std::string prompt_num = "\nEnter the number: ";

struct BitOpsCase {
    const char *name;
    // The three entries are kept as typed text, so that cases can hold signs, blanks or minus
    // signs inside a word.
    const char *a, *b, *num;
    // An empty string stands for a result line that holds only its newline.
    std::vector<std::string> lines;   // the nine result lines
};

void PrintTo(const BitOpsCase &c, std::ostream *os) { *os << c.name; }

// The main example spells its patterns out, and they equal what pat gives for the same values,
// e.g. pat(12) and pat(8); the other cases use pat.
const std::vector<BitOpsCase> bit_ops_cases = {
    {"main_example", "3", "7", "12",
     {"00000000 00000000 00000000 00001100 ", "7", "00000000 00000000 00000000 00001000 ",
      "00000000 00000000 00000000 00001101 ", "00000000 00000000 00000000 00000100 ",
      "10000000 00000000 00000000 00001100 ", "00000000 00000000 00000000 00111000 ",
      "11111111 11111111 11111111 11000111 ", "00000000 00000000 00000000 00110100 "}},
    {"a_b_swapped", "7", "3", "12",
     {pat(12), "7", pat(8), pat(13), pat(4), pat(0x8000000c), pat(0x38), pat(~0x38u), pat(0x34)}},
    {"num_zero", "3", "7", "0",
     {pat(0), "7", "", pat(1), "", pat(0x80000000u), pat(0x38), pat(~0x38u), pat(0x38)}},
    {"num_minus_one", "3", "7", "-1",
     {pat(~0u), "7", pat(0xfffffffeu), "", pat(0x7fffffffu), "", pat(0x38), pat(~0x38u), pat(~0x38u)}},
    {"a_equals_b", "5", "5", "9",
     {pat(9), "", pat(8), pat(11), pat(1), pat(0x80000009u), pat(0), pat(~0u), pat(9)}},
    {"a_b_differ_by_one", "5", "6", "9",
     {pat(9), "6", pat(8), pat(11), pat(1), pat(0x80000009u), pat(0), pat(~0u), pat(9)}},
    {"full_range", "0", "32", "1",
     {pat(1), "32", pat(0), pat(3), pat(0), pat(0x80000001u), pat(0x7fffffffu), pat(0x80000000u),
      pat(0x7ffffffeu)}},
    // Outside the defined domain: only the positions that exist count.
    {"negative_lo", "-1", "5", "0",
     {pat(0), "-1", "", pat(1), "", pat(0x80000000u), pat(0xf), pat(~0xfu), pat(0xf)}},
    {"hi_beyond_32", "0", "40", "0",
     {pat(0), "40", "", pat(1), "", pat(0x80000000u), pat(~0u), pat(0), pat(~0u)}},
    {"both_beyond_32", "33", "40", "0",
     {pat(0), "40", "", pat(1), "", pat(0x80000000u), pat(0), pat(~0u), pat(0)}},
    {"hi_zero_or_less", "-9", "0", "0",
     {pat(0), "-9", "", pat(1), "", pat(0x80000000u), pat(0), pat(~0u), pat(0)}},
    {"negative_entries", "-2", "1", "-1",
     {pat(~0u), "-2", pat(0xfffffffeu), "", pat(0x7fffffffu), "", pat(0), pat(~0u), pat(~0u)}},
    {"minus_inside_word", "4-2", "--3", "-12",
     {pat(static_cast<std::uint32_t>(-12)), "-3", pat(static_cast<std::uint32_t>(-16)),
      pat(static_cast<std::uint32_t>(-11)), pat(0x7ffffff4u), pat(0xfffffffcu), pat(~0u), pat(0),
      pat(11)}},
};

class BitOps : public testing::TestWithParam<BitOpsCase> {};

TEST_P(BitOps, PrintsNineLines)
{
    const auto &c = GetParam();
    // converse waits for each prompt before it types the answer, so every entry goes to the prompt
    // that asked for it.
    Proc p({program("bit_ops")});
    ASSERT_TRUE(converse(p, {{prompt_a, std::string(c.a) + "\n"},
                             {prompt_b, std::string(c.b) + "\n"},
                             {prompt_num, std::string(c.num) + "\n"}}));
    EXPECT_EQ(p.wait(), exited(0));
    // Typed input does not show in out, so the expected text is the three prompts followed by the
    // nine lines, each ending in a newline.
    std::string expected = prompt_a + prompt_b + prompt_num;
    for (const auto &line : c.lines)
        expected += line + "\n";
    EXPECT_EQ(p.out(), expected);
    // Valid input leaves stderr empty.
    EXPECT_EQ(p.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BitOps, testing::ValuesIn(bit_ops_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Bad entries end the program at the prompt that took them: the prompts
// shown so far, then "\n Invalid input ", status 0.
struct Refusal {
    const char *name;
    // Holds at most three entries, one for each prompt in prompts; the loop below indexes prompts
    // by entry.
    std::vector<std::string> entries;   // typed one per prompt; the last is refused
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

const std::vector<Refusal> refusals = {
    {"plus_sign", {"+5"}},
    {"letter", {"3", "7x"}},
    {"decimal_point", {"3", "7", "1.5"}},
    {"ten_characters", {"1234567890"}},
    {"long_word_at_num", {"1", "2", "99999999999999"}},
};

class BitOpsRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(BitOpsRefusal, EndsWithInvalidInput)
{
    const auto &c = GetParam();
    const std::vector<std::string> prompts = {prompt_a, prompt_b, prompt_num};
    Proc p({program("bit_ops")});
    std::string expected;
    // Sends each entry only after its prompt has appeared, so the expected text gathers exactly
    // the prompts that were shown.
    for (std::size_t k = 0; k < c.entries.size(); ++k) {
        ASSERT_TRUE(p.expect(prompts[k]));
        expected += prompts[k];
        p.send(c.entries[k] + "\n");
    }
    EXPECT_EQ(p.wait(), exited(0));
    // The refusal text has no trailing newline, and the program ends with status 0 all the same.
    EXPECT_EQ(p.out(), expected + "\n Invalid input ");
}

INSTANTIATE_TEST_SUITE_P(Cases, BitOpsRefusal, testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BitOpsInput, WordsMayShareALineAndNineCharactersFit)
{
    // The first line gives a = 3 and b = 123456789 (nine characters, which are taken, unlike the
    // ten of ten_characters), and the second gives num = -1.
    const auto r = run({program("bit_ops")}, "  3 123456789\n-1\n");
    EXPECT_EQ(r.exit, exited(0));
    // Only the last printed line is checked against pat(7).
    EXPECT_EQ(lines(r.out).back(), pat(0x7));
}

TEST(BitOpsInput, EndOfInputEndsQuietly)
{
    // Input ends before num is read, after zero, one or two entries.
    for (const char *input : {"", "3\n", "3\n7\n"}) {
        const auto r = run({program("bit_ops")}, input);
        EXPECT_EQ(r.exit, exited(0)) << input;
        // None of the prompts contains a '0', so a '0' in the output could only come from a result
        // line.
        EXPECT_EQ(r.out.find('0'), std::string::npos) << "results printed for input " << input;
        EXPECT_EQ(r.err, "");
    }
}

struct ToggleCase {
    const char *name;
    const char *typed;
    // first is the pattern of the number as read, and second is the same pattern with bit 0
    // inverted.
    std::string first, second;
};

void PrintTo(const ToggleCase &c, std::ostream *os) { *os << c.name; }

// Example "five": 5 is ...101, and inverting bit 0 gives ...100, which is 4.
const std::vector<ToggleCase> toggle_cases = {
    {"five", "5\n", "00000000 00000000 00000000 00000101 ", "00000000 00000000 00000000 00000100 "},
    {"zero", "0\n", pat(0), pat(1)},
    {"minus_one", "-1\n", pat(~0u), pat(0xfffffffeu)},
    {"most_negative", "-2147483648\n", pat(0x80000000u), "10000000 00000000 00000000 00000001 "},
    {"most_positive", "2147483647\n", pat(0x7fffffffu), pat(0x7ffffffeu)},
    {"trailing_letters", "12abc\n", pat(12), pat(13)},
    {"leading_blanks_and_plus", "  \n +7\n", pat(7), pat(6)},
};

class BitToggle : public testing::TestWithParam<ToggleCase> {};

TEST_P(BitToggle, ShowsNumberAndBitZeroInverted)
{
    const auto &c = GetParam();
    Proc p({program("bit_toggle")});
    ASSERT_TRUE(p.expect("\nEnter the num: "));
    p.send(c.typed);
    EXPECT_EQ(p.wait(), exited(0));
    EXPECT_EQ(p.out(), "\nEnter the num: " + c.first + "\n" + c.second + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, BitToggle, testing::ValuesIn(toggle_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BitToggleInput, NotANumberOrOutOfRangeIsRefused)
{
    // Covers input that is not a number, a sign alone, and values just beyond the range of a
    // 32-bit int on either side.
    for (const char *input : {"abc\n", "-\n", "2147483648\n", "-2147483649\n", "99999999999999999999999\n"}) {
        const auto r = run({program("bit_toggle")}, input);
        EXPECT_EQ(r.exit, exited(0)) << input;
        // A refusal prints "\n Invalid input " after the prompt and no pattern.
        EXPECT_EQ(r.out, "\nEnter the num: \n Invalid input ") << input;
    }
}

TEST(BitToggleInput, EndOfInputEndsQuietly)
{
    // Empty input and input of blanks alone both end the program with nothing printed after the
    // prompt.
    for (const char *input : {"", "  \n"}) {
        const auto r = run({program("bit_toggle")}, input);
        EXPECT_EQ(r.exit, exited(0));
        EXPECT_EQ(r.out, "\nEnter the num: ");
    }
}

} // namespace
