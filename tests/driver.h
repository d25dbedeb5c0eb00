// A small process driver for black-box tests: starts a program, writes its
// standard input step by step, waits until a text appears on its standard
// output, collects standard output and standard error separately as bytes,
// and reports how it ended. Several can run at once (two terminals).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace driver {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for anything by default. Generous: sanitizer
// builds and a loaded machine are slow, and a wait only lasts this long
// when a test is failing anyway.
inline constexpr std::chrono::milliseconds default_timeout = 20s;

// The directory that holds the programs under test (SUITE_BIN).
std::string bin_dir();
// The full path of one program of the suite.
std::string program(std::string_view name);
// The full path of a test helper of this build (a preloaded library, a
// program that reads what the programs leave), which lies beside the test
// executables.
std::string helper(std::string_view name);
// The full path of a library built with the programs (the stand-in that
// the tour preloads too), which lies in lib/ beside the build's bin/.
std::string library(std::string_view name);

// The full path of a command found on the tests' search path, as a shell
// would find it ("" when it is not there); a name with a slash is taken as
// it is. The driver starts programs by their path.
std::string which(const std::string &name);

// The command put in front of every i386 program (user-mode emulation,
// e.g. {"/usr/bin/qemu-i386"}), or nothing when they run natively. Taken
// from SUITE_I386_RUNNER when it is set (empty: natively), otherwise from
// SUITE_RUNNER, what the build found out about this host. The first word
// is resolved on the search path.
const std::vector<std::string> &i386_runner();
// The same words as they were given, the first one not resolved: what a
// command line shown to a user holds (e.g. "qemu-i386").
const std::vector<std::string> &i386_runner_given();
// True when path is a 32-bit x86 ELF file (an i386 program or library).
bool is_i386_elf(const std::string &path);
// True when the programs under test run under i386_runner().
bool programs_emulated();

// The command line that runs argv as a user would see it run. The program
// under test is argv[at]; the words before it are wrappers that end by
// running it (prlimit, setpriv). For an i386 program on a host that runs
// them under emulation, the runner goes in front of it. program_env is
// set for that program alone: for the emulator with its -E option, so
// that a preloaded library acts on the emulated program and not on the
// emulator; natively through env(1) in front of it, so that wrappers do
// not load it. cwd is where a relative program is found; *emulated tells
// whether the runner was put in.
std::vector<std::string> command_line(std::vector<std::string> argv, std::size_t at = 0,
                                      const std::map<std::string, std::string> &program_env = {},
                                      const std::string &cwd = "", bool *emulated = nullptr);

// Skips the current test when the programs run under emulation and the
// test observes what emulation cannot show. Every such case is a row of
// the table in driver.cpp, with the reason printed in the skip.
#define SKIP_UNDER_EMULATION(key)                                         \
    do {                                                                  \
        if (const char *why_ = ::driver::emulation_gap(key))              \
            GTEST_SKIP() << "under " << ::driver::i386_runner()[0] << ": " << why_; \
    } while (0)
// The reason for key when the programs run under emulation, else nullptr.
const char *emulation_gap(std::string_view key);

struct Options {
    std::map<std::string, std::string> env;   // added to (or replacing) the test's environment
    std::vector<std::string> unset_env;       // removed from it
    std::size_t program_at = 0;               // argv[program_at] is the program under test (command_line)
    std::map<std::string, std::string> program_env;   // for that program alone
    std::string cwd;                          // working directory ("" = the test's)
    bool stdin_pipe = true;                   // false: standard input is /dev/null
    bool no_core = false;                     // true: an abort leaves no core file (RLIMIT_CORE 0)
};

struct Exit {
    bool exited = false;   // ended by exit(), with code
    int code = -1;
    int signal = 0;        // ended by this signal
    bool timed_out = false;
    bool operator==(const Exit &) const = default;
};
Exit exited(int code);
Exit killed_by(int sig);
std::string describe(const Exit &e);
void PrintTo(const Exit &e, std::ostream *os);

class Proc {
public:
    Proc(std::vector<std::string> argv, Options opts = {});
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    ~Proc();   // kills the process group if still running, reaps it

    pid_t pid() const { return pid_; }

    // Writes bytes to standard input (all of them, or fails the test).
    void send(std::string_view bytes);
    void close_stdin();

    // Waits until text appears on standard output after the cursor and moves
    // the cursor past it. False (and the cursor unchanged) on timeout or
    // when the process ended without printing it.
    bool expect(std::string_view text, std::chrono::milliseconds timeout = default_timeout);
    // The same on standard error (its own cursor).
    bool expect_err(std::string_view text, std::chrono::milliseconds timeout = default_timeout);

    // Waits until standard output has at least n bytes (false on timeout/end).
    bool wait_out_size(std::size_t n, std::chrono::milliseconds timeout = default_timeout);

    // Standard output after the cursor of expect() (not consumed).
    std::string pending() const;

    // Waits for the end of the process and of its output.
    Exit wait(std::chrono::milliseconds timeout = default_timeout);
    bool running();

    void kill(int sig);

    std::string out() const;
    // Standard error. Under emulation, without the emulator's own closing
    // note on a signal that ended the program ("qemu: uncaught target
    // signal 6 (Aborted) - core dumped"): the program did not print it.
    std::string err() const;

private:
    bool expect_in(const std::string &buf, std::size_t &cursor, std::string_view text,
                   std::chrono::milliseconds timeout);
    void pump();

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int wake_[2] = {-1, -1};   // wakes the reader thread when the Proc goes away
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    std::size_t out_cursor_ = 0, err_cursor_ = 0;
    bool eof_ = false;   // both output pipes closed
    bool reaped_ = false;
    bool emulated_ = false;   // started behind the i386 runner
    Exit exit_;
    std::thread reader_;
};

// Runs a program to its end: standard input written at once and closed.
struct Result {
    std::string out, err;
    Exit exit;
};
Result run(std::vector<std::string> argv, std::string_view input = {}, Options opts = {});

// A prompt-by-prompt dialogue: for each step, wait for the prompt, then
// type the answer. Returns false at the first prompt that never shows.
struct Step {
    std::string prompt;
    std::string answer;
};
bool converse(Proc &p, const std::vector<Step> &steps, std::string *missing = nullptr);

// A fresh temporary directory, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    void write(std::string_view name, std::string_view bytes) const;
    std::string read(std::string_view name) const;

private:
    std::string path_;
};

// Splits text into lines (each without its '\n'; a last line without one
// is kept).
std::vector<std::string> lines(std::string_view text);

// Calls pred every `every` until it holds or the time is up; its last
// answer.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = default_timeout,
                std::chrono::milliseconds every = 10ms)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

// ---- Where a process stands, as /proc shows it ----
//
// The one place where the tests read what a program is doing: whether it
// waits for its user, for the other side of a pair, for its child, or
// listens on a port. A program under test may be an x86_64 program, an
// i386 program run natively, or an i386 program run by the emulator
// (which makes the 64-bit calls for it); /proc/PID/exe tells which
// numbering its system calls have. The show layer (show/play/procs.py) judges
// by the same definitions and the same table.

// The process and every process below it (the children of each of its
// threads), the process first.
std::vector<pid_t> process_tree(pid_t pid);

// The threads of a process (empty when it is gone).
std::vector<pid_t> threads_of(pid_t pid);

// The state letter of a thread, as its stat file gives it ('S' sleeping,
// 'R' running...; '?' when it is gone).
char thread_state(pid_t pid, pid_t tid);

// True while the process exists and has not ended (a zombie has).
bool alive(pid_t pid);

// What a thread blocked in a waiting call waits for: its user or a peer
// (input), a child, the end of its own sleep, or another process or
// thread to wake it.
enum class WaitKind { input, child, sleep, wake };

// One system call in which a thread waits, by one of its numbers in
// show/syscalls.table (the generated waiting_calls.h holds them all).
struct WaitingCall {
    std::string_view abi;      // "x86_64" (also the emulator's) or "i386" (run natively)
    long number;               // as /proc/TID/syscall gives it
    std::string_view kernel;   // its name in the kernel's table
    std::string_view name;     // the name asked for: ..._time64 and _newselect go by the call they extend
    WaitKind kind;
};

// The waiting call by its number, in the 64-bit numbering of x86_64 or
// the 32-bit one of i386; nullptr for a call that does not wait.
const WaitingCall *waiting_call(long number, bool i386);

// The name of a waiting call by its number ("" for a call that does not
// wait).
std::string_view syscall_name(long number, bool i386);

// The waiting call in which a thread is blocked: its name ("" while the
// thread runs, when it is gone, while a tracer holds it at a call's entry
// or exit, or for a call that does not wait), what it waits for, and its
// first argument.
struct Blocked {
    std::string call;
    WaitKind kind = WaitKind::input;
    unsigned long first = 0;
};
Blocked blocked_call(pid_t pid, pid_t tid);

// True while some thread of the process, or of a process below it, is
// blocked in one of the calls.
bool blocked_in(pid_t pid, std::initializer_list<std::string_view> calls);

// Waiting for the user. The rule is written down once, in the docstring
// of show/play/procs.py ("Waiting for the user"), and both follow it: a
// program waits for its user only when a thread of it, or of a process
// below it, sleeps in an input call on descriptor 0 AND its standard input
// holds nothing that the call could take without waiting (no line it has
// not read, no end of input it has not taken). /proc alone shows a reader
// that is about to take what was typed as still waiting; the next line
// would then be typed ahead of the prompt that answers the first.

// True while the terminal (a slave, by name) holds input that a read would
// take without waiting: a completed line or an end-of-input mark (asked
// with poll on the slave, opened for the question and closed at once).
bool terminal_holds_input(const std::string &name);

// True while the process's standard input holds something that a read
// would take without waiting: on a terminal, as above; on a pipe, a byte
// not yet read (FIONREAD), or no writer left, so that the read returns at
// once. False for anything else (a read of a file never waits).
bool holds_input(pid_t pid);

// True while the program waits for its user, as the rule says: some thread
// of the process, or of a process below it, sleeps in an input call on
// descriptor 0 (its first argument: the calls that take a descriptor first
// are those a program reads its user with), and that process's standard
// input holds nothing. Whether descriptor 0 is a terminal is a separate
// question: the tests run programs on pipes and on terminals (tmux).
bool waits_for_input(pid_t pid);

// True while a socket that the process listens on has a connection to
// accept: one in its queue, or one on its way (SYN_RECV at its port: the
// client counts it as made already).
bool connection_waits(pid_t pid);

// True when the process has ended, or every live thread of it and of the
// processes below it is blocked in a waiting call, a thread that reads its
// standard input only while that input holds nothing, one in accept only
// while no connection waits for it (the rule above): it waits for
// something outside it, and prints nothing more until that comes.
bool settled(pid_t pid);

// The TCP sockets of this host over IPv4 (/proc/net/tcp).
struct TcpSocket {
    std::string local_address;   // as /proc/net/tcp writes it: 127.0.0.2 is "0200007F"
    unsigned local_port = 0;
    unsigned state = 0;          // as the kernel numbers it: tcp_listen for a listening socket
    unsigned long inode = 0;     // 0 for a connection that no process holds
    unsigned long queued = 0;    // the receive queue: of a listening socket, its connections to accept
};
inline constexpr unsigned tcp_syn_recv = 0x03;
inline constexpr unsigned tcp_listen = 0x0A;
std::vector<TcpSocket> tcp_sockets();
// The same in the network of a process (a room has a network of its own).
std::vector<TcpSocket> tcp_sockets(pid_t pid);

// True while some socket listens on the TCP port, at any IPv4 address.
// The chat's server listens at one address (127.0.0.1 unless CHAT_HOST
// names another) and nothing else uses its port where the tests run: a
// listener at any address is that server, and one left over at any
// address is one too many.
bool listening(unsigned port);

// The inodes of the sockets that a process holds open.
std::set<unsigned long> socket_inodes(pid_t pid);

} // namespace driver
