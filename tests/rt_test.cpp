// rt_chardev with and without the right to real-time scheduling, with a
// stand-in for the device driver (preloaded, it records each request) and
// without any device.
#include "driver.h"
#include "fixed_names.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

using namespace driver;

namespace {

bool succeeds(std::vector<std::string> argv)
{
    Options o;
    o.stdin_pipe = false;
    return run(std::move(argv), {}, o).exit == exited(0);
}

// The commands that run a program with the right to real-time scheduling
// (the test's own, when it has it) or without it, or nullopt when this
// environment cannot provide that.
std::optional<std::vector<std::string>> wrapper(bool rt_right)
{
    const std::string chrt = which("chrt");
    if (chrt.empty())
        return std::nullopt;
    std::vector<std::vector<std::string>> candidates;
    if (rt_right) {
        candidates.push_back({});
    } else {
        const std::string prlimit = which("prlimit"), setpriv = which("setpriv");
        if (prlimit.empty())
            return std::nullopt;
        if (!setpriv.empty())
            candidates.push_back({prlimit, "--rtprio=0", setpriv, "--inh-caps=-sys_nice",
                                  "--bounding-set=-sys_nice"});
        candidates.push_back({prlimit, "--rtprio=0"});
    }
    for (auto prefix : candidates) {
        auto probe = prefix;
        probe.insert(probe.end(), {chrt, "-r", "87", which("true")});
        auto plain = prefix;
        plain.push_back(which("true"));
        if (succeeds(plain) && succeeds(probe) == rt_right)
            return prefix;
    }
    return std::nullopt;
}

#ifdef RT_TSAN_BUILD
constexpr bool thread_sanitizer_build = true;
#else
constexpr bool thread_sanitizer_build = false;
#endif

const std::string device_path = fixed_names::device_path;

bool device_exists()
{
    struct stat st;
    return stat(device_path.c_str(), &st) == 0;
}

// The line of the source that holds the given text.
int source_line_of(const std::string &text)
{
    const char *src = getenv("SUITE_SOURCE_DIR");
    std::ifstream f(src != nullptr ? std::string(src) + "/rt/rt_chardev.cpp" : std::string(RT_SOURCE));
    std::string line;
    for (int n = 1; std::getline(f, line); ++n)
        if (line.find(text) != std::string::npos)
            return n;
    return -1;
}

struct Request {
    int fd;
    unsigned long number;
    int arg;
    long caller;
};

std::vector<Request> requests(const std::vector<std::string> &log)
{
    std::vector<Request> v;
    for (const auto &line : log) {
        std::istringstream s(line);
        std::string kind;
        Request r{};
        if (s >> kind && kind == "ioctl" && s >> r.fd >> r.number >> r.arg >> r.caller)
            v.push_back(r);
    }
    return v;
}

struct RtRun {
    std::string out, err;
    Exit exit;
    pid_t pid = 0;
    std::vector<std::string> log;   // the stand-in's lines
};

// Runs rt_chardev behind the prefix, with the stand-in preloaded or not.
RtRun run_rt(const std::vector<std::string> &prefix, bool standin,
           std::map<std::string, std::string> extra_env = {})
{
    TempDir tmp;
    std::vector<std::string> argv = prefix;
    std::map<std::string, std::string> env = std::move(extra_env);
    if (standin) {
        // Only the program loads the stand-in, not the wrappers in front
        // of it. A library preloaded ahead of the sanitizer runtime is
        // fine here.
        std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
        env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
        env["RT_STANDIN_LOG"] = tmp.file("log");
    }
    argv.push_back(program("rt_chardev"));
    Options o;
    o.env = env;
    o.program_at = prefix.size();
    o.no_core = true;   // FailedThreadCreation aborts
    if (standin)
        o.program_env["LD_PRELOAD"] = library("librt_standin.so");
    o.stdin_pipe = false;
    Proc p(argv, o);
    RtRun r;
    r.pid = p.pid();
    if (thread_sanitizer_build && standin) {
        // Under ThreadSanitizer the process does not end after its main
        // thread's pthread_exit: the sanitizer's own background thread
        // outlives the created thread and blocks every signal. The run is
        // over once both requests have come (a race report would have
        // stopped the program before its request), or when it ended.
        const auto deadline = Clock::now() + default_timeout;
        while (p.running() && requests(lines(tmp.read("log"))).size() < 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        p.kill(SIGKILL);
    }
    r.exit = p.wait();
    r.out = p.out();
    r.err = p.err();
    r.log = lines(tmp.read("log"));
    return r;
}

// The descriptor the stand-in handed out, or -1.
int opened_fd(const std::vector<std::string> &log)
{
    for (const auto &line : log)
        if (line.rfind("open ", 0) == 0)
            return std::stoi(line.substr(5));
    return -1;
}

TEST(RtChardev, WithRealTimeRightBothThreadsRunAt87AndSendTheirIds)
{
    const auto prefix = wrapper(true);
    if (!prefix)
        GTEST_SKIP() << "real-time scheduling is not allowed here";
    const RtRun r = run_rt(*prefix, true);
    const int fd = opened_fd(r.log);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(r.err, "");
    if (!thread_sanitizer_build) {   // there the output stays in the program's buffer
        EXPECT_EQ(r.exit, exited(0));
        EXPECT_EQ(r.out, "File Opened Successfully " + std::to_string(fd) + "\npid:" + std::to_string(r.pid) +
                             "\nmain thread priority 87\n thread priority 87\n");
    }

    const auto reqs = requests(r.log);
    ASSERT_EQ(reqs.size(), 2u) << testing::PrintToString(r.log);
    std::set<unsigned long> numbers;
    for (const auto &q : reqs) {
        EXPECT_EQ(q.fd, fd);
        EXPECT_EQ(q.arg, 3);
        EXPECT_EQ(static_cast<long>(q.number), q.caller) << "a request carries its own thread's id";
        numbers.insert(q.number);
    }
    EXPECT_EQ(numbers.size(), 2u) << "the two threads send different ids";
    EXPECT_EQ(numbers.count(static_cast<unsigned long>(r.pid)), 1u) << "one request carries the process id";
}

TEST(RtChardev, WithoutRealTimeRightReportsRefusalAndSendsNothing)
{
    const auto prefix = wrapper(false);
    if (!prefix)
        GTEST_SKIP() << "cannot run a program without the right to real-time scheduling here";
    const RtRun r = run_rt(*prefix, true);
    const int fd = opened_fd(r.log);
    ASSERT_GE(fd, 0);
    const int line = source_line_of("pthread_setschedparam(");
    ASSERT_GT(line, 0);
    EXPECT_EQ(r.exit, exited(1));
    EXPECT_EQ(r.out, "File Opened Successfully " + std::to_string(fd) + "\npid:" + std::to_string(r.pid) + "\n");
    EXPECT_EQ(r.err, "setschedparam at rt_chardev.cpp: " + std::to_string(line) + ": Operation not permitted\n");
    EXPECT_TRUE(requests(r.log).empty()) << testing::PrintToString(r.log);
}

TEST(RtChardev, WithoutDeviceRunsToItsEnd)
{
    if (device_exists())
        GTEST_SKIP() << device_path << " exists here";
    const std::string refusal = "Unable to open the Device: No such file or directory\n";
    const auto rt_prefix = thread_sanitizer_build ? std::nullopt : wrapper(true);
    if (rt_prefix) {
        const RtRun r = run_rt(*rt_prefix, false);
        EXPECT_EQ(r.exit, exited(0));
        EXPECT_EQ(r.out, "pid:" + std::to_string(r.pid) + "\nmain thread priority 87\n thread priority 87\n");
        EXPECT_EQ(r.err, refusal);
    }
    if (const auto prefix = wrapper(false)) {
        const RtRun r = run_rt(*prefix, false);
        EXPECT_EQ(r.exit, exited(1));
        EXPECT_EQ(r.out, "pid:" + std::to_string(r.pid) + "\n");
        EXPECT_EQ(r.err, refusal + "setschedparam at rt_chardev.cpp: " +
                             std::to_string(source_line_of("pthread_setschedparam(")) +
                             ": Operation not permitted\n");
    }
}

TEST(RtChardev, FailedThreadCreationIsReportedWithItsLineAndAborts)
{
    const auto prefix = wrapper(true);
    if (!prefix)
        GTEST_SKIP() << "real-time scheduling is not allowed here";
    const RtRun r = run_rt(*prefix, true, {{"RT_STANDIN_FAIL", "pthread_create"}});
    EXPECT_EQ(r.exit, killed_by(SIGABRT));
    const int line = source_line_of("pthread_create(");
    ASSERT_GT(line, 0);
    // The text is that of whatever errno holds: not fixed.
    EXPECT_EQ(r.err.rfind("pthread_create at rt_chardev.cpp : " + std::to_string(line) + ":  ", 0), 0u) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(requests(r.log).empty()) << testing::PrintToString(r.log);
}

} // namespace
