// The programs in a real terminal: tmux gives each one a pseudo-terminal,
// the test types keys into it (send-keys) and reads the screen back
// (capture-pane). What only a terminal does is tested here: Ctrl-C and
// Ctrl-D typed at the keyboard, the signal to the foreground process group,
// the echo of what is typed, line-buffered output (every prompt is on the
// screen before the program waits), and the pairs as tools/pair.sh shows
// them, one pane each.
//
// Every wait is for screen content or for the program's state in /proc,
// never for a fixed time. Each test has a tmux server of its own, which it
// ends with every process in it.
#include "shm_ipc.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace driver;
using namespace ipc;

namespace {

// In a room, the tmux servers and so every program in them have the room's
// names.
const bool private_names = in_room();


std::string source_dir()
{
    const char *dir = getenv("SUITE_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

// A word for /bin/sh, quoted.
std::string sh_word(const std::string &word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The processes whose controlling terminal is the terminal at path.
std::vector<pid_t> on_terminal(const std::string &path)
{
    std::vector<pid_t> found;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return found;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream f("/proc/" + name + "/stat");
        std::string stat_line;
        std::getline(f, stat_line);
        const std::size_t close = stat_line.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the command's name: state, ppid, pgrp, session, tty_nr.
        std::istringstream fields(stat_line.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        unsigned long tty = 0;
        if (fields >> state >> ppid >> pgrp >> session >> tty && tty != 0 &&
            major(tty) == major(st.st_rdev) && minor(tty) == minor(st.st_rdev))
            found.push_back(std::stoi(name));
    }
    closedir(d);
    return found;
}

// The processes of a pane whose process is pid on the terminal tty: it and
// those below it, and those whose controlling terminal is the pane's (a
// program that a room's keeper started on it is no child of the pane's).
std::vector<pid_t> pane_processes(pid_t pid, const std::string &tty)
{
    std::vector<pid_t> found = process_tree(pid);
    for (pid_t p : on_terminal(tty))
        if (std::find(found.begin(), found.end(), p) == found.end())
            found.push_back(p);
    return found;
}

// ---- A tmux server of the test's own ----

class Tmux {
public:
    Tmux()
    {
        // The server's socket lies in the test's own directory, which goes
        // with it.
        socket_ = dir_.file("socket");
        // Panes stay readable after their program ends, without a note of
        // their own, and the server stays while it has no session.
        dir_.write("tmux.conf", "set -g remain-on-exit on\n"
                                "set -g remain-on-exit-format ''\n"
                                "set -g default-shell /bin/sh\n"
                                "set -s exit-empty off\n"
                                "set -g status off\n");
        tmux({"start-server"});
    }
    ~Tmux()
    {
        // Ends every pane's processes (SIGHUP) and the server.
        std::set<pid_t> pids;
        for (const auto &line : lines(tmux({"list-panes", "-a", "-F", "#{pane_pid} #{pane_tty}"}).out)) {
            std::istringstream words(line);
            pid_t pane = 0;
            std::string tty;
            if (words >> pane >> tty)
                for (pid_t p : pane_processes(pane, tty))
                    pids.insert(p);
        }
        tmux({"kill-server"});
        for (pid_t p : pids)
            if (!eventually([&] { return ::kill(p, 0) != 0; }, 5s))
                ::kill(p, SIGKILL);
    }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    // The path of the server's socket (tmux -S).
    const std::string &socket() const { return socket_; }

    Result tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {tmux_path(), "-S", socket_, "-f", dir_.file("tmux.conf")});
        Options o;
        o.stdin_pipe = false;
        return run(args, {}, o);
    }

    // A pane (in a window of its own, 100 columns by 30 lines) that runs
    // argv from cwd, as a user would start it: behind the i386 runner when
    // there is one. A shell in front of it keeps its exit status in a file
    // (tmux's own record of it comes late when the machine is busy); the
    // shell itself lets Ctrl-C go by to the program.
    std::string start(const std::vector<std::string> &argv, const std::string &cwd = "", int width = 100)
    {
        const std::string n = std::to_string(++windows_);
        const std::string status = dir_.file("status-" + n);
        std::string cmd = "trap : INT; ";
        if (!cwd.empty())
            cmd += "cd " + sh_word(cwd) + " || exit; ";
        for (const auto &w : command_line(argv))
            cmd += sh_word(w) + " ";
        cmd += "; echo $? >" + sh_word(status + ".new") + " && mv " + sh_word(status + ".new") + " " + sh_word(status);
        const Result r = tmux({"new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "t" + n, "-x", std::to_string(width), "-y", "30",
                               "exec " + sh_word(bash_path()) + " -c " + sh_word(cmd)});
        EXPECT_EQ(r.exit, exited(0)) << r.err;
        const std::string pane = lines(r.out).empty() ? "" : lines(r.out)[0];
        status_of_[pane] = status;
        return pane;
    }

    // The screen of a pane and what scrolled off it, its lines joined by
    // newlines (a line that wrapped is one line), the blank lines below the
    // last one left out; the spaces that the program wrote at the end of a
    // line stay (a prompt "tom : " keeps its blank).
    std::string screen(const std::string &pane) const
    {
        std::string s = tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", pane}).out;
        while (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }

    bool shows(const std::string &pane, const std::string &text) const
    {
        return eventually([&] { return screen(pane).find(text) != std::string::npos; });
    }

    // Types text (Enter for "\n"), or sends keys by name ("C-c", "C-d").
    void type(const std::string &pane, const std::string &text) const
    {
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t nl = text.find('\n', at);
            const std::string part = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (!part.empty())
                key(pane, "-l", part);
            if (nl == std::string::npos)
                break;
            key(pane, "Enter");
            at = nl + 1;
        }
    }
    void key(const std::string &pane, const std::string &name, const std::string &literal = "") const
    {
        std::vector<std::string> args = {"send-keys", "-t", pane, name};
        if (!literal.empty())
            args.push_back(literal);
        const Result r = tmux(args);
        EXPECT_EQ(r.exit, exited(0)) << "send-keys " << name << ": " << r.err;
    }

    pid_t pid(const std::string &pane) const
    {
        const auto out = lines(tmux({"display-message", "-p", "-t", pane, "#{pane_pid}"}).out);
        return out.empty() ? -1 : std::stoi(out[0]);
    }

    // The processes of a pane (pane_processes).
    std::vector<pid_t> processes(const std::string &pane) const
    {
        const auto tty = lines(tmux({"display-message", "-p", "-t", pane, "#{pane_tty}"}).out);
        return pane_processes(pid(pane), tty.empty() ? "" : tty[0]);
    }

    // True once some process of the pane waits for its standard input.
    bool waits_for_input(const std::string &pane) const
    {
        return eventually([&] {
            const auto all = processes(pane);
            return std::any_of(all.begin(), all.end(), [](pid_t p) { return driver::waits_for_input(p); });
        });
    }

    // How the program of a pane made by start() ended (timed out if it
    // still runs): the status that its shell wrote, 128 + N after signal N.
    Exit ended(const std::string &pane) const
    {
        std::string text;
        const auto it = status_of_.find(pane);
        eventually([&] {
            std::ifstream f(it != status_of_.end() ? it->second : "");
            return static_cast<bool>(f >> text);
        });
        Exit e;
        if (text.empty()) {
            e.timed_out = true;
            return e;
        }
        const int status = std::stoi(text);
        return status > 128 ? killed_by(status - 128) : exited(status);
    }

    // Waits until the screen of a pane ends with text (the program's output
    // reaches the screen when tmux has read it from the terminal).
    bool ends_with(const std::string &pane, const std::string &text) const
    {
        return eventually([&] {
            const std::string s = screen(pane);
            return s.size() >= text.size() && s.compare(s.size() - text.size(), text.size(), text) == 0;
        });
    }

    static const std::string &bash_path()
    {
        static const std::string path = which("bash");
        return path;
    }

    static const std::string &tmux_path()
    {
        static const std::string path = which("tmux");
        return path;
    }

private:
    TempDir dir_;
    std::string socket_;
    int windows_ = 0;
    std::map<std::string, std::string> status_of_;   // pane: its status file
};

class Terminal : public NamesTest {
protected:
    void SetUp() override
    {
        if (Tmux::tmux_path().empty())
            GTEST_SKIP() << "tmux is not installed (tools/setup.sh installs it)";
        NamesTest::SetUp();
        RecordProperty("private_names", private_names ? "yes" : "no");
    }
};

// ---- Ctrl-D at the first prompt ----

// A program alone in a terminal: its first prompt is on the screen when it
// waits, and Ctrl-D there (the end of input) ends it as documented.
struct EndCase {
    const char *program;
    std::string prompt;   // the screen while it waits
    std::string after;    // the screen once it has ended
    Exit exit;
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.program; }

class EndOfInput : public Terminal, public testing::WithParamInterface<EndCase> {};

std::string alarm_diagnostic()
{
    // "fgets failed..\n at main.cpp : LINE:  Success": the line of the
    // failing read, found in the source.
    std::ifstream f(source_dir() + "/alarm/main.cpp");
    int n = 0;
    for (std::string line; std::getline(f, line);) {
        ++n;
        if (line.find("fgets(line") != std::string::npos)
            return "fgets failed..\n at main.cpp : " + std::to_string(n) + ":  Success";
    }
    return "(no fgets in alarm/main.cpp)";
}

const std::vector<EndCase> end_cases = {
    {"bit_ops", "\nEnter the number a: ", "\nEnter the number a: ", exited(0)},
    {"bit_toggle", "\nEnter the num: ", "\nEnter the num: ", exited(0)},
    {"rot_check", "\n enter size of first string: ", "\n enter size of first string: ", exited(0)},
    {"rev_words", "\n enter size of array: ", "\n enter size of array: ", exited(0)},
    {"bell_loop", "Alarm", "Alarm", exited(0)},
    {"alarm_thread", "alarm...", "alarm..." + alarm_diagnostic(), exited(1)},
    {"turn_entry", "enter arr[0] value :", "enter arr[0] value :", exited(0)},
    {"queue_host", "tom : ", "tom : fgets error", exited(0)},
};

TEST_P(EndOfInput, CtrlDAtTheFirstPrompt)
{
    const auto &c = GetParam();
    Tmux t;
    const std::string pane = t.start({program(c.program)});
    ASSERT_TRUE(t.waits_for_input(pane)) << t.screen(pane);
    EXPECT_TRUE(t.ends_with(pane, c.prompt)) << "the prompt is not on the screen while the program waits";
    EXPECT_EQ(t.screen(pane), c.prompt);
    t.key(pane, "C-d");
    EXPECT_EQ(t.ended(pane), c.exit);
    EXPECT_EQ(t.screen(pane), c.after);
}

INSTANTIATE_TEST_SUITE_P(, EndOfInput, testing::ValuesIn(end_cases),
                         [](const auto &info) { return std::string(info.param.program); });

// The turn-taking answer needs the object.
TEST_F(Terminal, CtrlDInTurnAnswer)
{
    make_object(counting(1));
    Tmux t;
    const std::string pane = t.start({program("turn_answer")});
    ASSERT_TRUE(t.waits_for_input(pane));
    EXPECT_TRUE(t.ends_with(pane, "Press Enter"));
    t.key(pane, "C-d");
    EXPECT_EQ(t.ended(pane), exited(0));
    EXPECT_EQ(t.screen(pane), "Press Enter");
    EXPECT_TRUE(shm_exists());
}

// The line writers, in a directory where their files may go: the child
// prompts first. Ctrl-D at its prompt ends the child, which writes nothing.
// Returns the screen's first two lines (the child's banner and pid).
std::string child_ends_at_ctrl_d(Tmux &t, const std::string &pane)
{
    EXPECT_TRUE(t.waits_for_input(pane));
    EXPECT_TRUE(t.ends_with(pane, "Enter child string: "));
    const std::string shown = t.screen(pane);
    const std::string head = "<-----CHILD----->\nCHILD PID : ";
    EXPECT_EQ(shown.rfind(head, 0), 0u) << shown;
    const std::string child_lines = shown.substr(0, shown.find('\n', head.size()) + 1);
    EXPECT_EQ(shown, child_lines + "Enter child string: ");
    t.key(pane, "C-d");
    EXPECT_TRUE(t.shows(pane, "Enter parent string: "));
    return child_lines;
}

// After fork the parent then takes its turn.
TEST_F(Terminal, CtrlDForTheChildOfDuoline)
{
    TempDir dir;
    Tmux t;
    const std::string pane = t.start({program("duoline")}, dir.path());
    const std::string child_lines = child_ends_at_ctrl_d(t, pane);
    ASSERT_TRUE(t.waits_for_input(pane));
    ASSERT_TRUE(t.ends_with(pane, "Enter parent string: "));
    t.type(pane, "parent\n");
    EXPECT_EQ(t.ended(pane), exited(0));
    EXPECT_EQ(t.screen(pane), child_lines + "Enter child string: <-----PARENT----->\nEnter parent string: parent");
    EXPECT_EQ(dir.read("duoline.text"), "parent\n");
}

// After vfork the child's end of input is the parent's too: the stream's
// state lies in the memory they share, so the parent ends at once and
// writes nothing either.
TEST_F(Terminal, CtrlDForTheChildOfDuolinev)
{
    SKIP_UNDER_EMULATION("vfork");
    TempDir dir;
    Tmux t;
    const std::string pane = t.start({program("duolinev")}, dir.path());
    const std::string child_lines = child_ends_at_ctrl_d(t, pane);
    EXPECT_EQ(t.ended(pane), exited(0));
    EXPECT_EQ(t.screen(pane), child_lines + "Enter child string: <-----PARENT----->\nEnter parent string: ");
    EXPECT_EQ(dir.read("duolinev.text"), "");
}

// ---- Ctrl-C ----

// Ctrl-C in queue_host, at its prompt or while it waits for the other
// side: it ends by the signal and removes the queue.
TEST_F(Terminal, CtrlCInQueueHostRemovesTheQueue)
{
    for (const std::string typed : {"", "anyone?\n"}) {
        Tmux t;
        const std::string pane = t.start({program("queue_host")});
        ASSERT_TRUE(t.waits_for_input(pane));
        ASSERT_TRUE(t.ends_with(pane, "tom : "));
        ASSERT_TRUE(mq_exists());
        if (!typed.empty()) {
            t.type(pane, typed);
            ASSERT_TRUE(t.shows(pane, "tom : anyone?"));
        }
        t.key(pane, "C-c");
        EXPECT_EQ(t.ended(pane), killed_by(SIGINT));
        EXPECT_EQ(t.screen(pane), "tom : " + (typed.empty() ? std::string("^C") : typed + "^C")) << typed;
        EXPECT_FALSE(mq_exists()) << "typed: " << typed;
    }
}

// ---- The pairs, as tools/pair.sh shows them ----

// The words in front of an i386 program in the panes' command line.
std::string runner_shown()
{
    std::string shown;
    if (programs_emulated())
        for (const auto &word : i386_runner_given())
            shown += word + " ";
    return shown;
}

// The command line of a process, its words joined by blanks.
std::string command_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string words, word;
    while (std::getline(f, word, '\0'))
        words += (words.empty() ? "" : " ") + word;
    return words;
}

// The lines of tools/pair.sh's usage, as a bad call gets them on standard
// error and --help on standard output.
const std::string pair_usage = "usage: tools/pair.sh [--detach] [--shared] [--bin DIR] NAME | --stop NAME | --help\n"
                               "       NAME: guarded, plain, turn, queue or chat\n";

// What --help says on standard output: the usage, then each option.
const std::string pair_help =
    pair_usage +
    "\n"
    "Opens the two programs of the pair NAME as two terminals, A and B, in the\n"
    "tmux session syslab-NAME, and attaches to it when run from a terminal.\n"
    "The status line says what to type where; Ctrl-b o moves to the other pane.\n"
    "The pair runs in a room of its own (tools/room.sh) where rooms work: its\n"
    "\"/vaxo\", \"/vaxosem\" and port 6440 are nobody else's.\n"
    "\n"
    "  --detach     only make the session, then say how to attach to it and how\n"
    "               to stop it (the same without a terminal)\n"
    "  --shared     run on the machine's shared names instead of a room (as\n"
    "               chat_server must for a chat_client on another machine)\n"
    "  --bin DIR    run the programs of the build in DIR\n"
    "               (default: build/i386/bin, the tour's)\n"
    "  --stop NAME  close the session syslab-NAME: end its programs that still\n"
    "               run, remove what the pair left (the shared-memory object,\n"
    "               the semaphore if the pair made it, the message queue; in a\n"
    "               room, they go with the room), and say what it ended and\n"
    "               what it removed\n"
    "  --help       show this text\n"
    "\n"
    "SYSLAB_TMUX, when set, names the tmux server to use: a socket name\n"
    "(tmux -L) or, with a slash, a socket's path (tmux -S).\n";

// What --stop says it ended and removed, in the words of its report.
const std::string nothing_ended = "nothing, its programs had ended";
const std::string nothing_removed = "nothing, the pair left nothing";
const std::string shm_object = "the shared-memory object \"/vaxo\"";
const std::string semaphore = "the semaphore \"/vaxosem\"";
const std::string queue = "the message queue \"/vaxo\"";

// The report of --stop NAME: the session closed, the programs that still
// ran, and what the pair had left.
std::string stopped(const std::string &name, const std::string &ended, const std::string &removed)
{
    return "pair: session syslab-" + name + " is closed\n" + "  ended:   " + ended + "\n" +
           "  removed: " + removed + "\n";
}

// The programs of terminals A and B of each pair, as --stop names them.
std::string both(const std::string &a, const std::string &b)
{
    return a + " (terminal A), " + b + " (terminal B)";
}

class Pair : public Terminal {
protected:
    void TearDown() override
    {
        if (tmux_)
            pair({"--stop", name_});
        tmux_.reset();
        Terminal::TearDown();
    }

    Result pair(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {which("bash"), source_dir() + "/tools/pair.sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        Options o;
        o.env["SYSLAB_TMUX"] = tmux_->socket();
        o.env.insert(pair_env_.begin(), pair_env_.end());
        o.stdin_pipe = false;
        return run(argv, {}, o);
    }

    // What pair.sh says when it has opened the session without attaching.
    std::string opened(const std::string &name) const
    {
        return "pair: session syslab-" + name + " is open\n" +
               "  attach: tmux -S " + tmux_->socket() + " attach -t syslab-" + name + "\n" +
               "  stop:   tools/pair.sh --stop " + name + "\n";
    }

    // Opens the pair's session (with args in place of the usual
    // --detach --shared --bin DIR NAME: on the names of the test's own
    // room, so that the test sees what the pair leaves there); panes A
    // and B. A fresh tmux server unless the test has made one.
    void open(const std::string &name, std::vector<std::string> args = {})
    {
        name_ = name;
        if (!tmux_)
            tmux_ = std::make_unique<Tmux>();
        if (args.empty())
            args = {"--detach", "--shared", "--bin", bin_dir(), name};
        const Result r = pair(args);
        ASSERT_EQ(r.exit, exited(0)) << r.out << r.err;
        EXPECT_EQ(r.out, opened(name));
        EXPECT_EQ(r.err, "");
        a_ = "syslab-" + name + ":0.0";
        b_ = "syslab-" + name + ":0.1";
    }

    // Ends the pair's session with --stop, which says what it ended and
    // what it removed.
    void stop(const std::string &name, const std::string &ended, const std::string &removed) const
    {
        const Result r = pair({"--stop", name});
        EXPECT_EQ(r.exit, exited(0)) << r.err;
        EXPECT_EQ(r.out, stopped(name, ended, removed));
        EXPECT_EQ(r.err, "") << "--stop " << name;
    }

    // The same where the test does not know how far the programs came:
    // the report names only the pair's programs and names, each once.
    void stop_as_it_stands(const std::string &name, const std::vector<std::string> &programs,
                           const std::vector<std::string> &left) const
    {
        const Result r = pair({"--stop", name});
        EXPECT_EQ(r.exit, exited(0)) << r.err;
        EXPECT_EQ(r.err, "") << "--stop " << name;
        const auto said = lines(r.out);
        ASSERT_EQ(said.size(), 3u) << r.out;
        EXPECT_EQ(said[0], "pair: session syslab-" + name + " is closed");
        const auto one_of = [](const std::string &line, const std::string &label, const std::string &none,
                               const std::vector<std::string> &items) {
            if (line.rfind(label, 0) != 0)
                return false;
            const std::string rest = line.substr(label.size());
            if (rest == none)
                return true;
            // Every subset, in order, joined by ", ".
            for (unsigned mask = 1; mask < (1u << items.size()); ++mask) {
                std::string joined;
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (mask & (1u << i))
                        joined += (joined.empty() ? "" : ", ") + items[i];
                if (rest == joined)
                    return true;
            }
            return false;
        };
        std::vector<std::string> ran = {programs[0] + " (terminal A)", programs[1] + " (terminal B)"};
        EXPECT_TRUE(one_of(said[1], "  ended:   ", nothing_ended, ran)) << r.out;
        EXPECT_TRUE(one_of(said[2], "  removed: ", nothing_removed, left)) << r.out;
    }

    bool session_open(const std::string &name) const
    {
        return tmux_->tmux({"has-session", "-t", "=syslab-" + name}).exit == exited(0);
    }

    // The program that runs in a pane, once it runs (else -1): the
    // process of the pane whose command line is the one that the pane's
    // first line shows ("$ ./NAME", behind the runner).
    pid_t program_of(const std::string &pane) const
    {
        const auto shown = lines(tmux_->screen(pane));
        if (shown.empty() || shown[0].rfind("$ ", 0) != 0)
            return -1;
        for (pid_t p : tmux_->processes(pane))
            if (command_of(p) == shown[0].substr(2))
                return p;
        return -1;
    }

    // Waits until the pane's program waits for its user, checks that the
    // screen then ends with the prompt, and types text.
    void at_prompt(const std::string &pane, const std::string &prompt, const std::string &text)
    {
        ASSERT_TRUE(tmux_->waits_for_input(pane)) << tmux_->screen(pane);
        ASSERT_TRUE(tmux_->ends_with(pane, prompt))
            << "the prompt \"" << prompt << "\" is not on the screen while the program waits:\n"
            << tmux_->screen(pane);
        tmux_->type(pane, text);
    }

    // The first line of a pane: the command that it runs.
    std::string command(const std::string &prog) const { return "$ " + runner_shown() + "./" + prog; }

    std::unique_ptr<Tmux> tmux_;
    std::map<std::string, std::string> pair_env_;   // more for pair.sh's environment
    std::string name_, a_, b_;
};

std::string rows(const char *name, const Block &b) { return block_lines(name, b); }

TEST_F(Pair, Guarded)
{
    ASSERT_NO_FATAL_FAILURE(open("guarded"));
    ASSERT_TRUE(tmux_->shows(b_, "[exit status 0]")) << tmux_->screen(b_);
    at_prompt(a_, command("guarded_writer"), "\n");   // it waits for Enter without a prompt
    ASSERT_TRUE(tmux_->shows(a_, "[exit status 0]"));
    EXPECT_EQ(tmux_->screen(a_), command("guarded_writer") + "\n\n" + rows("arr", Block{}) + "[exit status 0]");
    EXPECT_EQ(tmux_->screen(b_), command("guarded_reader") + "\n" + rows("buf", counting(1)) + "[exit status 0]");
    EXPECT_TRUE(sem_exists());
    stop("guarded", nothing_ended, semaphore);
    tmux_.reset();
    EXPECT_FALSE(shm_exists());
    EXPECT_FALSE(sem_exists()) << "the pair made the semaphore, and removes it";
}

// Without --shared the pair runs in a room of its own: an object "/vaxo"
// of somebody else's neither stops it nor is touched by it, the dialogue
// is the same, and what the pair leaves goes with its room.
TEST_F(Pair, GuardedInARoomOfItsOwn)
{
    const Block foreign = filled(7, 7);
    make_object(foreign);
    ASSERT_NO_FATAL_FAILURE(open("guarded", {"--detach", "--bin", bin_dir(), "guarded"}));
    ASSERT_TRUE(tmux_->shows(b_, "[exit status 0]")) << tmux_->screen(b_);
    at_prompt(a_, command("guarded_writer"), "\n");
    ASSERT_TRUE(tmux_->shows(a_, "[exit status 0]"));
    EXPECT_EQ(tmux_->screen(a_), command("guarded_writer") + "\n\n" + rows("arr", Block{}) + "[exit status 0]");
    EXPECT_EQ(tmux_->screen(b_), command("guarded_reader") + "\n" + rows("buf", counting(1)) + "[exit status 0]");
    stop("guarded", nothing_ended, semaphore);
    tmux_.reset();
    EXPECT_EQ(read_block(), foreign) << "the pair touched an object outside its room";
    EXPECT_FALSE(sem_exists()) << "the pair's semaphore was made outside its room";
    shm_unlink(shm_name);
}

TEST_F(Pair, Plain)
{
    ASSERT_NO_FATAL_FAILURE(open("plain"));
    ASSERT_TRUE(tmux_->shows(b_, "[exit status 0]")) << tmux_->screen(b_);
    EXPECT_EQ(tmux_->screen(a_), command("plain_writer") + "\n[exit status 0]");
    EXPECT_EQ(tmux_->screen(b_), command("plain_reader") + "\n" + rows("buf", counting(1)) + "[exit status 0]");
    EXPECT_FALSE(shm_exists()) << "the reader removes the object";
}

// Ctrl-C ends each side, as the README says; the object stays until the
// session is closed.
TEST_F(Pair, TurnEndsWithCtrlC)
{
    ASSERT_NO_FATAL_FAILURE(open("turn"));
    at_prompt(b_, "Press Enter", "");   // turn_answer waits too
    at_prompt(a_, "enter arr[0] value :", "1\n");
    at_prompt(b_, "Press Enter", "\n");
    at_prompt(a_, "enter arr[0] value :", "0\n");
    at_prompt(b_, "Press Enter", "\n");
    at_prompt(a_, "enter arr[0] value :", "");
    tmux_->key(a_, "C-c");
    ASSERT_TRUE(tmux_->shows(a_, "[exit status 130]"));
    at_prompt(b_, "Press Enter", "");
    tmux_->key(b_, "C-c");
    ASSERT_TRUE(tmux_->shows(b_, "[exit status 130]"));
    EXPECT_EQ(tmux_->screen(a_), command("turn_entry") + "\nenter arr[0] value :1\n*(memaddr) = 1\n" +
                                     "enter arr[0] value :0\n" + memaddr_lines(filled(0, 10)) +
                                     "enter arr[0] value :^C\n[exit status 130]");
    EXPECT_EQ(tmux_->screen(b_), command("turn_answer") + "\nPress Enter\n\n1\n" + memaddr_lines(filled(0, 20)) +
                                     "Press Enter\n\n0\n*(memaddr) = 0\nPress Enter\n^C\n[exit status 130]");
    EXPECT_EQ(read_block(), filled(0, 10)) << "the object stays";
    stop("turn", nothing_ended, shm_object + ", " + semaphore);
    tmux_.reset();
    EXPECT_FALSE(shm_exists());
}

TEST_F(Pair, Queue)
{
    ASSERT_NO_FATAL_FAILURE(open("queue"));
    at_prompt(a_, "tom : ", "hello jerry\n");
    ASSERT_TRUE(tmux_->shows(b_, "jerry : ")) << tmux_->screen(b_) << "\n--- A:\n" << tmux_->screen(a_);
    // jerry answers once tom waits for the answer, as a person would.
    ASSERT_TRUE(eventually([&] { return blocked_in(program_of(a_), {"mq_timedreceive"}); }));
    at_prompt(b_, "jerry : ", "hi tom\n");
    at_prompt(a_, "tom : ", "bye\n");
    ASSERT_TRUE(tmux_->shows(a_, "[exit status 0]"));
    EXPECT_FALSE(mq_exists()) << "the host removes the queue at its end";
    at_prompt(b_, "jerry : ", "bye\n");
    ASSERT_TRUE(tmux_->shows(b_, "[exit status 0]"));
    EXPECT_EQ(tmux_->screen(a_), command("queue_host") + "\ntom : hello jerry\njerry : hi tom\n\ntom : bye\n" +
                                     "[exit status 0]");
    EXPECT_EQ(tmux_->screen(b_), command("queue_chat") + "\ntom : hello jerry\n\njerry : hi tom\ntom : bye\n\n" +
                                     "jerry : bye\n[exit status 0]");
}

TEST_F(Pair, Chat)
{
    ASSERT_NO_FATAL_FAILURE(open("chat"));
    at_prompt(b_, "me : ", "hi server\n");
    at_prompt(a_, "me : ", "hi client\n");
    at_prompt(b_, "me : ", "bye\n");
    at_prompt(a_, "me : ", "bye\n");
    ASSERT_TRUE(tmux_->shows(a_, "[exit status 0]"));
    ASSERT_TRUE(tmux_->shows(b_, "[exit status 0]"));
    EXPECT_EQ(tmux_->screen(a_), command("chat_server") + "\nwaiting for client's reply...\nclient : hi server\n\n" +
                                     "me : hi client\nwaiting for client's reply...\nclient : bye\n\n" +
                                     "me : bye\n[exit status 0]");
    EXPECT_EQ(tmux_->screen(b_), command("chat_client") + "\nme : hi server\nwaiting for server's reply...\n" +
                                     "server : hi client\n\nme : bye\nwaiting for server's reply...\n" +
                                     "server : bye\n\n[exit status 0]");
}

// The rows of a pair's status line at the foot of a client's screen: the
// rows below the panes, which hold no pane border.
std::vector<std::string> status_rows(const std::string &screen)
{
    std::vector<std::string> rows;
    for (std::string row : lines(screen)) {
        row.erase(row.find_last_not_of(' ') + 1);
        if (row.find("\u2502") != std::string::npos)
            rows.clear();
        else
            rows.push_back(row);
    }
    return rows;
}

// The words of rows, each once, joined by one blank.
std::string words_of(const std::vector<std::string> &rows)
{
    std::string joined;
    for (const auto &row : rows) {
        std::istringstream in(row);
        for (std::string word; in >> word;)
            joined += (joined.empty() ? "" : " ") + word;
    }
    return joined;
}

// The status line of each pair says what to type where and what ends
// each side: in the queue, jerry's bye ends jerry alone and tom waits on;
// in the chat, the server's bye ends the server alone. A client of 80
// columns shows every word of it, in as many rows as it needs, with
// "Ctrl-b o: other pane" whole on the last.
TEST_F(Pair, StatusLineSaysWhatEndsEachSide)
{
    const std::vector<std::pair<std::string, std::string>> hint_of = {
        {"guarded", "B read A's 1..10 and cleared them: press Enter in A. Ctrl-b o: other pane"},
        {"plain", "A wrote 1..10 and ended; B printed them and removed the object. Nothing to type."},
        {"turn", "Type 1 or 0 in A, then Enter in B; Ctrl-C ends each. Ctrl-b o: other pane"},
        {"queue", "tom (A) speaks first, then jerry (B). tom's bye ends tom, then jerry's bye ends jerry; "
                  "jerry's bye ends jerry alone and tom waits on (Ctrl-C). Ctrl-b o: other pane"},
        {"chat", "The client (B) writes first, then the server (A). The client's bye ends both once the "
                 "server answers; the server's bye ends the server alone. Ctrl-b o: other pane"},
    };
    const std::string other_pane = "Ctrl-b o: other pane";
    for (const auto &[name, hint] : hint_of) {
        ASSERT_NO_FATAL_FAILURE(open(name));
        {
            // A terminal of 80 columns attaches to the session (from a
            // pane of another tmux server: TMUX names that one).
            Tmux outer;
            const std::string client = outer.start({which("env"), "TMUX=", Tmux::tmux_path(), "-S", tmux_->socket(),
                                                    "attach-session", "-t", "syslab-" + name},
                                                   "", 80);
            const auto rows = [&] { return status_rows(outer.screen(client)); };
            EXPECT_TRUE(eventually([&] { return words_of(rows()) == hint; }))
                << name << ": the status line shows\n" << outer.screen(client);
            const auto shown = rows();
            for (const auto &row : shown)
                EXPECT_EQ(row.rfind(' ', 0), 0u) << name << ": a row of the status line starts with a blank: " << row;
            if (hint.ends_with(other_pane)) {
                EXPECT_TRUE(!shown.empty() && shown.back().ends_with(" " + other_pane))
                    << name << ": \"" << other_pane << "\" is not whole on the last row\n" << outer.screen(client);
            }
        }
        const Result r = pair({"--stop", name});
        EXPECT_EQ(r.exit, exited(0)) << r.err;
        EXPECT_FALSE(session_open(name));
    }
}

// A pair's programs run with the scenes' search path, the same on every
// host, whatever PATH the user and the tmux server that starts the panes
// have.
TEST_F(Pair, ProgramsRunWithTheScenesPath)
{
    tmux_ = std::make_unique<Tmux>();
    const char *path = getenv("PATH");
    const std::string users = "/nonexistent/syslab-test:" + std::string(path ? path : "/usr/bin:/bin");
    tmux_->tmux({"set-environment", "-g", "PATH", users});
    pair_env_["PATH"] = users;
    ASSERT_NO_FATAL_FAILURE(open("turn"));
    pid_t entry = -1;
    ASSERT_TRUE(eventually([&] { return (entry = program_of(a_)) > 0; })) << tmux_->screen(a_);
    std::ifstream f("/proc/" + std::to_string(entry) + "/environ", std::ios::binary);
    std::vector<std::string> paths;
    for (std::string entry_var; std::getline(f, entry_var, '\0');)
        if (entry_var.rfind("PATH=", 0) == 0)
            paths.push_back(entry_var);
    EXPECT_EQ(paths, std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"});
}

// --stop ends programs that still run and removes what they left; closing
// the session from tmux does the same.
TEST_F(Pair, StopAndCloseEndTheProgramsAndRemoveTheNames)
{
    for (const bool from_tmux : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(open("queue"));
        at_prompt(a_, "tom : ", "");
        const pid_t host = program_of(a_);
        ASSERT_GT(host, 0);
        EXPECT_TRUE(mq_exists());
        ASSERT_TRUE(eventually([&] { return program_of(b_) > 0; })) << tmux_->screen(b_);
        if (from_tmux)
            tmux_->tmux({"kill-session", "-t", "syslab-queue"});
        else
            stop("queue", both("queue_host", "queue_chat"), queue);
        EXPECT_TRUE(eventually([&] { return ::kill(host, 0) != 0; }));
        EXPECT_TRUE(eventually([&] { return !mq_exists(); })) << (from_tmux ? "closed from tmux" : "--stop");
        tmux_.reset();
    }
}

// Ctrl-D at the first prompt of the programs that need their partner to
// reach it: each ends as at any end of input, and its partner sees it go.
TEST_F(Terminal, CtrlDWhereGuardedWriterWaits)
{
    Tmux t;
    const std::string pane = t.start({program("guarded_writer")});
    ASSERT_TRUE(t.waits_for_input(pane));
    EXPECT_EQ(t.screen(pane), "");   // it waits for Enter without a prompt
    t.key(pane, "C-d");
    EXPECT_EQ(t.ended(pane), exited(0));
    EXPECT_EQ(t.screen(pane), rows("arr", counting(1)).substr(0, rows("arr", counting(1)).size() - 1));
}

TEST_F(Pair, CtrlDInQueueChat)
{
    ASSERT_NO_FATAL_FAILURE(open("queue"));
    at_prompt(a_, "tom : ", "hi\n");
    at_prompt(b_, "jerry : ", "");
    tmux_->key(b_, "C-d");
    ASSERT_TRUE(tmux_->shows(b_, "[exit status 0]"));
    EXPECT_EQ(tmux_->screen(b_), command("queue_chat") + "\ntom : hi\n\njerry : fgets error\n[exit status 0]");
}

TEST_F(Pair, CtrlDInTheChat)
{
    // At the client's first prompt: the server sees the connection close.
    ASSERT_NO_FATAL_FAILURE(open("chat"));
    at_prompt(b_, "me : ", "");
    tmux_->key(b_, "C-d");
    ASSERT_TRUE(tmux_->shows(b_, "[exit status 0]"));
    ASSERT_TRUE(tmux_->shows(a_, "[exit status 0]"));
    EXPECT_EQ(tmux_->screen(b_), command("chat_client") + "\nme : fgets error\n: Success\n[exit status 0]");
    EXPECT_EQ(tmux_->screen(a_), command("chat_server") + "\nwaiting for client's reply...\n" +
                                     "client closed the connection\n[exit status 0]");
    stop("chat", nothing_ended, nothing_removed);
    tmux_.reset();

    // At the server's first prompt: the client sees the connection close.
    ASSERT_NO_FATAL_FAILURE(open("chat"));
    at_prompt(b_, "me : ", "hello\n");
    at_prompt(a_, "me : ", "");
    tmux_->key(a_, "C-d");
    ASSERT_TRUE(tmux_->shows(a_, "[exit status 0]"));
    ASSERT_TRUE(tmux_->shows(b_, "[exit status 0]"));
    EXPECT_EQ(tmux_->screen(a_), command("chat_server") + "\nwaiting for client's reply...\nclient : hello\n\n" +
                                     "me : fgets error\n: Success\n[exit status 0]");
    EXPECT_EQ(tmux_->screen(b_), command("chat_client") + "\nme : hello\nwaiting for server's reply...\n" +
                                     "server closed the connection\n[exit status 0]");
}

// The real path of a file or directory ("" when it is not there).
std::string real_path(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    const std::string r = real != nullptr ? real : "";
    free(real);
    return r;
}

// Where a process runs (its working directory).
std::string cwd_of(pid_t pid)
{
    char dir[4096] = {};
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), dir, sizeof dir - 1);
    return n > 0 ? std::string(dir, static_cast<std::size_t>(n)) : "";
}

// The options stand before or after the name, in any order; without a
// terminal pair.sh opens the session and says how to attach, --detach or
// not. Each order opens the pair, whose programs run in the directory of
// the build asked for, and --stop closes it. Without --bin the programs
// are those of the checkout's i386 build: where that is not built,
// pair.sh says so, which shows that it read the name all the same.
TEST_F(Pair, OptionsInAnyOrder)
{
    const std::string dir = bin_dir();
    const char *tag = getenv("SUITE_BUILD_TAG");
    const std::string default_bin =
        real_path(source_dir()) + "/build/" + (tag != nullptr ? tag : "") + "i386/bin";
    const bool default_built = access((default_bin + "/hdrview").c_str(), X_OK) == 0;
    const std::vector<std::vector<std::string>> orders = {
        {"--detach", "--bin", dir, "turn"},
        {"turn", "--detach", "--bin", dir},
        {"--bin", dir, "turn"},
        {"turn", "--bin", dir, "--detach"},
        {"--bin", dir, "--detach", "turn"},
        {"--detach", "turn", "--bin", dir},
        {"turn", "--bin", dir},
        {"turn", "--detach"},
        {"--detach", "turn"},
    };
    tmux_ = std::make_unique<Tmux>();
    name_ = "turn";
    for (const auto &args : orders) {
        std::string call = "tools/pair.sh";
        for (const auto &a : args)
            call += " " + a;
        SCOPED_TRACE(call);
        const bool given = std::find(args.begin(), args.end(), "--bin") != args.end();
        if (!given && !default_built) {
            const Result r = pair(args);
            EXPECT_EQ(r.exit, exited(1));
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "pair: no programs in " + default_bin + ": build them first (make tour builds build/i386)\n");
            EXPECT_FALSE(session_open("turn"));
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(open("turn", args));
        EXPECT_EQ(lines(tmux_->tmux({"list-panes", "-t", "=syslab-turn", "-F", "#{pane_index}"}).out),
                  (std::vector<std::string>{"0", "1"}));
        ASSERT_TRUE(tmux_->waits_for_input(a_)) << tmux_->screen(a_);
        const pid_t a = program_of(a_);
        EXPECT_EQ(cwd_of(a), real_path(given ? dir : default_bin));
        ASSERT_TRUE(tmux_->waits_for_input(b_)) << tmux_->screen(b_);
        stop("turn", both("turn_entry", "turn_answer"), shm_object + ", " + semaphore);
        EXPECT_FALSE(session_open("turn"));
        EXPECT_TRUE(eventually([&] { return ::kill(a, 0) != 0; }));
    }
}

// The entries of a directory whose names start with prefix.
std::set<std::string> entries(const std::string &dir, const std::string &prefix)
{
    std::set<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found.insert(e->d_name);
        closedir(d);
    }
    return found;
}

// --stop, again and again, at once after the opening or once both
// programs wait: it always ends the programs, removes the names, says
// nothing and keeps no state behind, neither in the temporary directory
// that pair.sh is given (TMPDIR) nor in /tmp.
TEST_F(Pair, StopAgainAndAgainLeavesNothing)
{
    TempDir tmp;
    pair_env_["TMPDIR"] = tmp.path();
    const auto before = entries("/tmp", "syslab-pair");
    tmux_ = std::make_unique<Tmux>();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = round % 5 == 4 ? "queue" : "turn";
        ASSERT_NO_FATAL_FAILURE(open(name));
        std::vector<pid_t> processes = {tmux_->pid(a_), tmux_->pid(b_)};
        if (round % 2 == 1) {
            // Both programs wait: for their user, or jerry for tom's line.
            ASSERT_TRUE(tmux_->waits_for_input(a_)) << tmux_->screen(a_);
            if (name == "queue")
                ASSERT_TRUE(eventually([&] { return blocked_in(program_of(b_), {"mq_timedreceive"}); }))
                    << tmux_->screen(b_);
            else
                ASSERT_TRUE(tmux_->waits_for_input(b_)) << tmux_->screen(b_);
            for (const auto &pane : {a_, b_})
                for (pid_t p : tmux_->processes(pane))
                    processes.push_back(p);
        }
        if (round % 2 == 1 && name == "queue")
            stop(name, both("queue_host", "queue_chat"), queue);
        else if (round % 2 == 1)
            stop(name, both("turn_entry", "turn_answer"), shm_object + ", " + semaphore);
        else if (name == "queue")
            stop_as_it_stands(name, {"queue_host", "queue_chat"}, {queue});
        else
            stop_as_it_stands(name, {"turn_entry", "turn_answer"}, {shm_object, semaphore});
        EXPECT_FALSE(session_open(name));
        // --stop returns once they have ended (a process that has ended
        // may wait a moment for its parent to collect it).
        for (pid_t p : processes) {
            const char state = thread_state(p, p);
            EXPECT_TRUE(state == '?' || state == 'Z' || state == 'X')
                << "process " << p << " of the pair still runs (state " << state << "): " << command_of(p);
        }
        EXPECT_FALSE(shm_exists());
        EXPECT_FALSE(sem_exists()) << "the pair made the semaphore, and removes it";
        EXPECT_FALSE(mq_exists());
        EXPECT_EQ(entries(tmp.path(), ""), (std::set<std::string>{".", ".."}));
        EXPECT_EQ(entries("/tmp", "syslab-pair"), before);
    }
}

// From a terminal, pair.sh attaches to the session it made. From 80
// columns on, terminals A and B stand side by side; in a narrower
// terminal one above the other. The status line tells what to type.
struct Width {
    int columns;
    bool side_by_side;
};
void PrintTo(const Width &w, std::ostream *os) { *os << w.columns << " columns"; }

class PairAttached : public Pair, public testing::WithParamInterface<Width> {};

TEST_P(PairAttached, PanesFitTheTerminal)
{
    const Width w = GetParam();
    tmux_ = std::make_unique<Tmux>();
    name_ = "turn";
    Tmux outer;
    const std::vector<std::string> argv = {which("env"), "SYSLAB_TMUX=" + tmux_->socket(), which("bash"),
                                           source_dir() + "/tools/pair.sh", "--bin", bin_dir(), "turn"};
    const std::string term = outer.start(argv, "", w.columns);
    ASSERT_TRUE(outer.shows(term, "terminal A: turn_entry")) << outer.screen(term);
    EXPECT_TRUE(outer.shows(term, "terminal B: turn_answer")) << outer.screen(term);
    EXPECT_TRUE(outer.shows(term, "enter arr[0] value :")) << outer.screen(term);
    EXPECT_TRUE(outer.shows(term, " Type 1 or 0 in A, then Enter in B")) << "the hint on the status line";

    // "left top" of panes A and B.
    const auto corners = [&] {
        return lines(tmux_->tmux({"list-panes", "-t", "=syslab-turn", "-F", "#{pane_left} #{pane_top}"}).out);
    };
    const auto arranged = [&] {
        const auto c = corners();
        if (c.size() != 2)
            return false;
        int a_left = -1, a_top = -1, b_left = -1, b_top = -1;
        std::istringstream(c[0]) >> a_left >> a_top;
        std::istringstream(c[1]) >> b_left >> b_top;
        return w.side_by_side ? a_top == b_top && b_left > a_left : a_left == b_left && b_top > a_top;
    };
    EXPECT_TRUE(eventually(arranged)) << (w.side_by_side ? "side by side" : "one above the other") << "; the panes at\n"
                                      << tmux_->tmux({"list-panes", "-t", "=syslab-turn", "-F",
                                                      "#{pane_left} #{pane_top}"}).out
                                      << outer.screen(term);

    // --stop ends the session, and so the terminal's attachment.
    stop_as_it_stands("turn", {"turn_entry", "turn_answer"}, {shm_object, semaphore});
    EXPECT_FALSE(outer.ended(term).timed_out);
}

INSTANTIATE_TEST_SUITE_P(, PairAttached,
                         testing::Values(Width{60, false}, Width{79, false}, Width{80, true}, Width{120, true}),
                         [](const auto &info) { return std::to_string(info.param.columns) + "Columns"; });

TEST_F(Pair, RefusesWhatItCannotDo)
{
    tmux_ = std::make_unique<Tmux>();
    name_ = "turn";
    const std::string dir = bin_dir();
    const std::vector<std::vector<std::string>> bad = {
        {}, {"--stop"}, {"--detach"}, {"--bin"}, {"--bin", dir}, {"turn", "plain"},
        {"turn", "--bin"}, {"--frobnicate", "turn"}, {"--stop", "turn", "--detach"},
        {"--stop", "--bin", dir, "turn"}, {"--stop", "--shared", "turn"},
    };
    for (const auto &args : bad) {
        std::string call = "tools/pair.sh";
        for (const auto &a : args)
            call += " " + a;
        const Result r = pair(args);
        EXPECT_EQ(r.exit, exited(2)) << call;
        EXPECT_EQ(r.out, "") << call;
        EXPECT_EQ(r.err, pair_usage) << call;
    }
    // A name that is no pair's is named, with the pairs there are.
    const std::vector<std::vector<std::string>> unknown = {
        {"nosuch"}, {"--stop", "nosuch"}, {"--detach", "--bin", dir, "Turn"}, {"bogus", "--detach"},
    };
    for (const auto &args : unknown) {
        std::string call = "tools/pair.sh";
        for (const auto &a : args)
            call += " " + a;
        const std::string name = args[0] == "--stop" || args[0] == "--detach" ? args.back() : args[0];
        const Result r = pair(args);
        EXPECT_EQ(r.exit, exited(2)) << call;
        EXPECT_EQ(r.out, "") << call;
        EXPECT_EQ(r.err, "pair: no pair \"" + name + "\": the pairs are guarded, plain, turn, queue and chat\n" +
                             pair_usage) << call;
    }
    for (const std::string option : {"--help", "-h"}) {
        const Result help = pair({option});
        EXPECT_EQ(help.exit, exited(0)) << option;
        EXPECT_EQ(help.out, pair_help) << option;
        EXPECT_EQ(help.err, "") << option;
    }

    const Result none = pair({"--stop", "turn"});
    EXPECT_EQ(none.exit, exited(1));
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "pair: no session syslab-turn\n");

    TempDir empty;
    const Result nothing = pair({"--detach", "--bin", empty.path(), "turn"});
    EXPECT_EQ(nothing.exit, exited(1));
    EXPECT_EQ(nothing.err, "pair: no programs in " + empty.path() + ": build them first (make tour builds build/i386)\n");
    EXPECT_FALSE(session_open("turn"));

    // Two pairs on the machine's shared names meet through them; each in a
    // room of its own, they do not (the rooms' own test shows that).
    ASSERT_NO_FATAL_FAILURE(open("turn", {"--detach", "--shared", "--bin", dir, "turn"}));
    const Result twice = pair({"--detach", "--bin", dir, "turn"});
    EXPECT_EQ(twice.exit, exited(1));
    EXPECT_EQ(twice.out, "");
    EXPECT_EQ(twice.err, "pair: syslab-turn is open already: attach with tmux -S " + tmux_->socket() +
                             " attach -t syslab-turn, or end it with tools/pair.sh --stop turn\n");
    const Result other = pair({"--detach", "--shared", "--bin", dir, "guarded"});
    EXPECT_EQ(other.exit, exited(1));
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err, "pair: syslab-turn is open and uses \"/vaxo\" too: end it first with tools/pair.sh --stop turn\n");
    EXPECT_FALSE(session_open("guarded"));

    // Without tmux on the search path (only what the script needs before
    // it looks for tmux).
    TempDir path;
    ASSERT_EQ(symlink(which("dirname").c_str(), path.file("dirname").c_str()), 0);
    Options o;
    o.env["PATH"] = path.path();
    o.stdin_pipe = false;
    const Result no_tmux = run({which("bash"), source_dir() + "/tools/pair.sh", "--detach", "chat"}, {}, o);
    EXPECT_EQ(no_tmux.exit, exited(1));
    EXPECT_EQ(no_tmux.err, "pair: tmux is not installed: run tools/setup.sh as root (Debian package tmux)\n");
}

} // namespace
