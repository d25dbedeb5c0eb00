// When the driver says that a program waits for its user, on a pipe: not
// while its standard input holds a line it has not read, nor once the
// write end is closed with nothing left (the read then returns at once),
// even though /proc still shows it in the read that will take them.
// rev_words is stopped with SIGSTOP asleep in its read, what the case
// types is written (or the input closed), and as long as it stays stopped
// it must count neither as waiting nor as settled. Continued, it reads: a
// line brings the next prompt, which it has printed by the time it waits
// again; the end of input ends it, and it never counts as waiting
// meanwhile. And a server asleep in accept is not settled while a
// connection waits for it: chat_server, stopped in accept, once
// chat_client has connected (the chat's port: each test in a room).
#include "driver.h"
#include "fixed_names.h"

#include <gtest/gtest.h>

#include <signal.h>

using namespace driver;

namespace {

const std::string first_prompt = "\n enter size of array: ";

struct WaitCase {
    const char *name;
    std::string typed;   // written to standard input; "" : standard input closed instead
    std::string next;    // what it prints once it has read that ("" : it ends with status 0)
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class WaitsForInput : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitsForInput, NotWhileItsInputHoldsSomething)
{
    const WaitCase &c = GetParam();
    Proc p({program("rev_words")});
    ASSERT_TRUE(p.expect(first_prompt));
    ASSERT_TRUE(eventually([&] { return waits_for_input(p.pid()); }));
    p.kill(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return thread_state(p.pid(), p.pid()) == 'T'; }));
    if (c.typed.empty())
        p.close_stdin();
    else
        p.send(c.typed);
    // Asked as a test asks, more than once.
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(holds_input(p.pid()));
        EXPECT_FALSE(waits_for_input(p.pid()));
        EXPECT_FALSE(settled(p.pid()));
        std::this_thread::sleep_for(10ms);
    }
    p.kill(SIGCONT);
    if (!c.next.empty()) {
        ASSERT_TRUE(eventually([&] { return waits_for_input(p.pid()); }));
        // Printed before the read it waits in: the pipe holds it already.
        EXPECT_TRUE(p.expect(c.next));
        p.close_stdin();
        EXPECT_EQ(p.wait(), exited(0));
        EXPECT_EQ(p.out(), first_prompt + c.next);
        return;
    }
    bool counted_waiting = false;
    while (p.running()) {
        counted_waiting = counted_waiting || waits_for_input(p.pid());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(counted_waiting);
    EXPECT_EQ(p.wait(), exited(0));
    EXPECT_EQ(p.out(), first_prompt);
}

const WaitCase wait_cases[] = {
    {"a_line", "20\n", "\n enter the string: "},
    {"end_of_input", "", ""},
};

INSTANTIATE_TEST_SUITE_P(, WaitsForInput, testing::ValuesIn(wait_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SettledServer, NotWhileAConnectionWaitsInAccept)
{
    Proc server({program("chat_server")});
    ASSERT_TRUE(eventually([&] { return listening(fixed_names::port_number) && settled(server.pid()); }));
    server.kill(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return thread_state(server.pid(), server.pid()) == 'T'; }));
    Proc client({program("chat_client")});
    ASSERT_TRUE(client.expect("me : "));
    ASSERT_TRUE(eventually([&] { return waits_for_input(client.pid()); }));
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(connection_waits(server.pid()));
        EXPECT_FALSE(settled(server.pid()));
        std::this_thread::sleep_for(10ms);
    }
    server.kill(SIGCONT);
    ASSERT_TRUE(eventually([&] { return settled(server.pid()); }));
    EXPECT_FALSE(connection_waits(server.pid()));
    EXPECT_TRUE(server.expect("waiting for client's reply...\n"));
}

} // namespace
