#include "driver.h"
#include "waiting_calls.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace driver {

// The directory of the running test executable (build/PRESET/tests):
// found at run time, so that the harness compiles the same in every
// preset and the compiler's cache serves all of them.
static std::string own_dir()
{
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string s(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return s.substr(0, s.rfind('/'));
}

std::string bin_dir()
{
    const char *dir = getenv("SUITE_BIN");
    return dir != nullptr ? dir : own_dir() + "/../bin";
}

std::string helper(std::string_view name)
{
    return own_dir() + "/" + std::string(name);
}

std::string library(std::string_view name)
{
    return own_dir() + "/../lib/" + std::string(name);
}

std::string program(std::string_view name)
{
    return bin_dir() + "/" + std::string(name);
}

std::string which(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

namespace {

// The words of a command line written as one string (no quoting).
std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> v;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
        const std::size_t end = text.find_first_of(" \t", at);
        v.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        at = end;
    }
    return v;
}

} // namespace

const std::vector<std::string> &i386_runner_given()
{
    static const std::vector<std::string> given = [] {
        const char *forced = getenv("SUITE_I386_RUNNER");
        const char *found = getenv("SUITE_RUNNER");
        return words(forced != nullptr ? forced : found != nullptr ? found : "");
    }();
    return given;
}

const std::vector<std::string> &i386_runner()
{
    static const std::vector<std::string> runner = [] {
        std::vector<std::string> w = i386_runner_given();
        if (!w.empty()) {
            const std::string resolved = which(w[0]);
            if (resolved.empty()) {
                fprintf(stderr, "driver: the i386 runner %s is not on the search path\n", w[0].c_str());
                abort();
            }
            w[0] = resolved;
        }
        return w;
    }();
    return runner;
}

bool is_i386_elf(const std::string &path)
{
    unsigned char h[20] = {};
    std::ifstream f(path, std::ios::binary);
    if (!f.read(reinterpret_cast<char *>(h), sizeof h))
        return false;
    // ELF magic, ELFCLASS32, little-endian, e_machine EM_386 (3).
    return h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' && h[4] == 1 && h[5] == 1 &&
           h[18] == 3 && h[19] == 0;
}

bool programs_emulated()
{
    static const bool emulated = !i386_runner().empty() && is_i386_elf(program("hdrview"));
    return emulated;
}

std::vector<std::string> command_line(std::vector<std::string> argv, std::size_t at,
                                      const std::map<std::string, std::string> &program_env,
                                      const std::string &cwd, bool *emulated)
{
    if (emulated != nullptr)
        *emulated = false;
    if (at >= argv.size())
        return argv;
    const std::string &prog = argv[at];
    const std::string path = prog.empty() || prog[0] == '/' || cwd.empty() ? prog : cwd + "/" + prog;
    std::vector<std::string> front;
    const auto &runner = i386_runner();
    if (!runner.empty() && is_i386_elf(path)) {
        front = runner;
        if (emulated != nullptr)
            *emulated = true;
        for (const auto &[k, v] : program_env) {
            front.push_back("-E");
            front.push_back(k + "=" + v);
        }
    } else if (!program_env.empty()) {
        front.push_back(which("env"));
        for (const auto &[k, v] : program_env)
            front.push_back(k + "=" + v);
    }
    argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(at), front.begin(), front.end());
    return argv;
}

// What the tests cannot observe when the i386 programs run under user-mode
// emulation: the one list of such gaps, each with its reason.
const char *emulation_gap(std::string_view key)
{
    struct Gap {
        std::string_view key, why;
    };
    static constexpr Gap gaps[] = {
        // valgrind runs a program on its own 32-bit core, which the kernel
        // must start: it cannot run inside the emulator, and beside it would
        // not test what emulation runs.
        {"valgrind", "valgrind runs i386 programs itself, outside the emulator"},
        // qemu runs a vfork child as a copy of its parent, as fork would:
        // what the child changes in memory (a stream's state) stays its own.
        {"vfork", "the emulator runs a vfork child in a copy of its parent's memory"},
    };
    if (!programs_emulated())
        return nullptr;
    for (const auto &g : gaps)
        if (g.key == key)
            return g.why.data();
    return nullptr;
}

Exit exited(int code)
{
    Exit e;
    e.exited = true;
    e.code = code;
    return e;
}

Exit killed_by(int sig)
{
    Exit e;
    e.signal = sig;
    return e;
}

std::string describe(const Exit &e)
{
    if (e.timed_out)
        return "still running (timed out)";
    if (e.exited)
        return "exit status " + std::to_string(e.code);
    return "signal " + std::to_string(e.signal) + " (" + strsignal(e.signal) + ")";
}

void PrintTo(const Exit &e, std::ostream *os) { *os << describe(e); }

namespace {

void set_cloexec_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) {
        perror("pipe2");
        abort();
    }
}

} // namespace

Proc::Proc(std::vector<std::string> argv, Options opts)
{
    signal(SIGPIPE, SIG_IGN);   // a closed stdin must not kill the test

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::map<std::string, std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq != nullptr)
            env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &name : opts.unset_env)
        env.erase(name);
    for (const auto &[k, v] : opts.env)
        env[k] = v;
    argv = command_line(std::move(argv), opts.program_at, opts.program_env, opts.cwd, &emulated_);
    std::vector<std::string> env_strings;
    for (const auto &[k, v] : env)
        env_strings.push_back(k + "=" + v);
    std::vector<char *> envp, args;
    for (auto &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto &s : argv)
        args.push_back(s.data());
    args.push_back(nullptr);

    int in[2], out[2], err[2];
    set_cloexec_pipe(in);
    set_cloexec_pipe(out);
    set_cloexec_pipe(err);
    const int devnull = opts.stdin_pipe ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_ = fork();
    if (pid_ < 0) {
        perror("fork");
        abort();
    }
    if (pid_ == 0) {
        setpgid(0, 0);   // its own group, so that its children can be killed with it
        if (opts.no_core) {
            const rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        dup2(opts.stdin_pipe ? in[0] : devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
            static const char msg[] = "driver: chdir failed\n";
            (void)!write(2, msg, sizeof msg - 1);
            _exit(126);
        }
        execve(args[0], args.data(), envp.data());
        static const char msg[] = "driver: exec failed\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    setpgid(pid_, pid_);
    if (devnull >= 0)
        close(devnull);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_fd_ = in[1];
    if (!opts.stdin_pipe) {
        close(in_fd_);
        in_fd_ = -1;
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        perror("pipe2");
        abort();
    }
    reader_ = std::thread([this] { pump(); });
}

void Proc::pump()
{
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3] = {{out_open ? out_fd_ : -1, POLLIN, 0},
                         {err_open ? err_fd_ : -1, POLLIN, 0},
                         {wake_[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break;   // the Proc is going away
        for (int k = 0; k < 2; ++k) {
            if (fds[k].revents == 0)
                continue;
            const ssize_t n = read(fds[k].fd, buf, sizeof buf);
            std::lock_guard lock(mu_);
            if (n > 0) {
                (k == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (k == 0 ? out_open : err_open) = false;
            }
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
}

Proc::~Proc()
{
    if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    } else {
        ::kill(-pid_, SIGKILL);   // anything the program left running in its group
    }
    (void)!::write(wake_[1], "x", 1);
    reader_.join();
    for (int fd : {in_fd_, out_fd_, err_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void Proc::send(std::string_view bytes)
{
    if (in_fd_ < 0) {
        ADD_FAILURE() << "send after close_stdin";
        return;
    }
    while (!bytes.empty()) {
        const ssize_t n = write(in_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ADD_FAILURE() << "writing to standard input: " << strerror(errno);
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Proc::close_stdin()
{
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

bool Proc::expect_in(const std::string &buf, std::size_t &cursor, std::string_view text,
                     std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
        const std::size_t at = buf.find(text, cursor);
        if (at != std::string::npos) {
            cursor = at + text.size();
            return true;
        }
        if (eof_)
            return false;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            const std::size_t again = buf.find(text, cursor);
            if (again == std::string::npos)
                return false;
            cursor = again + text.size();
            return true;
        }
    }
}

bool Proc::expect(std::string_view text, std::chrono::milliseconds timeout)
{
    return expect_in(out_, out_cursor_, text, timeout);
}

bool Proc::expect_err(std::string_view text, std::chrono::milliseconds timeout)
{
    return expect_in(err_, err_cursor_, text, timeout);
}

bool Proc::wait_out_size(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return out_.size() >= n || eof_; }) && out_.size() >= n;
}

std::string Proc::pending() const
{
    std::lock_guard lock(mu_);
    return out_.substr(out_cursor_);
}

bool Proc::running()
{
    if (reaped_)
        return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        exit_ = WIFEXITED(status) ? exited(WEXITSTATUS(status)) : killed_by(WTERMSIG(status));
        return false;
    }
    return true;
}

Exit Proc::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            Exit e;
            e.timed_out = true;
            return e;
        }
        std::this_thread::sleep_for(2ms);
    }
    // The output is complete once its pipes close (children of the program
    // may still hold them for a moment).
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return eof_; });
    return exit_;
}

void Proc::kill(int sig)
{
    if (!reaped_)
        ::kill(pid_, sig);
}

std::string Proc::out() const
{
    std::lock_guard lock(mu_);
    return out_;
}

std::string Proc::err() const
{
    std::lock_guard lock(mu_);
    if (!emulated_)
        return err_;
    // The emulator's note is the last line, written after the program died.
    static constexpr std::string_view note = "qemu: uncaught target signal ";
    const std::size_t start = err_.size() > 1 ? err_.rfind('\n', err_.size() - 2) + 1 : 0;
    if (!err_.empty() && err_.back() == '\n' && err_.compare(start, note.size(), note) == 0)
        return err_.substr(0, start);
    return err_;
}

Result run(std::vector<std::string> argv, std::string_view input, Options opts)
{
    Proc p(std::move(argv), std::move(opts));
    if (!input.empty())
        p.send(input);
    p.close_stdin();
    Result r;
    r.exit = p.wait();
    r.out = p.out();
    r.err = p.err();
    return r;
}

bool converse(Proc &p, const std::vector<Step> &steps, std::string *missing)
{
    for (const auto &step : steps) {
        if (!p.expect(step.prompt)) {
            if (missing != nullptr)
                *missing = step.prompt;
            return false;
        }
        p.send(step.answer);
    }
    return true;
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/syslab-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    nftw(path_.c_str(),
         [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
}

void TempDir::write(std::string_view name, std::string_view bytes) const
{
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TempDir::read(std::string_view name) const
{
    std::ifstream f(file(name), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> lines(std::string_view text)
{
    std::vector<std::string> v;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            v.emplace_back(text);
            break;
        }
        v.emplace_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return v;
}

// ---- Where a process stands ----

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string proc_dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

std::string task_dir(pid_t pid, pid_t tid) { return proc_dir(pid) + "/task/" + std::to_string(tid); }

} // namespace

std::vector<pid_t> process_tree(pid_t pid)
{
    std::vector<pid_t> all = {pid};
    for (std::size_t k = 0; k < all.size(); ++k) {
        const pid_t p = all[k];
        for (pid_t tid : threads_of(p)) {
            std::istringstream children(read_text(task_dir(p, tid) + "/children"));
            for (pid_t child; children >> child;)
                all.push_back(child);
        }
    }
    return all;
}

std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> tids;
    DIR *d = opendir((proc_dir(pid) + "/task").c_str());
    if (d == nullptr)
        return tids;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            tids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    closedir(d);
    return tids;
}

char thread_state(pid_t pid, pid_t tid)
{
    const std::string stat = read_text(task_dir(pid, tid) + "/stat");
    // The name in parentheses may hold anything; the state follows it.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool alive(pid_t pid)
{
    const char state = thread_state(pid, pid);
    return state != '?' && state != 'Z' && state != 'X';
}

const WaitingCall *waiting_call(long number, bool i386)
{
    const std::string_view abi = i386 ? "i386" : "x86_64";
    for (const WaitingCall &c : waiting_calls)
        if (c.abi == abi && c.number == number)
            return &c;
    return nullptr;
}

std::string_view syscall_name(long number, bool i386)
{
    const WaitingCall *c = waiting_call(number, i386);
    return c != nullptr ? c->name : "";
}

Blocked blocked_call(pid_t pid, pid_t tid)
{
    // "NUMBER ARG1 ..." while blocked in a call; "running", or nothing
    // when gone.
    std::istringstream fields(read_text(task_dir(pid, tid) + "/syscall"));
    std::string number, first;
    if (!(fields >> number >> first) || number.find_first_not_of("0123456789") != std::string::npos)
        return {};
    // The program that the process runs now: an emulated i386 program
    // shows the emulator, which makes the 64-bit calls.
    const WaitingCall *c = waiting_call(std::stol(number), is_i386_elf(proc_dir(pid) + "/exe"));
    if (c == nullptr)
        return {};
    // A thread that a tracer holds at the call's entry or exit (strace -f
    // stops every call there) does not sleep in it: it goes on as soon as
    // the tracer lets it. Its state is read after the call, so that a
    // thread stopped at the call's exit meanwhile is seen stopped.
    const char state = thread_state(pid, tid);
    if (state == 't' || state == '?')
        return {};
    return {std::string(c->name), c->kind, std::stoul(first, nullptr, 16)};
}

namespace {

// True when some thread of the process, or of a process below it, is
// blocked as pred says.
template <typename Pred>
bool some_thread(pid_t pid, Pred pred)
{
    for (pid_t p : process_tree(pid))
        for (pid_t tid : threads_of(p))
            if (pred(p, tid))
                return true;
    return false;
}

} // namespace

bool blocked_in(pid_t pid, std::initializer_list<std::string_view> calls)
{
    return some_thread(pid, [&](pid_t p, pid_t tid) {
        const std::string call = blocked_call(p, tid).call;
        return !call.empty() && std::find(calls.begin(), calls.end(), call) != calls.end();
    });
}

namespace {

// True while the thread sleeps in an input call on descriptor 0.
bool reads_user(pid_t pid, pid_t tid)
{
    const Blocked b = blocked_call(pid, tid);
    return !b.call.empty() && b.kind == WaitKind::input && b.first == 0;
}

// The file behind a descriptor of a process, as /proc shows it ("" when
// it is gone).
std::string fd_target(pid_t pid, const std::string &fd)
{
    char target[4096];
    const ssize_t n = readlink((proc_dir(pid) + "/fd/" + fd).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// True when the process holds the pipe target (as /proc shows a descriptor
// of it) open for writing.
bool writes_to(pid_t pid, const std::string &target)
{
    DIR *d = opendir((proc_dir(pid) + "/fd").c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || fd_target(pid, e->d_name) != target)
            continue;
        std::istringstream info(read_text(proc_dir(pid) + "/fdinfo/" + e->d_name));
        std::string line;
        while (std::getline(info, line)) {
            if (line.rfind("flags:", 0) != 0)
                continue;
            const int access = static_cast<int>(std::stoul(line.substr(6), nullptr, 8)) & O_ACCMODE;
            found = access == O_WRONLY || access == O_RDWR;
            break;
        }
        if (found)
            break;
    }
    closedir(d);
    return found;
}

// True while some process holds the pipe that is the process's standard
// input (target) open for writing: a pipe opened anew never reports the
// hang-up of writers that left before it, so they are looked for. Its
// parent and the processes below it are asked first (a test's writer is
// the reader's parent, a pipeline's its sibling), then every process.
bool pipe_has_writer(pid_t pid, const std::string &target)
{
    const std::string stat = read_text(proc_dir(pid) + "/stat");
    std::istringstream fields(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
    std::string state;
    pid_t parent = 0;
    std::vector<pid_t> order;
    if (fields >> state >> parent)
        order = process_tree(parent);
    DIR *d = opendir("/proc");
    if (d != nullptr) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                order.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
        closedir(d);
    }
    std::set<pid_t> asked;
    for (pid_t p : order)
        if (asked.insert(p).second && writes_to(p, target))
            return true;
    return false;
}

} // namespace

bool terminal_holds_input(const std::string &name)
{
    // A terminal that cannot be opened any more (its master is closed)
    // gives every reader its end at once.
    const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    const bool readable = poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    close(fd);
    return readable;
}

bool holds_input(pid_t pid)
{
    const std::string target = fd_target(pid, "0");
    if (target.rfind("/dev/pts/", 0) == 0 || target.rfind("/dev/tty", 0) == 0)
        return terminal_holds_input(target);
    const std::string path = proc_dir(pid) + "/fd/0";
    struct stat st {};
    if (target.empty() || stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int unread = 0;
    const bool asked = ioctl(fd, FIONREAD, &unread) == 0;
    close(fd);
    return (asked && unread > 0) || !pipe_has_writer(pid, target);
}

bool waits_for_input(pid_t pid)
{
    // Still asleep there once the input is known to hold nothing: a thread
    // that took a line between the two looks has moved on.
    return some_thread(pid, [](pid_t p, pid_t tid) { return reads_user(p, tid) && !holds_input(p) && reads_user(p, tid); });
}

bool settled(pid_t pid)
{
    if (!alive(pid))
        return true;
    std::map<pid_t, bool> holds;   // process: whether its standard input holds something
    return !some_thread(pid, [&](pid_t p, pid_t tid) {
        const Blocked b = blocked_call(p, tid);
        if (b.call.empty())
            return alive(p);
        if (b.call == "accept" || b.call == "accept4")
            return connection_waits(p);
        if (b.kind != WaitKind::input || b.first != 0)
            return false;
        const auto [at, asked] = holds.try_emplace(p, false);
        if (asked)
            at->second = holds_input(p);
        return at->second || !reads_user(p, tid);
    });
}

namespace {

std::vector<TcpSocket> tcp_table(const std::string &path)
{
    std::istringstream table(read_text(path));
    std::string line;
    std::getline(table, line);   // the column titles
    std::vector<TcpSocket> v;
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream s(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        TcpSocket e;
        if (!(s >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> e.inode))
            continue;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        e.local_address = local.substr(0, colon);
        e.local_port = static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16));
        e.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
        const std::size_t rx = queues.find(':');
        if (rx != std::string::npos)
            e.queued = std::stoul(queues.substr(rx + 1), nullptr, 16);
        v.push_back(e);
    }
    return v;
}

} // namespace

std::vector<TcpSocket> tcp_sockets() { return tcp_table("/proc/net/tcp"); }

std::vector<TcpSocket> tcp_sockets(pid_t pid) { return tcp_table(proc_dir(pid) + "/net/tcp"); }

bool listening(unsigned port)
{
    for (const auto &e : tcp_sockets())
        if (e.local_port == port && e.state == tcp_listen)
            return true;
    return false;
}

std::set<unsigned long> socket_inodes(pid_t pid)
{
    std::set<unsigned long> inodes;
    const std::string fd_dir = proc_dir(pid) + "/fd";
    DIR *d = opendir(fd_dir.c_str());
    if (d == nullptr)
        return inodes;
    while (const dirent *e = readdir(d)) {
        char target[256];
        const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string link(target, static_cast<std::size_t>(n));
        if (link.rfind("socket:[", 0) == 0)
            inodes.insert(std::stoul(link.substr(8)));
    }
    closedir(d);
    return inodes;
}

bool connection_waits(pid_t pid)
{
    const std::set<unsigned long> held = socket_inodes(pid);
    const std::vector<TcpSocket> sockets = tcp_sockets(pid);
    std::set<unsigned> ports;
    for (const auto &e : sockets) {
        if (e.state == tcp_listen && held.count(e.inode) != 0) {
            if (e.queued > 0)
                return true;
            ports.insert(e.local_port);
        }
    }
    for (const auto &e : sockets)
        if (e.state == tcp_syn_recv && ports.count(e.local_port) != 0)
            return true;
    return false;
}

} // namespace driver
