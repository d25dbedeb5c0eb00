// The EXAMPLES of a manual page, replayed against the programs of this
// build. The test reads the dialogue from the page itself, man/NAME.1, in
// the forms that man/README.md describes: what the user types in bold,
// values that change from run to run in italics (named by their kind),
// and a comment before each display naming its terminal. It starts each
// command that the example shows, in the terminal it shows it in; types
// each line only once the program has printed everything that the
// example shows before it; and compares all that the program prints with
// the example, byte for byte.
//
//   man_example_test DIR PAGE [LOCK]
//
// DIR holds the pages, PAGE.1 among them. The page's name stands apart
// from the directory because pipeps's example lists every command line
// that holds ./pipeps, as grep's pattern matches it: a path ending in
// /pipeps.1 would be one. LOCK is the resource lock that the test holds
// (ipc_names: the example uses the fixed names "/vaxo" and "/vaxosem",
// which are removed before and after it).
//
// A terminal shows standard output and standard error on one screen, so
// each program's standard error goes where its standard output goes.
#include "driver.h"
#include "shm_ipc.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

using namespace driver;

namespace {

// Where the machine allows it, the examples of the shared-memory and queue
// programs run in a room of their own, so that they touch nobody's "/vaxo".
const bool private_names = ipc::in_room();

std::string page_path;   // argv[1]/argv[2].1
std::string page_name;   // argv[2]
std::string lock;         // argv[3], or ""

// ---- What the example shows a program print ----

// A pattern: text that must appear as it is, placeholders that stand for
// a value that changes from run to run, and "..." lines that stand for
// any number of whole lines that the page leaves out.
class Pattern {
public:
    void text(std::string_view s)
    {
        if (!segments_.empty() && segments_.back().kind == Kind::text)
            segments_.back().text += s;
        else
            segments_.push_back({Kind::text, std::string(s), ""});
    }
    void placeholder(const std::string &kind)
    {
        segments_.push_back({Kind::placeholder, kind, kind});
    }
    void skip() { segments_.push_back({Kind::skip, "...\n", ""}); }

    // True when the whole of s is what the example shows.
    bool matches(const std::string &s) const { return match(0, 0, s, true); }
    // True when s starts with what the example shows (more may follow).
    bool starts(const std::string &s) const { return match(0, 0, s, false); }

    // The example as the page shows it, each placeholder as its kind.
    std::string shown() const
    {
        std::string s;
        for (const auto &seg : segments_)
            s += seg.text;
        return s;
    }

private:
    enum class Kind { text, placeholder, skip };
    struct Segment {
        Kind kind;
        std::string text;   // the text, or the placeholder's kind
        std::string placeholder;
    };

    // Whether character c may stand in a value of the placeholder kind.
    static bool fits(const std::string &kind, char c, bool first)
    {
        if (kind == "text")
            return c != '\n';
        if (kind == "hex")
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (kind == "num" && first && c == '-')
            return true;
        return std::isdigit(static_cast<unsigned char>(c)) != 0;   // pid, tid, fd, num
    }

    bool match(std::size_t k, std::size_t at, const std::string &s, bool whole) const
    {
        if (k == segments_.size())
            return at == s.size() || !whole;
        const Segment &seg = segments_[k];
        switch (seg.kind) {
        case Kind::text:
            return s.compare(at, seg.text.size(), seg.text) == 0 && match(k + 1, at + seg.text.size(), s, whole);
        case Kind::placeholder: {
            std::size_t end = at;
            while (end < s.size() && fits(seg.placeholder, s[end], end == at))
                ++end;
            // The longest value first; a value holds at least one digit.
            for (; end > at; --end) {
                if (seg.placeholder == "num" && end == at + 1 && s[at] == '-')
                    break;
                if (match(k + 1, end, s, whole))
                    return true;
            }
            return false;
        }
        case Kind::skip:
            // Zero or more whole lines, from the start of a line.
            if (at != 0 && s[at - 1] != '\n')
                return false;
            for (std::size_t from = at;;) {
                if (match(k + 1, from, s, whole))
                    return true;
                const std::size_t nl = s.find('\n', from);
                if (nl == std::string::npos)
                    return false;
                from = nl + 1;
            }
        }
        return false;
    }

    std::vector<Segment> segments_;
};

// ---- The EXAMPLES of the page ----

// One step of the dialogue, in the order of the page: "terminal" (a
// display of that terminal starts), "run" (a command), "out" (printed
// text), "var" (a placeholder: value is its kind), "skip", "type" (a line
// typed, without its line end), "key" (^D or ^C), "prompt" (the output ends
// without a line end), "end" (the display ends); and the page's own
// "tries" and "unless-exists".
struct Step {
    std::string kind, value;
};

// The words that an italic span of a display may hold: the kind of value
// that it stands for, "prompt" or "...".
const std::set<std::string> placeholder_kinds = {"pid", "tid", "fd", "num", "hex", "text"};

// A piece of a display line: plain text, or what an \fB or \fI span holds.
struct Piece {
    char font;   // 'R', 'B' or 'I'
    std::string text;
};

// A line of a literal display as pieces, with the escapes that mdoc needs
// undone: \& is nothing, \e a backslash, \fB and \fI start a span that \fP
// ends. Any other escape is not text that a program prints: it is refused.
std::vector<Piece> display_pieces(const std::string &line, std::string &error)
{
    std::vector<Piece> pieces{{'R', ""}};
    for (std::size_t k = 0; k < line.size(); ++k) {
        if (line[k] != '\\') {
            pieces.back().text += line[k];
            continue;
        }
        const std::string esc = line.substr(k, 3);
        if (esc.rfind("\\&", 0) == 0) {
            k += 1;
        } else if (esc.rfind("\\e", 0) == 0) {
            pieces.back().text += '\\';
            k += 1;
        } else if (esc == "\\fB" || esc == "\\fI" || esc == "\\fP") {
            const char font = esc == "\\fP" ? 'R' : esc[2];
            if ((font == 'R') == (pieces.back().font == 'R')) {
                error = "a display line opens a span inside a span, or closes none: " + line;
                return {};
            }
            pieces.push_back({font, ""});
            k += 2;
        } else {
            error = "a display line holds the escape " + esc.substr(0, 2) +
                    " (the test knows \\&, \\e, \\fB, \\fI and \\fP): " + line;
            return {};
        }
    }
    if (pieces.back().font != 'R') {
        error = "a display line leaves its span open: " + line;
        return {};
    }
    std::erase_if(pieces, [](const Piece &p) { return p.font == 'R' && p.text.empty(); });
    return pieces;
}

// The steps of one line of a display.
bool display_steps(const std::string &line, std::vector<Step> &steps, std::string &error)
{
    const auto pieces = display_pieces(line, error);
    if (!error.empty())
        return false;
    // "$ " and a bold command: the user starts it at the shell's prompt.
    if (pieces.size() == 2 && pieces[0].font == 'R' && pieces[0].text == "$ " && pieces[1].font == 'B') {
        steps.push_back({"run", pieces[1].text});
        return true;
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece &p = pieces[k];
        const bool last = k + 1 == pieces.size();
        if (p.font == 'R') {
            steps.push_back({"out", p.text});
        } else if (p.font == 'B') {
            // What the user types ends the line: the line end is typed too.
            if (!last) {
                error = "bold text (what the user types) must end its line: " + line;
                return false;
            }
            if (p.text == "^D" || p.text == "^C")
                steps.push_back({"key", p.text});
            else
                steps.push_back({"type", p.text == "[Enter]" ? "" : p.text});
            return true;
        } else if (p.text == "...") {
            if (pieces.size() != 1) {
                error = "\\fI...\\fP (lines left out) stands alone on its line: " + line;
                return false;
            }
            steps.push_back({"skip", ""});
            return true;
        } else if (p.text == "prompt") {
            if (!last) {
                error = "\\fIprompt\\fP (the shell's next prompt) ends its line: " + line;
                return false;
            }
            steps.push_back({"prompt", ""});
            return true;
        } else if (placeholder_kinds.count(p.text) != 0) {
            steps.push_back({"var", p.text});
        } else {
            error = "an italic word in a display is pid, tid, fd, num, hex, text, prompt or ...: " + line;
            return false;
        }
    }
    steps.push_back({"out", "\n"});
    return true;
}

// The dialogue that the EXAMPLES section of an mdoc page shows, as steps
// (man/README.md describes the forms): each literal display (.Bd -literal
// to .Ed) in the order of the page, the terminal that a comment
// `.\" terminal B` names before it (A when none does), and the comments
// `.\" test: tries N` and `.\" test: unless-exists PATH`. "" in error when
// the page is read whole.
std::vector<Step> read_page(const std::string &path, std::string &error)
{
    std::ifstream f(path);
    if (!f) {
        error = "cannot read " + path;
        return {};
    }
    std::vector<Step> steps;
    bool examples = false, display = false, named = false, unnamed = false;
    std::string terminal;   // named by the last comment, for the next display
    int number = 0;
    for (std::string line; std::getline(f, line);) {
        ++number;
        const std::string at = path + ":" + std::to_string(number) + ": ";
        if (display) {
            if (line == ".Ed") {
                steps.push_back({"end", ""});
                display = false;
            } else if (line.rfind('.', 0) == 0 || line.rfind('\'', 0) == 0) {
                error = at + "a display of EXAMPLES holds only text lines, not " + line;
                return {};
            } else if (!display_steps(line, steps, error)) {
                error = at + error;
                return {};
            }
            continue;
        }
        if (line.rfind(".Sh ", 0) == 0) {
            examples = line == ".Sh EXAMPLES";
            continue;
        }
        if (!examples)
            continue;
        if (line.rfind(".\\\" terminal ", 0) == 0) {
            terminal = line.substr(13);
            if (terminal != "A" && terminal != "B") {
                error = at + "the terminals are A and B: " + line;
                return {};
            }
        } else if (line.rfind(".\\\" test: ", 0) == 0) {
            std::istringstream words(line.substr(10));
            std::string key, value;
            words >> key >> value;
            const bool number = value.size() <= 2 && !value.empty() && value[0] != '0' &&
                                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if ((key != "tries" && key != "unless-exists") || value.empty() || (key == "tries" && !number)) {
                error = at + "the test's comments are `test: tries N` (N from 1 to 99) and `test: unless-exists PATH`: " + line;
                return {};
            }
            steps.push_back({key, value});
        } else if (line.rfind(".Bd -literal", 0) == 0) {
            (terminal.empty() ? unnamed : named) = true;
            steps.push_back({"terminal", terminal.empty() ? "A" : terminal});
            terminal.clear();
            display = true;
        }
    }
    if (display)
        error = path + ": a display of EXAMPLES has no .Ed";
    else if (named && unnamed)
        error = path + ": the displays of EXAMPLES name a terminal each (.\\\" terminal A), or none does";
    else if (std::none_of(steps.begin(), steps.end(), [](const Step &s) { return s.kind == "terminal"; }))
        error = path + ": EXAMPLES shows no literal display";
    return steps;
}

// ---- Replaying the example ----

// What went wrong, thrown out of the replay: where, and when a program
// printed something else than the example shows, both texts.
struct Mismatch {
    std::string why;
    std::string shown, printed;
    bool differs = false;

    Mismatch(std::string what) : why(std::move(what)) {}
    Mismatch(std::string what, std::string page, std::string program)
        : why(std::move(what)), shown(std::move(page)), printed(std::move(program)), differs(true)
    {
    }
};

// A line with its tabs and its end made visible.
std::string visible(const std::string &line)
{
    std::string out;
    for (const char c : line)
        out += c == '\t' ? std::string("\\t") : std::string(1, c);
    return out + "$";
}

// The report of a mismatch: the first line that differs from the page's
// text (where the page shows a placeholder its kind differs too),
// then both texts whole.
std::string report(const Mismatch &m)
{
    if (!m.differs)
        return m.why;
    const auto page = lines(m.shown), program = lines(m.printed);
    std::size_t k = 0;
    while (k < page.size() && k < program.size() && page[k] == program[k])
        ++k;
    std::string s = m.why + ": the program printed something else than the page shows.\n";
    s += "First line that differs (" + std::to_string(k + 1) + "), tabs as \\t, line ends as $:\n";
    s += "  page:    " + (k < page.size() ? visible(page[k]) : "(nothing more)") + "\n";
    s += "  program: " + (k < program.size() ? visible(program[k]) : "(nothing more)") + "\n";
    s += "The page shows (each placeholder as its kind):\n" + m.shown;
    s += "\n---\nThe program printed:\n" + m.printed + "\n---";
    return s;
}

// One command in one terminal.
struct Run {
    std::string command;
    std::unique_ptr<Proc> proc;   // null for "echo $?", which the test answers
    std::string answer;           // what "echo $?" prints
    Pattern expected;
    bool emulated = false;        // an i386 program that runs under the runner
    bool finished = false;
};

struct Terminal {
    std::string name;
    std::unique_ptr<Run> run;
    int status = 0;   // as a shell gives it in $?
};

bool is_program(const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return false;
    struct stat st {};
    return stat(program(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Output as the terminal shows it: without the emulator's own note when a
// signal ended the program (the program did not print it).
std::string shown_output(const Run &r)
{
    if (!r.proc)
        return r.answer;
    std::string out = r.proc->out();
    if (!r.emulated || out.empty() || out.back() != '\n')
        return out;
    const std::size_t last = out.rfind('\n', out.size() - 2);
    const std::size_t start = last == std::string::npos ? 0 : last + 1;
    if (out.compare(start, 29, "qemu: uncaught target signal ") == 0)
        out.erase(start);
    return out;
}

// True for a word VAR=VALUE, which sets a variable for the command.
bool is_assignment(const std::string &word)
{
    const std::size_t eq = word.find('=');
    if (eq == 0 || eq == std::string::npos || std::isdigit(static_cast<unsigned char>(word[0])))
        return false;
    for (std::size_t k = 0; k < eq; ++k)
        if (!std::isalnum(static_cast<unsigned char>(word[k])) && word[k] != '_')
            return false;
    return true;
}

class Replay {
public:
    Replay(const std::vector<Step> &steps, const TempDir &dir) : steps_(steps), dir_(dir) {}

    // Plays the example; "" when every program printed what it shows.
    std::string play()
    {
        try {
            for (const Step &s : steps_)
                step(s);
            for (auto &t : terminals_)
                finish(*t);
        } catch (const Mismatch &m) {
            return report(m);
        }
        return "";
    }

private:
    void step(const Step &s)
    {
        if (s.kind == "terminal") {
            current_ = &terminal(s.value);
            settle_all();
        } else if (s.kind == "end") {
            wait_shown(*current_);
        } else if (s.kind == "run") {
            start(*current_, s.value);
        } else if (s.kind == "out") {
            run().expected.text(s.value);
        } else if (s.kind == "var") {
            run().expected.placeholder(s.value);
        } else if (s.kind == "skip") {
            run().expected.skip();
        } else if (s.kind == "type") {
            wait_shown(*current_);
            settle_all();
            run().proc->send(s.value + "\n");
        } else if (s.kind == "key") {
            wait_shown(*current_);
            settle_all();
            if (s.value == "^D")
                run().proc->close_stdin();
            else
                ::kill(-run().proc->pid(), SIGINT);   // the terminal's whole foreground group
        } else if (s.kind == "prompt") {
            finish(*current_);
        }
    }

    Terminal &terminal(const std::string &name)
    {
        for (auto &t : terminals_)
            if (t->name == name)
                return *t;
        terminals_.push_back(std::make_unique<Terminal>());
        terminals_.back()->name = name;
        return *terminals_.back();
    }

    Run &run()
    {
        if (current_ == nullptr || !current_->run)
            throw Mismatch{"the example shows output before any command"};
        if (current_->run->finished)
            throw Mismatch{"terminal " + current_->name + ": the example shows more after `" +
                           current_->run->command + "` has ended"};
        return *current_->run;
    }

    std::string where(const Terminal &t) const
    {
        return "terminal " + t.name + ", `" + t.run->command + "`";
    }

    // Starts a command as a shell would: VAR=VALUE words set variables, a
    // program of the suite runs from this build (./NAME from the directory
    // that holds the programs), "echo $?" shows the status of the last
    // command, and anything else runs through /bin/sh. The example's
    // directory is the working directory.
    void start(Terminal &t, const std::string &command)
    {
        if (t.run)
            finish(t);
        settle_all();
        auto r = std::make_unique<Run>();
        r->command = command;
        if (command == "echo $?") {
            r->answer = std::to_string(t.status) + "\n";
            t.run = std::move(r);
            return;
        }
        std::istringstream in(command);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        Options o;
        o.cwd = dir_.path();
        o.unset_env = {"CHAT_HOST"};
        std::size_t at = 0;
        if (at < words.size() && words[at] == "sudo")
            ++at;   // the test checked beforehand that it has every right
        for (; at < words.size() && is_assignment(words[at]); ++at) {
            const std::size_t eq = words[at].find('=');
            o.env[words[at].substr(0, eq)] = words[at].substr(eq + 1);
        }
        const std::string name = at < words.size() ? words[at] : "";
        const bool local = name.rfind("./", 0) == 0 && is_program(name.substr(2));
        std::vector<std::string> argv;
        if (is_program(name) || local) {
            const std::string path = local ? program(name.substr(2)) : program(name);
            if (local)
                o.cwd = bin_dir();
            // The program's standard error goes where its output goes, as
            // on a terminal.
            argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", local ? name : path};
            argv.insert(argv.end(), words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
            o.program_at = 4;
            r->emulated = !i386_runner().empty() && is_i386_elf(path);
        } else {
            if (name == "cd")
                throw Mismatch{"`" + command + "`: an example cannot change directory; ./NAME runs NAME "
                               "where the programs are"};
            argv = {"/bin/sh", "-c", "exec 2>&1\n" + command};
        }
        r->proc = std::make_unique<Proc>(argv, o);
        t.run = std::move(r);
    }

    // Waits until the program in terminal t has printed all that the
    // example shows so far. What it prints after that (the prompt it
    // waits at, what another terminal's action made it print) must be
    // what the example shows next in that terminal: each program's
    // whole output is compared when it has ended.
    void wait_shown(Terminal &t)
    {
        Run &r = *t.run;
        const auto shows = [&](const std::string &out) { return r.expected.starts(out); };
        if (!r.proc) {
            if (!shows(r.answer))
                throw Mismatch{where(t), r.expected.shown(), r.answer};
            return;
        }
        const auto deadline = Clock::now() + default_timeout;
        for (;;) {
            const std::string out = shown_output(r);
            if (shows(out))
                return;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !r.proc->wait_out_size(out.size() + 1, left)) {
                const std::string now = shown_output(r);
                if (shows(now))
                    return;
                if (now.size() > out.size() && Clock::now() < deadline)
                    continue;
                throw Mismatch{where(t), r.expected.shown(), now};
            }
        }
    }

    // Waits until every program that runs in any terminal has settled
    // (driver::settled: it waits for its user, the other side, its child
    // or the end of a sleep, or has ended): only then does the user type
    // or start the next thing, as a person watching the screens would.
    void settle_all()
    {
        for (auto &t : terminals_) {
            if (!t->run || !t->run->proc || t->run->finished)
                continue;
            Run &r = *t->run;
            const auto deadline = Clock::now() + default_timeout;
            while (r.proc->running() && !settled(r.proc->pid())) {
                if (Clock::now() >= deadline)
                    throw Mismatch{where(*t) + " never came to wait for something outside it; it printed\n" +
                                   shown_output(r)};
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    // The program in terminal t has printed everything and ends; its
    // status is what "echo $?" shows next.
    void finish(Terminal &t)
    {
        if (!t.run || t.run->finished)
            return;
        Run &r = *t.run;
        wait_shown(t);
        if (r.proc) {
            const Exit e = r.proc->wait();
            if (e.timed_out)
                throw Mismatch{where(t) + " is still running where the example shows it ended"};
            t.status = e.exited ? e.code : 128 + e.signal;
            if (!r.expected.matches(shown_output(r)))
                throw Mismatch{where(t), r.expected.shown(), shown_output(r)};
        }
        r.finished = true;
    }

    const std::vector<Step> &steps_;
    const TempDir &dir_;
    std::vector<std::unique_ptr<Terminal>> terminals_;
    Terminal *current_ = nullptr;
};

// True when this process has every right that sudo would give.
bool has_every_right()
{
    if (geteuid() != 0)
        return false;
    std::ifstream f("/proc/self/status");
    std::string line, eff, bnd;
    while (std::getline(f, line)) {
        if (line.rfind("CapEff:", 0) == 0)
            eff = line.substr(7);
        if (line.rfind("CapBnd:", 0) == 0)
            bnd = line.substr(7);
    }
    return !eff.empty() && eff == bnd;
}

TEST(ManExample, EveryProgramPrintsWhatThePageShows)
{
    ASSERT_FALSE(page_path.empty()) << "usage: man_example_test DIR PAGE [LOCK]";
    std::string error;
    const auto steps = read_page(page_path, error);
    ASSERT_TRUE(error.empty()) << error;
    const std::string &page = page_name;
    int tries = 1;
    for (const Step &s : steps) {
        if (s.kind == "tries")
            tries = std::stoi(s.value);
        if (s.kind == "unless-exists" && access(s.value.c_str(), F_OK) == 0)
            GTEST_SKIP() << "the example of " << page << " shows a run without " << s.value;
        if (s.kind == "run" && s.value.rfind("sudo ", 0) == 0 && !has_every_right())
            GTEST_SKIP() << "the example of " << page << " runs `" << s.value
                         << "`, and this test has not every right";
    }
    RecordProperty("page", page);
    if (lock == "ipc_names")
        RecordProperty("private_names", private_names ? "yes" : "no");

    // A few pages show output that may differ now and then for reasons
    // outside the program (what ps lists at one moment): they name a
    // number of tries in a comment (test: tries N), and one run must match.
    std::string why;
    for (int k = 0; k < tries; ++k) {
        if (lock == "ipc_names")
            ipc::remove_all();
        {
            TempDir dir;
            Replay replay(steps, dir);
            why = replay.play();
        }
        if (lock == "ipc_names")
            ipc::remove_all();
        if (why.empty())
            break;
    }
    if (!why.empty())
        ADD_FAILURE() << "the EXAMPLES of " << page << "(1), " << why;
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc > 2) {
        page_path = std::string(argv[1]) + "/" + argv[2] + ".1";
        page_name = argv[2];
    }
    if (argc > 3)
        lock = argv[3];
    return RUN_ALL_TESTS();
}
