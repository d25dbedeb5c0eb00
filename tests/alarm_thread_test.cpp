// alarm_thread, the alarm clock with a worker thread, driven as a user
// would: requests typed line by line, the served lines checked byte for
// byte, the diagnostic checked against the source line that it names.
#include "driver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

using namespace driver;

namespace {

const std::string prompt = "alarm...";

// The program's output with its prompts taken out: a served line may land
// right after a pending prompt, but never inside another line.
struct Output {
    std::string served;
    int prompts = 0;
};

Output split(std::string out)
{
    Output o;
    for (std::size_t at; (at = out.find(prompt)) != std::string::npos;) {
        out.erase(at, prompt.size());
        ++o.prompts;
    }
    o.served = out;
    return o;
}

// Line n (from 1) of alarm/main.cpp in the source tree (SUITE_SOURCE_DIR).
std::string source_line(int n)
{
    const char *dir = getenv("SUITE_SOURCE_DIR");
    std::ifstream f(std::string(dir != nullptr ? dir : ".") + "/alarm/main.cpp");
    std::string line;
    for (int k = 0; k < n && std::getline(f, line); ++k) {
    }
    return n > 0 && f ? line : "";
}

// Checks that err is exactly the diagnostic "<text> at main.cpp : <n>:  <why>\n"
// and that line n of the source holds the call named by call.
void expect_diagnostic(const std::string &err, const std::string &text, const std::string &why,
                       const std::string &call)
{
    const std::string head = text + " at main.cpp : ";
    ASSERT_EQ(err.substr(0, head.size()), head) << err;
    std::smatch m;
    const std::string rest = err.substr(head.size());
    ASSERT_TRUE(std::regex_match(rest, m, std::regex("([0-9]+):  (.*)\n"))) << err;
    EXPECT_EQ(m[2].str(), why) << err;
    const int line = std::stoi(m[1].str());
    EXPECT_NE(source_line(line).find(call), std::string::npos)
        << "line " << line << " of main.cpp is \"" << source_line(line) << "\", expected " << call;
}

const std::string read_call = "fgets(";
const std::string parse_call = "sscanf(";

// Ends the session as the user would, with the end of input: the program
// reports it and ends with status 1.
void end_input(Proc &p)
{
    p.close_stdin();
    EXPECT_EQ(p.wait(), exited(1));
    expect_diagnostic(p.err(), "fgets failed..\n", "Success", read_call);
}

// True when the thread blocks SIGTERM. alarm_thread's own threads block
// no signal; the helper threads of an emulator (qemu's RCU thread, which
// also waits on a futex) or of a sanitizer runtime block nearly all.
bool blocks_signals(pid_t pid, pid_t tid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    return false;
}

// The program's threads other than the main one.
std::vector<pid_t> helpers_of(pid_t pid)
{
    std::vector<pid_t> tids;
    for (pid_t tid : threads_of(pid))
        if (tid != pid && !blocks_signals(pid, tid))
            tids.push_back(tid);
    return tids;
}

// What a thread waits in: on a condition (futex), or the end of a sleep.
using Calls = std::vector<std::string_view>;
const Calls on_a_condition = {"futex"};
const Calls asleep = {"nanosleep", "clock_nanosleep"};

// Waits until a thread other than the main one is blocked in one of the
// calls. With tid 0, any such thread is found and its id returned;
// otherwise only that thread is watched. 0 on timeout.
pid_t await_thread(pid_t pid, const Calls &calls, pid_t tid = 0)
{
    const auto deadline = Clock::now() + default_timeout;
    while (Clock::now() < deadline) {
        for (pid_t t : tid == 0 ? helpers_of(pid) : std::vector<pid_t>{tid}) {
            const std::string call = blocked_call(pid, t).call;
            for (std::string_view c : calls)
                if (call == c)
                    return t;
        }
        std::this_thread::sleep_for(5ms);
    }
    return 0;
}

// The worker's thread id, once it waits on the empty list (a sanitizer
// runtime may run a thread of its own that sleeps, but none that waits).
pid_t idle_worker(pid_t pid) { return await_thread(pid, on_a_condition); }

double seconds_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// One request line and the line the worker serves for it.
struct ServeCase {
    const char *name;
    std::string typed;
    std::string served;
};

void PrintTo(const ServeCase &c, std::ostream *os) { *os << c.name; }

const std::vector<ServeCase> serve_cases = {
    {"first_four_characters", "0 wake up\n", "(0) : wake\n"},
    {"no_blank_needed", "0x\n", "(0) : x\n"},
    {"blanks_around_and_inside", "  0   ab cd\n", "(0) : ab c\n"},
    {"tabs", "\t0\tt\n", "(0) : t\n"},
    {"exactly_four", "0 abcd\n", "(0) : abcd\n"},
    {"plus_sign", "+0 up\n", "(0) : up\n"},
    // A negative number of seconds is served at once, printed as typed.
    {"negative", "-3 neg\n", "(-3) : neg\n"},
    {"int_min", "-2147483648 min\n", "(-2147483648) : min\n"},
    {"line_of_31_with_its_newline", "0 " + std::string(28, 'x') + "\n", "(0) : xxxx\n"},
};

class ThreadServe : public testing::TestWithParam<ServeCase> {};

TEST_P(ThreadServe, ServesTheRequest)
{
    const auto &c = GetParam();
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    p.send(c.typed);
    ASSERT_TRUE(p.expect(c.served));
    ASSERT_TRUE(p.wait_out_size(2 * prompt.size() + c.served.size()));
    end_input(p);
    const auto o = split(p.out());
    EXPECT_EQ(o.served, c.served);
    EXPECT_EQ(o.prompts, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadServe, testing::ValuesIn(serve_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A line that is not a request ends the program with the diagnostic and
// status 1. errno tells why: "Success" for a line that does not parse, a
// range error for a number beyond 32 bits.
struct BadCase {
    const char *name;
    std::string typed;
    std::string why;
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

const std::vector<BadCase> bad_cases = {
    {"number_alone", "5\n", "Success"},
    {"number_and_blanks", "5   \n", "Success"},
    {"empty_line", "\n", "Success"},
    {"blanks_only", "   \n", "Success"},
    {"no_number", "wake 5\n", "Success"},
    {"sign_alone", "- 5 x\n", "Success"},
    {"last_line_of_one_digit", "7", "Success"},
    {"number_beyond_int", "2147483648 big\n", strerror(ERANGE)},
    {"number_below_int", "-2147483649 low\n", strerror(ERANGE)},
    {"huge_number", "99999999999999999999999 x\n", strerror(ERANGE)},
};

class ThreadBadCommand : public testing::TestWithParam<BadCase> {};

TEST_P(ThreadBadCommand, EndsWithDiagnostic)
{
    const auto &c = GetParam();
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    p.send(c.typed);
    p.close_stdin();   // a last line without its newline is read at the end of input
    EXPECT_EQ(p.wait(), exited(1));
    expect_diagnostic(p.err(), "bad command\n", c.why, parse_call);
    EXPECT_EQ(p.out(), prompt);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadBadCommand, testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ThreadInput, EndOfInputAtOnce)
{
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    end_input(p);
    EXPECT_EQ(p.out(), prompt);
}

// Requests still queued (and the one being slept on) are lost at the end
// of input: the program ends at once, without serving them.
TEST(ThreadInput, EndOfInputLosesQueuedRequests)
{
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    p.send("3 a\n3 b\n1 c\n");
    ASSERT_TRUE(p.wait_out_size(4 * prompt.size()));
    end_input(p);
    EXPECT_EQ(p.out(), prompt + prompt + prompt + prompt);
}

// A bad line after queued requests ends the program just the same.
TEST(ThreadInput, BadCommandLosesQueuedRequests)
{
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    p.send("3 a\n1 b\nx\n");
    EXPECT_EQ(p.wait(), exited(1));
    expect_diagnostic(p.err(), "bad command\n", "Success", parse_call);
    EXPECT_EQ(p.out(), prompt + prompt + prompt);
}

// Lines longer than 31 characters are read in pieces, each a line of its own.
TEST(ThreadInput, RestOfLongLineIsARequest)
{
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    p.send("0 " + std::string(29, 'x') + "0 ab\n");
    ASSERT_TRUE(p.expect("(0) : xxxx\n"));
    ASSERT_TRUE(p.expect("(0) : ab\n"));
    ASSERT_TRUE(p.wait_out_size(3 * prompt.size() + 20));
    end_input(p);
    const auto o = split(p.out());
    EXPECT_EQ(o.served, "(0) : xxxx\n(0) : ab\n");
    EXPECT_EQ(o.prompts, 3);
}

TEST(ThreadInput, RestOfLongLineIsBad)
{
    // 31 characters and the newline: the newline alone is the next line.
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    p.send("0 " + std::string(29, 'x') + "\n");
    EXPECT_EQ(p.wait(), exited(1));
    expect_diagnostic(p.err(), "bad command\n", "Success", parse_call);
    // The first piece was queued; it may or may not be served before the end.
    const auto o = split(p.out());
    EXPECT_TRUE(o.served == "" || o.served == "(0) : xxxx\n") << o.served;
    EXPECT_EQ(o.prompts, 2);
}

// The worker sleeps on a 3-second request; 2, 1 and 2 are entered during
// that sleep. Served: 3, then 1, 2, 2 (equal seconds in the order entered),
// each sleep starting when the line before was printed.
TEST(ThreadOrder, ShorterRequestsWaitForTheSleepInProgress)
{
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    const pid_t worker = idle_worker(p.pid());
    ASSERT_NE(worker, 0) << "the worker never waited";
    const auto typed = Clock::now();
    p.send("3 c\n");
    ASSERT_NE(await_thread(p.pid(), asleep, worker), 0) << "the worker never slept";
    p.send("2 b\n1 a\n2 d\n");
    std::vector<Clock::time_point> seen;
    for (const char *line : {"(3) : c\n", "(1) : a\n", "(2) : b\n", "(2) : d\n"}) {
        ASSERT_TRUE(p.expect(line)) << line << " in " << p.out();
        seen.push_back(Clock::now());
    }
    // Sleeps run one after another: they add up from the first request on,
    // and each gap is about a full sleep (less only by how late this test
    // saw the line before it).
    EXPECT_GE(seconds_between(typed, seen[0]), 3.0);
    EXPECT_GE(seconds_between(typed, seen[3]), 8.0);
    EXPECT_GE(seconds_between(seen[0], seen[1]), 0.7);
    EXPECT_GE(seconds_between(seen[1], seen[2]), 1.7);
    EXPECT_GE(seconds_between(seen[2], seen[3]), 1.7);
    end_input(p);
    const auto o = split(p.out());
    EXPECT_EQ(o.served, "(3) : c\n(1) : a\n(2) : b\n(2) : d\n");
    EXPECT_EQ(o.prompts, 5);
}

// While the worker sleeps, requests queue in order of their seconds
// (compared as signed numbers), equal seconds in the order entered.
TEST(ThreadOrder, QueueIsSortedAndStable)
{
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    const pid_t worker = idle_worker(p.pid());
    ASSERT_NE(worker, 0) << "the worker never waited";
    p.send("1 w\n");
    ASSERT_NE(await_thread(p.pid(), asleep, worker), 0) << "the worker never slept";
    p.send("1 a\n0 z\n1 b\n0 y\n-1 n\n1 c\n-1 m\n");
    const std::string served = "(1) : w\n(-1) : n\n(-1) : m\n(0) : z\n(0) : y\n(1) : a\n(1) : b\n(1) : c\n";
    ASSERT_TRUE(p.expect("(1) : c\n")) << p.out();
    ASSERT_TRUE(p.wait_out_size(9 * prompt.size() + served.size()));
    end_input(p);
    const auto o = split(p.out());
    EXPECT_EQ(o.served, served);
    EXPECT_EQ(o.prompts, 9);
}

// A request entered while the worker waits on the empty list wakes it,
// and its sleep starts at once.
TEST(ThreadOrder, IdleWorkerWakesForANewRequest)
{
    Proc p({program("alarm_thread")});
    ASSERT_TRUE(p.expect(prompt));
    p.send("0 a\n");
    ASSERT_TRUE(p.expect("(0) : a\n"));
    ASSERT_NE(idle_worker(p.pid()), 0) << "the worker never waited";
    const auto typed = Clock::now();
    p.send("1 b\n");
    ASSERT_TRUE(p.expect("(1) : b\n"));
    EXPECT_GE(seconds_between(typed, Clock::now()), 1.0);
    ASSERT_TRUE(p.wait_out_size(3 * prompt.size() + 16));
    end_input(p);
    const auto o = split(p.out());
    EXPECT_EQ(o.served, "(0) : a\n(1) : b\n");
    EXPECT_EQ(o.prompts, 3);
}

// Not timed: 10,000 requests of 0 seconds written as fast as possible, the
// input held open until all are served. Each is served exactly once, in
// the order entered.
TEST(ThreadLoad, TenThousandRequestsServedOnceInOrder)
{
    constexpr int count = 10000;
    std::string input, served;
    char buf[32];
    for (int k = 0; k < count; ++k) {
        snprintf(buf, sizeof buf, "0 %04d\n", k);
        input += buf;
        snprintf(buf, sizeof buf, "(0) : %04d\n", k);
        served += buf;
    }
    Proc p({program("alarm_thread")});
    p.send(input);
    ASSERT_TRUE(p.expect("(0) : 9999\n", 300s)) << "served so far: " << split(p.out()).served.size() / 11;
    ASSERT_TRUE(p.wait_out_size((count + 1) * prompt.size() + served.size()));
    end_input(p);
    const auto o = split(p.out());
    EXPECT_EQ(o.prompts, count + 1);
    EXPECT_TRUE(o.served == served) << "served lines differ from the requests entered";
}

// The end of input while the worker is busy printing: the requests served
// so far appear whole and once each, in the order entered; the rest are lost.
TEST(ThreadLoad, EndOfInputWhileServingCutsNoLine)
{
    constexpr int count = 2000;
    std::string input, served;
    char buf[32];
    for (int k = 0; k < count; ++k) {
        snprintf(buf, sizeof buf, "0 %04d\n", k);
        input += buf;
        snprintf(buf, sizeof buf, "(0) : %04d\n", k);
        served += buf;
    }
    Proc p({program("alarm_thread")});
    p.send(input);
    end_input(p);
    const auto o = split(p.out());
    EXPECT_EQ(o.prompts, count + 1);
    EXPECT_EQ(o.served.size() % 11, 0u) << "a line was cut";
    EXPECT_TRUE(served.compare(0, o.served.size(), o.served) == 0)
        << "served lines are not the first requests entered, once each";
}

// Failures that ordinary use does not reach, brought about by a preloaded
// fault injector: each gives the diagnostic naming the failing call and
// its line, then the end that it calls for.
struct FaultCase {
    const char *name;
    const char *fault;      // ALARM_FAULT
    std::string request;    // typed after the first prompt ("" = none)
    std::string text;       // the diagnostic's text
    int error;              // the error number that it names
    std::string call;       // the call on the line that it names
    bool aborts;            // ends with abort (thread calls) or status 1
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

const std::vector<FaultCase> fault_cases = {
    {"create", "create", "", "pthread_create failed..\n", EAGAIN, "pthread_create(", true},
    {"main_lock", "main_lock", "0 a\n", "Lock failed", EINVAL, "pthread_mutex_lock(", true},
    {"main_unlock", "main_unlock", "0 a\n", "Lock failed", EPERM, "pthread_mutex_unlock(", true},
    {"worker_lock", "worker_lock", "", "Lock failed", EINVAL, "pthread_mutex_lock(", true},
    {"worker_unlock", "worker_unlock", "0 a\n", "Lock failed", EPERM, "pthread_mutex_unlock(", true},
    {"alloc", "alloc", "0 a\n", "malloc failed..\n", ENOMEM, "new_request(", false},
};

class ThreadFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ThreadFault, DiagnosesAndEnds)
{
    const auto &c = GetParam();
    const std::string lib = helper("libalarm_fault.so");
    if (access(lib.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no fault injector in this build: the sanitizers' runtimes intercept the same calls";
    TempDir dir;   // the working directory, where a core file would go
    Options opts;
    opts.env["ALARM_FAULT"] = c.fault;
    opts.cwd = dir.path();
    opts.no_core = true;
    opts.program_env["LD_PRELOAD"] = lib;
    Proc p({program("alarm_thread")}, opts);
    if (!c.request.empty()) {
        ASSERT_TRUE(p.expect(prompt));
        p.send(c.request);
    }
    EXPECT_EQ(p.wait(), c.aborts ? killed_by(SIGABRT) : exited(1));
    expect_diagnostic(p.err(), c.text, strerror(c.error), c.call);
    EXPECT_EQ(p.out().find("(0)"), std::string::npos) << "a request was served: " << p.out();
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadFault, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
