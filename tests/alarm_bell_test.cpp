// bell_loop, the single-threaded alarm clock, driven as a user would.
#include "driver.h"

#include <gtest/gtest.h>

using namespace driver;

namespace {

const std::string prompt = "Alarm\n";
const std::string bad = "Bad command\n";

std::string prompts(int n)
{
    std::string s;
    for (int k = 0; k < n; ++k)
        s += prompt;
    return s;
}

// Whole sessions: the input typed at once, then its end. Requests of 0
// seconds (or fewer) are served without waiting.
struct SessionCase {
    const char *name;
    std::string input;
    std::string out;
    std::string err;
};

void PrintTo(const SessionCase &c, std::ostream *os) { *os << c.name; }

const std::string a64(64, 'a');

const std::vector<SessionCase> session_cases = {
    {"request", "0 tea\n", prompt + "(0) tea\n" + prompt, ""},
    {"message_of_70_keeps_64", "0 " + a64 + "bcdefg\n", prompt + "(0) " + a64 + "\n" + prompt, ""},
    {"message_of_64", "0 " + a64 + "\n", prompt + "(0) " + a64 + "\n" + prompt, ""},
    {"no_blank_needed", "0x\n", prompt + "(0) x\n" + prompt, ""},
    {"blanks_and_tabs", " \t0 \t  two  words \n", prompt + "(0) two  words \n" + prompt, ""},
    {"plus_sign", "+0 up\n", prompt + "(0) up\n" + prompt, ""},
    // A negative number of seconds is served at once, printed as typed.
    {"negative", "-5 neg\n", prompt + "(-5) neg\n" + prompt, ""},
    {"int_min", "-2147483648 min\n", prompt + "(-2147483648) min\n" + prompt, ""},
    {"empty_line", "\n", prompts(2), ""},
    {"requests_in_order", "0 a\n\n-1 b\n0 c\n",
     prompt + "(0) a\n" + prompt + prompt + "(-1) b\n" + prompt + "(0) c\n" + prompt, ""},
    {"last_line_without_newline", "0 z", prompt + "(0) z\n" + prompt, ""},
    {"last_line_of_one_character", "5", prompts(2), ""},
    {"end_of_input_at_once", "", prompt, ""},
    // Lines longer than 119 characters are read in pieces of 119.
    {"line_of_118_fits", "0 " + std::string(116, 'a') + "\n", prompt + "(0) " + a64 + "\n" + prompt, ""},
    {"line_of_119_leaves_its_newline", "0 " + std::string(117, 'a') + "\n",
     prompt + "(0) " + a64 + "\n" + prompts(2), ""},
    {"rest_of_long_line_is_a_request", "0 " + std::string(117, 'a') + "0 tail\n",
     prompt + "(0) " + a64 + "\n" + prompt + "(0) tail\n" + prompt, ""},
    {"rest_of_long_line_is_bad", "0 " + std::string(117, 'a') + "9\n",
     prompt + "(0) " + a64 + "\n" + prompts(2), bad},
    // Lines that are not requests: the program goes on.
    {"number_alone", "5\n", prompts(2), bad},
    {"number_and_blanks", "5   \n", prompts(2), bad},
    {"blanks_only", "   \n", prompts(2), bad},
    {"no_number", "tea 5\n", prompts(2), bad},
    {"sign_alone", "- 5 x\n", prompts(2), bad},
    {"number_beyond_int", "2147483648 big\n", prompts(2), bad},
    {"number_below_int", "-2147483649 small\n", prompts(2), bad},
    {"huge_number", "99999999999999999999999 x\n", prompts(2), bad},
    {"bad_then_good", "x\n0 ok\n", prompts(2) + "(0) ok\n" + prompt, bad},
};

class BellSession : public testing::TestWithParam<SessionCase> {};

TEST_P(BellSession, PrintsExactly)
{
    const auto &c = GetParam();
    const auto r = run({program("bell_loop")}, c.input);
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, BellSession, testing::ValuesIn(session_cases),
                         [](const auto &info) { return std::string(info.param.name); });

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The prompt shows before the read, the request is printed after its
// sleep, and the program ends at once when the input ends.
TEST(BellTiming, SleepsThenPrints)
{
    Proc p({program("bell_loop")});
    ASSERT_TRUE(p.expect(prompt));
    const auto typed = Clock::now();
    p.send("1 tea\n");
    ASSERT_TRUE(p.expect("(1) tea\n" + prompt));
    EXPECT_GE(seconds_since(typed), 1.0);
    p.close_stdin();
    EXPECT_EQ(p.wait(), exited(0));
    EXPECT_EQ(p.out(), prompt + "(1) tea\n" + prompt);
    EXPECT_EQ(p.err(), "");
}

// Lines typed during a sleep wait in the input; each is served in turn,
// its sleep starting when the line before it was printed.
TEST(BellTiming, LinesTypedDuringASleepAreServedInTurn)
{
    Proc p({program("bell_loop")});
    ASSERT_TRUE(p.expect(prompt));
    const auto typed = Clock::now();
    p.send("2 a\n");
    p.send("1 b\n1 c\n");
    ASSERT_TRUE(p.expect("(2) a\n"));
    const auto a = Clock::now();
    ASSERT_TRUE(p.expect("(1) b\n"));
    const auto b = Clock::now();
    ASSERT_TRUE(p.expect("(1) c\n"));
    // The sleeps add up; each gap is about a full sleep (less only by how
    // late this test saw the line before).
    EXPECT_GE(seconds_since(typed), 4.0);
    EXPECT_GE(std::chrono::duration<double>(b - a).count(), 0.7);
    EXPECT_GE(seconds_since(b), 0.7);
    p.close_stdin();
    EXPECT_EQ(p.wait(), exited(0));
    EXPECT_EQ(p.out(), prompt + "(2) a\n" + prompt + "(1) b\n" + prompt + "(1) c\n" + prompt);
    EXPECT_EQ(p.err(), "");
}

} // namespace
