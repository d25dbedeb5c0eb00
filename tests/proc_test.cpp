// duoline, duolinev and pipeps: the dialogue of a child and its parent,
// the file they leave, and the hand-built ps | grep pipeline.
#include "driver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace driver;

namespace {

const std::string child_banner = "<-----CHILD----->\n";
const std::string child_prompt = "Enter child string: ";
const std::string parent_banner = "<-----PARENT----->\n";
const std::string parent_prompt = "Enter parent string: ";

// The whole transcript, given the child's process id.
std::string transcript(const std::string &child_pid)
{
    return child_banner + "CHILD PID : " + child_pid + " \n" + child_prompt + parent_banner + parent_prompt;
}

// The child's process id as printed, or "" when the line is missing.
std::string printed_child_pid(const std::string &out)
{
    const std::string head = child_banner + "CHILD PID : ";
    if (out.rfind(head, 0) != 0)
        return "";
    const std::size_t end = out.find(" \n", head.size());
    return end == std::string::npos ? "" : out.substr(head.size(), end - head.size());
}

// The parent process id of a running process, from /proc.
pid_t parent_of(const std::string &pid)
{
    std::ifstream f("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(f, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

const std::string long36 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";   // 36 characters
const std::string first31 = long36.substr(0, 31);
const std::string exactly31 = "abcdefghijklmnopqrstuvwxyz01234";   // 31, no room for the newline
const std::string fits30 = "abcdefghijklmnopqrstuvwxyz0123";    // 30 and its newline fit

struct LineCase {
    const char *name;
    std::string child, parent;        // as typed, newline included
    std::string fork_file, vfork_file;   // what each program leaves in its file
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

const std::vector<LineCase> line_cases = {
    {"child_longer", "abcdefg\n", "xyz\n", "abcdefg\nxyz\n", "xyz\nefg\n"},
    {"equal_length", "hello\n", "world\n", "hello\nworld\n", "world\n"},
    {"parent_longer", "hi\n", "goodbye\n", "hi\ngoodbye\n", "goodbye\n"},
    {"child_over_31", long36 + "\n", "p\n", first31 + "p\n", "p\n" + first31.substr(2)},
    {"parent_over_31", "c\n", long36 + "\n", "c\n" + first31, first31},
    {"both_over_31", long36 + "\n", "zyxwvutsrqponmlkjihgfedcba9876543210\n",
     first31 + "zyxwvutsrqponmlkjihgfedcba98765", "zyxwvutsrqponmlkjihgfedcba98765"},
    {"exactly_31", exactly31 + "\n", "short\n", exactly31 + "short\n", "short\n" + exactly31.substr(6)},
    {"newline_fits", fits30 + "\n", fits30 + "\n", fits30 + "\n" + fits30 + "\n", fits30 + "\n"},
    {"empty_lines", "\n", "\n", "\n\n", "\n"},
};

// Each case runs for both programs, the lines typed prompt by prompt or
// typed ahead all at once (as a script pipes them in).
struct Variant {
    const char *program;
    const char *file;
    bool typed_ahead;
};

class DuoLine : public testing::TestWithParam<std::tuple<Variant, LineCase>> {};

TEST_P(DuoLine, TranscriptAndFile)
{
    const auto &[v, c] = GetParam();
    const bool vfork = std::string(v.program) == "duolinev";
    TempDir dir;
    dir.write(v.file, "an older content, longer than any line typed here\n");   // emptied at start
    Options o;
    o.cwd = dir.path();
    Proc p({program(v.program)}, o);
    if (v.typed_ahead) {
        p.send(c.child + c.parent);
        p.close_stdin();
        ASSERT_TRUE(p.expect(parent_prompt)) << p.out();
    } else {
        ASSERT_TRUE(p.expect(child_prompt)) << p.out();
        // The id shown is the child's: a process whose parent is the
        // program, alive while it waits for its line.
        const std::string pid = printed_child_pid(p.out());
        ASSERT_FALSE(pid.empty()) << p.out();
        EXPECT_NE(pid, std::to_string(p.pid()));
        EXPECT_EQ(parent_of(pid), p.pid());
        p.send(c.child);
        ASSERT_TRUE(p.expect(parent_prompt)) << p.out();
        p.send(c.parent);
    }
    EXPECT_EQ(p.wait(), exited(0));
    const std::string pid = printed_child_pid(p.out());
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(p.out(), transcript(pid));
    EXPECT_EQ(p.err(), "");
    EXPECT_EQ(dir.read(v.file), vfork ? c.vfork_file : c.fork_file);
}

const Variant variants[] = {
    {"duoline", "duoline.text", false},
    {"duoline", "duoline.text", true},
    {"duolinev", "duolinev.text", false},
    {"duolinev", "duolinev.text", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, DuoLine, testing::Combine(testing::ValuesIn(variants), testing::ValuesIn(line_cases)),
                         [](const auto &info) {
                             const Variant &v = std::get<0>(info.param);
                             return std::string(v.program) + (v.typed_ahead ? "_typed_ahead_" : "_") +
                                    std::get<1>(info.param).name;
                         });

// End of input before a line: that process writes nothing, and both
// still show their dialogue and end with status 0.
struct EndCase {
    const char *name;
    std::string input;
    std::string fork_file, vfork_file;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

const std::vector<EndCase> end_cases = {
    {"no_input", "", "", ""},
    {"child_line_only", "child\n", "child\n", "child\n"},
    {"parent_line_unterminated", "child\nxy", "child\nxy", "xyild\n"},
    {"child_line_unterminated", "child", "child", "child"},
    {"long_child_line_then_end", long36, first31, first31},
};

class DuoLineEnd : public testing::TestWithParam<std::tuple<const char *, EndCase>> {};

TEST_P(DuoLineEnd, WritesWhatWasRead)
{
    const auto &[prog, c] = GetParam();
    const bool vfork = std::string(prog) == "duolinev";
    const std::string file = std::string(prog) + ".text";
    TempDir dir;
    dir.write(file, "older content\n");
    Options o;
    o.cwd = dir.path();
    const auto r = run({program(prog)}, c.input, o);
    EXPECT_EQ(r.exit, exited(0));
    EXPECT_EQ(r.out, transcript(printed_child_pid(r.out)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read(file), vfork ? c.vfork_file : c.fork_file);
}

INSTANTIATE_TEST_SUITE_P(Cases, DuoLineEnd,
                         testing::Combine(testing::Values("duoline", "duolinev"), testing::ValuesIn(end_cases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

TEST(DuoLineFile, ThatCannotBeOpenedIsReported)
{
    for (const std::string prog : {"duoline", "duolinev"}) {
        TempDir dir;
        const std::string file = prog + ".text";
        ASSERT_EQ(mkdir(dir.file(file).c_str(), 0755), 0);   // a directory by that name
        Options o;
        o.cwd = dir.path();
        o.stdin_pipe = false;   // it ends before reading anything
        const auto r = run({program(prog)}, "", o);
        EXPECT_EQ(r.exit, exited(1)) << prog;
        EXPECT_EQ(r.out, "") << prog;
        EXPECT_EQ(r.err, file + ": Is a directory\n") << prog;
    }
}

// A line buffer that cannot be allocated: that process reports it and ends
// with status 1, writing nothing; the other process goes on as usual.
TEST(DuoLineNoMemory, IsReportedAndEndsThatProcess)
{
    const std::string lib = helper("libproc_nomem.so");
    if (access(lib.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no failing allocator in this build: the sanitizers' runtimes bring their own";
    const std::string refusal = "malloc: Cannot allocate memory\n";
    for (const std::string prog : {"duoline", "duolinev"}) {
        const std::string file = prog + ".text";
        {
            TempDir dir;
            Options o;
            o.cwd = dir.path();
            o.env = {{"PROC_NOMEM", "child"}};
            o.program_env = {{"LD_PRELOAD", lib}};
            Proc p({program(prog)}, o);
            ASSERT_TRUE(p.expect(parent_prompt)) << prog << ": " << p.out();
            p.send("parent\n");
            EXPECT_EQ(p.wait(), exited(0)) << prog;
            EXPECT_EQ(p.out(), child_banner + parent_banner + parent_prompt) << prog;
            EXPECT_EQ(p.err(), refusal) << prog;
            EXPECT_EQ(dir.read(file), "parent\n") << prog;
        }
        {
            TempDir dir;
            Options o;
            o.cwd = dir.path();
            o.env = {{"PROC_NOMEM", "parent"}};
            o.program_env = {{"LD_PRELOAD", lib}};
            Proc p({program(prog)}, o);
            ASSERT_TRUE(p.expect(child_prompt)) << prog << ": " << p.out();
            p.send("child\n");
            EXPECT_EQ(p.wait(), exited(1)) << prog;
            const std::string pid = printed_child_pid(p.out());
            EXPECT_EQ(p.out(), child_banner + "CHILD PID : " + pid + " \n" + child_prompt + parent_banner) << prog;
            EXPECT_EQ(p.err(), refusal) << prog;
            EXPECT_EQ(dir.read(file), "child\n") << prog;
        }
    }
}

// pipeps, started as ./pipeps from its own directory.
Options in_bin_dir(std::map<std::string, std::string> env = {})
{
    Options o;
    o.cwd = bin_dir();
    o.env = std::move(env);
    o.stdin_pipe = false;
    return o;
}

// A directory on the search path holding the given commands.
struct Commands {
    TempDir dir;
    void link(const std::string &name, const std::string &target) const
    {
        ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0) << name;
    }
    void script(const std::string &name, const std::string &body) const
    {
        dir.write(name, "#!/bin/sh\n" + body);
        ASSERT_EQ(chmod(dir.file(name).c_str(), 0755), 0);
    }
};

std::string system_path()
{
    const char *path = getenv("PATH");
    return path != nullptr ? path : "/usr/bin:/bin";
}


TEST(PipePs, ListsItsOwnChildAndOnlyLinesWithThePattern)
{
    // While the child is inside its execlp, the kernel shows an empty
    // command line for a moment, and ps lists it as [grep] or [pipeps]:
    // a run that catches that moment does not show the child. Every run
    // must be right; the child must show in one of a few.
    bool child_seen = false;
    for (int attempt = 0; attempt < 5 && !child_seen; ++attempt) {
        Proc p({"./pipeps"}, in_bin_dir());
        EXPECT_EQ(p.wait(), exited(0));
        EXPECT_EQ(p.err(), "");
        for (const auto &line : lines(p.out())) {
            EXPECT_NE(line.find("./pipeps"), std::string::npos) << line;
            // ps -ef: UID PID PPID ...; the child's parent is the process
            // that became ps.
            std::istringstream fields(line);
            std::string uid;
            pid_t pid = 0, ppid = 0;
            if (fields >> uid >> pid >> ppid && ppid == p.pid())
                child_seen = true;
        }
    }
    EXPECT_TRUE(child_seen);
}

TEST(PipePs, EndsWithTheStatusOfPs)
{
    // A ps that shows its arguments, prints lines with and without the
    // pattern and ends with status 3.
    Commands bin;
    bin.script("ps", "echo \"./pipeps got: $*\"\necho \"not this one\"\necho \"but ./pipeps here\"\nexit 3\n");
    Proc p({"./pipeps"}, in_bin_dir({{"PATH", bin.dir.path() + ":" + system_path()}}));
    EXPECT_EQ(p.wait(), exited(3));
    EXPECT_EQ(p.out(), "./pipeps got: -ef\nbut ./pipeps here\n");
    EXPECT_EQ(p.err(), "");
}

TEST(PipePs, WithoutPsReportsItAndEndsPromptly)
{
    Commands bin;
    bin.link("grep", which("grep"));
    Proc p({"./pipeps"}, in_bin_dir({{"PATH", bin.dir.path()}}));
    EXPECT_EQ(p.wait(10s), exited(127));
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "ps: No such file or directory\n");
}

TEST(PipePs, WithoutGrepReportsIt)
{
    Commands bin;
    bin.link("ps", which("ps"));
    Proc p({"./pipeps"}, in_bin_dir({{"PATH", bin.dir.path()}}));
    const Exit e = p.wait(10s);
    EXPECT_FALSE(e.timed_out);
    // ps then writes into a pipe nobody reads: how it ends (status 0,
    // a write error, SIGPIPE) depends on how far it had come by then.
    EXPECT_EQ(p.out(), "");
    EXPECT_NE(p.err().find("grep: No such file or directory\n"), std::string::npos) << p.err();
}

} // namespace
