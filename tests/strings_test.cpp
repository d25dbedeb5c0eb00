// rot_check and rev_words, driven prompt by prompt.
#include "driver.h"

#include <gtest/gtest.h>

using namespace driver;

namespace {

// Each prompt is compared byte for byte with the program's standard output, so its leading newline
// and trailing blank matter.
const std::string size1 = "\n enter size of first string: ";
const std::string size2 = "\n enter size of second string: ";
const std::string text1 = "\n enter the first string: ";
const std::string text2 = "\n enter the second string: ";
const std::string rotate = "\n rotate string\n";
const std::string not_rotate = "\n not a rotate string\n";

// One rot_check dialogue: the two sizes and two strings answer the four prompts in order, and
// verdict is the whole last output expected after them.
struct RotCase {
    const char *name;
    const char *size1, *size2, *first, *second;   // typed lines (without '\n')
    std::string verdict;
};

// Lets gtest name a failing case by its name rather than by a dump of its bytes.
void PrintTo(const RotCase &c, std::ostream *os) { *os << c.name; }

// The table fixes the expected verdicts, even unexpected ones: "abc" against "acb" or "abcd" gives
// rotate, while "abc" against "abca" and "ab" against "abab" do not.
const std::vector<RotCase> rot_cases = {
    {"rotation", "10", "10", "abc", "cab", rotate},
    {"same_string", "10", "10", "abc", "abc", rotate},
    {"greedy_in_order_match", "10", "10", "abc", "acb", rotate},
    {"shorter_second", "10", "10", "abc", "ab", not_rotate},
    {"count_beyond_first_length", "10", "10", "ab", "abab", not_rotate},
    {"extra_character_not_found", "10", "10", "abc", "abcd", rotate},
    {"extra_character_found", "10", "10", "abc", "abca", not_rotate},
    {"empty_first", "10", "10", "", "xyz", rotate},
    {"blanks_are_characters", "20", "20", "a b", "ba ", rotate},
};

class RotCheck : public testing::TestWithParam<RotCase> {};

TEST_P(RotCheck, GivesVerdict)
{
    const auto &c = GetParam();
    // converse waits for each prompt before typing its answer, so a prompt written late, or not at
    // all, fails the assertion instead of racing the input.
    Proc p({program("rot_check")});
    ASSERT_TRUE(converse(p, {{size1, std::string(c.size1) + "\n"},
                             {size2, std::string(c.size2) + "\n"},
                             {text1, std::string(c.first) + "\n"},
                             {text2, std::string(c.second) + "\n"}}));
    EXPECT_EQ(p.wait(), exited(0));
    // Only the prompts and the verdict reach standard output; the typed lines are not echoed
    // without a terminal.
    EXPECT_EQ(p.out(), size1 + size2 + text1 + text2 + c.verdict);
    EXPECT_EQ(p.err(), "");
}

// Each case's name becomes the test name, so names must stay unique and be valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, RotCheck, testing::ValuesIn(rot_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A line that does not fit its size is cut, and its rest is read at once
// as the second string, without waiting for the user.
TEST(RotCheckCutLines, RestOfFirstLineBecomesSecondString)
{
    Proc p({program("rot_check")});
    // The dialogue stops after the third prompt; the fourth prompt and the verdict must then come
    // with nothing more typed.
    ASSERT_TRUE(converse(p, {{size1, "4\n"}, {size2, "10\n"}, {text1, "abcdef\n"}}));
    EXPECT_EQ(p.wait(), exited(0));   // no second line was typed
    // first = "ab", second = "def": nothing of it is found in "abab"
    EXPECT_EQ(p.out(), size1 + size2 + text1 + text2 + not_rotate);
}

TEST(RotCheckCutLines, NewlineLeftOverGivesEmptySecondString)
{
    Proc p({program("rot_check")});
    ASSERT_TRUE(converse(p, {{size1, "5\n"}, {size2, "10\n"}, {text1, "abcd\n"}}));
    EXPECT_EQ(p.wait(), exited(0));
    // first = "abc", second = "": count 0, not 3
    EXPECT_EQ(p.out(), size1 + size2 + text1 + text2 + not_rotate);
}

TEST(RotCheckCutLines, SizesOneAndZeroReadNothing)
{
    // The same size goes to both prompts, and no string is typed, so the program must reach its
    // verdict while standard input is still open.
    for (const char *size : {"1", "0"}) {
        Proc p({program("rot_check")});
        ASSERT_TRUE(converse(p, {{size1, std::string(size) + "\n"}, {size2, std::string(size) + "\n"}}));
        // Neither string reads a byte: the verdict comes without more input.
        EXPECT_EQ(p.wait(), exited(0)) << size;
        EXPECT_EQ(p.out(), size1 + size2 + text1 + text2 + rotate) << size;
    }
}

TEST(RotCheckErrors, BadOrUnallocatableSizes)
{
    // A sign, a fraction or a letter gives "Invalid input", while a negative size gives "NO
    // MEMORY"; every case still exits with status 0.
    struct { const char *input; std::string out; } cases[] = {
        {"+5\n", size1 + "\n Invalid input "},
        {"5\n1.5\n", size1 + size2 + "\n Invalid input "},
        {"x\n", size1 + "\n Invalid input "},
        {"-5\n", size1 + "NO MEMORY"},
        {"5\n-1\n", size1 + size2 + "NO MEMORY"},
    };
    for (const auto &c : cases) {
        // run gives the whole input at once and then closes standard input, unlike the
        // prompt-by-prompt Proc.
        const auto r = run({program("rot_check")}, c.input);
        EXPECT_EQ(r.exit, exited(0)) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(r.err, "") << c.input;
    }
}

TEST(RotCheckErrors, EndOfInputEndsQuietlyWithoutVerdict)
{
    // Each input ends just before one more answer, so the output stops at the prompt reached, with
    // no verdict.
    struct { const char *input; std::string out; } cases[] = {
        {"", size1},
        {"5\n", size1 + size2},
        {"5\n5\n", size1 + size2 + text1},
        {"5\n5\nab\n", size1 + size2 + text1 + text2},
    };
    for (const auto &c : cases) {
        const auto r = run({program("rot_check")}, c.input);
        EXPECT_EQ(r.exit, exited(0)) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
    }
}

const std::string size_prompt = "\n enter size of array: ";
const std::string text_prompt = "\n enter the string: ";

// One rev_words dialogue: the size typed at the size prompt, the text line, and the line expected
// back with its words in reverse order.
struct RevCase {
    const char *name;
    const char *size;
    std::string typed;      // the text line, without '\n'
    std::string reversed;
};

void PrintTo(const RevCase &c, std::ostream *os) { *os << c.name; }

// A size of 4 keeps only "ab" of "abcdef", while a size of 10 holds the 8 bytes of "abc defg"
// whole.
const std::vector<RevCase> rev_cases = {
    {"three_words", "20", "ab cd ef", "ef cd ab"},
    {"no_blank", "20", "abc", "abc"},
    {"leading_blank", "20", " ab", "ab "},
    {"trailing_blank", "20", "ab ", " ab"},
    {"two_blanks", "20", "ab  cd", "cd  ab"},
    {"empty", "20", "", ""},
    {"tabs_belong_to_words", "20", "a\tb c", "c a\tb"},
    {"only_blanks", "20", "   ", "   "},
    {"cut_line", "4", "abcdef", "ab"},
    {"exact_fit", "10", "abc defg", "defg abc"},
};

class RevWords : public testing::TestWithParam<RevCase> {};

TEST_P(RevWords, ReversesWordOrder)
{
    const auto &c = GetParam();
    Proc p({program("rev_words")});
    ASSERT_TRUE(converse(p, {{size_prompt, std::string(c.size) + "\n"}, {text_prompt, c.typed + "\n"}}));
    EXPECT_EQ(p.wait(), exited(0));
    // The expected line is "\n len N\n", where N is the size of the reversed text, then the text
    // and one blank; for example "ab cd ef" gives "\n len 8\nef cd ab ".
    EXPECT_EQ(p.out(), size_prompt + text_prompt + "\n len " + std::to_string(c.reversed.size()) +
                           "\n" + c.reversed + " ");
    EXPECT_EQ(p.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RevWords, testing::ValuesIn(rev_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RevWordsSizes, SizesOneAndZeroReadNothing)
{
    for (const char *size : {"1\n", "0\n"}) {
        Proc p({program("rev_words")});
        // expect and send are used here instead of converse because the text prompt gets no
        // answer.
        ASSERT_TRUE(p.expect(size_prompt));
        p.send(size);
        EXPECT_EQ(p.wait(), exited(0)) << size;   // stdin still open: nothing was read
        EXPECT_EQ(p.out(), size_prompt + text_prompt + "\n len 0\n ") << size;
    }
}

TEST(RevWordsErrors, BadSizesAndEndOfInput)
{
    // "5a" is refused as a whole, so trailing letters after the digits are not ignored.
    struct { const char *input; std::string out; } cases[] = {
        {"+5\n", size_prompt + "\n Invalid input "},
        {"5a\n", size_prompt + "\n Invalid input "},
        {"-5\n", size_prompt + "NO MEMORY"},
        {"", size_prompt},
        {"10\n", size_prompt + text_prompt},
    };
    for (const auto &c : cases) {
        // run closes standard input after the input given, so the empty case and "10\n" end at the
        // size prompt and the text prompt.
        const auto r = run({program("rev_words")}, c.input);
        EXPECT_EQ(r.exit, exited(0)) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
    }
}

} // namespace
