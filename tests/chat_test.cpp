// chat_server and chat_client, run at once as in two terminals, and each
// against a raw socket that plays the other side (to see the blocks on the
// wire and to send what the other program never would).
#include "driver.h"
#include "fixed_names.h"
#include "terminal_safe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

using namespace driver;

namespace {

constexpr unsigned chat_port = fixed_names::port_number;
constexpr std::size_t block_size = 100;

const std::string me = "me : ";
const std::string client_waits = "waiting for server's reply...\n";
const std::string server_waits = "waiting for client's reply...\n";
const std::string server_gone = "server closed the connection\n";
const std::string client_gone = "client closed the connection\n";
std::string client_shows(const std::string &text) { return "server : " + text + "\n"; }
std::string server_shows(const std::string &text) { return "client : " + text + "\n"; }

// A block as a peer sends it: the text, a terminator, zeros up to 100
// bytes (a text of 100 bytes has no terminator at all).
std::string block_of(const std::string &text)
{
    std::string b = text;
    b.resize(block_size, '\0');
    return b;
}

// ---- Port 6440 as the kernel sees it ----

// Waits until the process listens on port 6440. The server prints nothing
// before accept, and a test connection would use up its one accept, so
// the kernel's socket table is the signal.
bool wait_listening(Proc &p)
{
    const auto deadline = Clock::now() + default_timeout;
    while (Clock::now() < deadline && p.running()) {
        const auto mine = socket_inodes(p.pid());
        for (const auto &e : tcp_sockets())
            if (e.local_port == chat_port && e.state == tcp_listen && mine.count(e.inode) != 0)
                return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// The inode of the one connected TCP socket of a process (0 if none).
unsigned long connection_of(Proc &p)
{
    const auto mine = socket_inodes(p.pid());
    for (const auto &e : tcp_sockets())
        if (e.state != tcp_listen && mine.count(e.inode) != 0)
            return e.inode;
    return 0;
}

// Waits until a connection has left the kernel's table: a reset has
// reached it and closed it.
bool wait_closed(unsigned long inode)
{
    const auto deadline = Clock::now() + default_timeout;
    while (Clock::now() < deadline) {
        bool present = false;
        for (const auto &e : tcp_sockets())
            present = present || e.inode == inode;
        if (!present)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// ---- Raw sockets that play one side ----

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket &operator=(Socket &&o) noexcept
    {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Socket() { close(); }
    int fd() const { return fd_; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset (RST) in place of the orderly end (FIN).
    void reset()
    {
        const linger abort_now{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
        close();
    }

private:
    int fd_;
};

sockaddr_in chat_address()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(chat_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on 127.0.0.1:6440, where chat_client connects.
Socket raw_listen()
{
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);   // earlier chats in TIME_WAIT
    const sockaddr_in a = chat_address();
    if (bind(s.fd(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(s.fd(), 1) != 0) {
        ADD_FAILURE() << "raw listener on port 6440: " << strerror(errno);
        s.close();
    }
    return s;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(default_timeout.count())) == 1;
}

Socket raw_accept(const Socket &listener)
{
    if (!readable(listener.fd())) {
        ADD_FAILURE() << "no connection came";
        return Socket();
    }
    return Socket(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

Socket raw_connect()
{
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = chat_address();
    if (connect(s.fd(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "connecting to port 6440: " << strerror(errno);
        s.close();
    }
    return s;
}

// Reads one whole block (fewer bytes only if the peer ends first).
std::string read_block(const Socket &s)
{
    std::string got;
    char buf[block_size];
    while (got.size() < block_size && readable(s.fd())) {
        const ssize_t n = read(s.fd(), buf, block_size - got.size());
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

void write_block(const Socket &s, const std::string &bytes)
{
    ASSERT_EQ(write(s.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// ---- The two programs as two terminals ----

enum class Who { server, client };

struct Turn {
    Who who;
    std::string typed;   // "" types nothing: the program reads the rest of a cut line by itself
    bool then_end_input = false;
};

class Chat : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(listening(chat_port)) << "something already listens on port 6440";
    }

    void start_server()
    {
        server = std::make_unique<Proc>(std::vector<std::string>{program("chat_server")});
        ASSERT_TRUE(wait_listening(*server)) << "the server never listened; stderr: " << server->err();
    }

    void start_chat()
    {
        ASSERT_NO_FATAL_FAILURE(start_server());
        client = std::make_unique<Proc>(std::vector<std::string>{program("chat_client")});
    }

    // At each turn, waits for that side's prompt and types its line.
    testing::AssertionResult play(const std::vector<Turn> &turns)
    {
        for (std::size_t k = 0; k < turns.size(); ++k) {
            Proc &p = turns[k].who == Who::server ? *server : *client;
            if (!p.expect(me))
                return testing::AssertionFailure()
                       << "turn " << k << ": no prompt from the "
                       << (turns[k].who == Who::server ? "server" : "client") << "; it printed: \""
                       << p.pending() << "\", stderr: \"" << p.err() << "\"";
            if (!turns[k].typed.empty())
                p.send(turns[k].typed);
            if (turns[k].then_end_input)
                p.close_stdin();
        }
        return testing::AssertionSuccess();
    }

    std::unique_ptr<Proc> server, client;
};

TEST_F(Chat, ClientSaysByeAndEndsAfterTheServersAnswer)
{
    ASSERT_NO_FATAL_FAILURE(start_chat());
    ASSERT_TRUE(play({{Who::client, "hello\n"},
                      {Who::server, "hi there\n"},
                      {Who::client, "how are you?\n"},
                      {Who::server, "fine\n"},
                      {Who::client, "bye\n"},
                      {Who::server, "see you\n"}}));
    EXPECT_EQ(client->wait(), exited(0));
    EXPECT_EQ(client->out(), me + client_waits + client_shows("hi there\n") +   //
                                 me + client_waits + client_shows("fine\n") +   //
                                 me + client_waits + client_shows("see you\n"));
    EXPECT_EQ(client->err(), "");
    // A received "bye\n" ends nothing: the server answers it and then
    // meets the end of the connection.
    EXPECT_EQ(server->wait(), exited(0));
    EXPECT_EQ(server->out(), server_waits + server_shows("hello\n") + me +          //
                                 server_waits + server_shows("how are you?\n") + me +   //
                                 server_waits + server_shows("bye\n") + me + server_waits);
    EXPECT_EQ(server->err(), client_gone);
}

TEST_F(Chat, ServerSaysByeAndEndsTheClientPromptsAgain)
{
    ASSERT_NO_FATAL_FAILURE(start_chat());
    ASSERT_TRUE(play({{Who::client, "hello\n"}, {Who::server, "bye\n"}}));
    EXPECT_EQ(server->wait(), exited(0));
    EXPECT_EQ(server->out(), server_waits + server_shows("hello\n") + me);
    EXPECT_EQ(server->err(), "");
    // The client shows the "bye\n" like any line; its next turn finds the
    // connection closed.
    ASSERT_TRUE(play({{Who::client, "still there?\n"}}));
    EXPECT_EQ(client->wait(), exited(0));
    EXPECT_EQ(client->out(), me + client_waits + client_shows("bye\n") + me + client_waits);
    EXPECT_EQ(client->err(), server_gone);
}

TEST_F(Chat, OnlyTheExactByeLineEndsAChat)
{
    ASSERT_NO_FATAL_FAILURE(start_chat());
    // Each side sends near misses; the last ones lack the newline (the
    // input ends without one).
    ASSERT_TRUE(play({{Who::client, "BYE\n"},
                      {Who::server, "Bye\n"},
                      {Who::client, "bye \n"},
                      {Who::server, " bye\n"},
                      {Who::client, "bye\r\n"},
                      {Who::server, "byebye\n"},
                      {Who::client, "bye", true},
                      {Who::server, "bye", true}}));
    ASSERT_TRUE(client->expect(me)) << client->pending();   // still chatting
    EXPECT_EQ(client->wait(), exited(0));
    EXPECT_EQ(client->out(), me + client_waits + client_shows("Bye\n") +        //
                                 me + client_waits + client_shows(" bye\n") +   //
                                 me + client_waits + client_shows("byebye\n") + //
                                 me + client_waits + client_shows("bye") + me);
    EXPECT_EQ(client->err(), "fgets error\n: Success\n");
    EXPECT_EQ(server->wait(), exited(0));
    EXPECT_EQ(server->out(), server_waits + server_shows("BYE\n") + me +      //
                                 server_waits + server_shows("bye \n") + me +   //
                                 server_waits + server_shows("bye^M\n") + me +  //
                                 server_waits + server_shows("bye") + me + server_waits);
    EXPECT_EQ(server->err(), client_gone);
}

TEST_F(Chat, LongLinesGoAsTwoBlocksAtTwoTurns)
{
    std::string from_client, from_server;
    for (int k = 0; k < 150; ++k) {
        from_client += static_cast<char>('0' + k % 10);
        from_server += static_cast<char>('a' + k % 26);
    }
    ASSERT_NO_FATAL_FAILURE(start_chat());
    // At its next turn a side sends the rest of its cut line at once,
    // without waiting for its user.
    ASSERT_TRUE(play({{Who::client, from_client + "\n"},
                      {Who::server, "ok 1\n"},
                      {Who::client, ""},
                      {Who::server, "ok 2\n"},
                      {Who::client, "x\n"},
                      {Who::server, from_server + "\n"},
                      {Who::client, "y\n"},
                      {Who::server, ""},
                      {Who::client, "bye\n"},
                      {Who::server, "bye\n"}}));
    EXPECT_EQ(client->wait(), exited(0));
    EXPECT_EQ(client->out(), me + client_waits + client_shows("ok 1\n") +                          //
                                 me + client_waits + client_shows("ok 2\n") +                      //
                                 me + client_waits + client_shows(from_server.substr(0, 99)) +     //
                                 me + client_waits + client_shows(from_server.substr(99) + "\n") + //
                                 me + client_waits + client_shows("bye\n"));
    EXPECT_EQ(client->err(), "");
    EXPECT_EQ(server->wait(), exited(0));
    EXPECT_EQ(server->out(), server_waits + server_shows(from_client.substr(0, 99)) + me +          //
                                 server_waits + server_shows(from_client.substr(99) + "\n") + me +  //
                                 server_waits + server_shows("x\n") + me +                          //
                                 server_waits + server_shows("y\n") + me +                          //
                                 server_waits + server_shows("bye\n") + me);
    EXPECT_EQ(server->err(), "");
}

TEST_F(Chat, ServerInputEndsTheClientSeesTheConnectionClose)
{
    ASSERT_NO_FATAL_FAILURE(start_chat());
    ASSERT_TRUE(play({{Who::client, "hello\n"}, {Who::server, "", true}}));
    EXPECT_EQ(server->wait(), exited(0));
    EXPECT_EQ(server->out(), server_waits + server_shows("hello\n") + me);
    EXPECT_EQ(server->err(), "fgets error\n: Success\n");
    EXPECT_EQ(client->wait(), exited(0));
    EXPECT_EQ(client->out(), me + client_waits);
    EXPECT_EQ(client->err(), server_gone);
}

TEST_F(Chat, ClientWithoutServerCannotConnect)
{
    const auto r = run({program("chat_client")});
    EXPECT_EQ(r.exit, exited(1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "connectt error\n: Connection refused\n");
}

TEST_F(Chat, ServerEndsWhenThePortIsTaken)
{
    const Socket holder = raw_listen();
    ASSERT_GE(holder.fd(), 0);
    const auto r = run({program("chat_server")});
    EXPECT_EQ(r.exit, exited(1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "bind error\n: Address already in use\n");
}

// A chat that the server closes first leaves its end of the connection
// waiting in the kernel for a minute; the next server binds all the same.
TEST_F(Chat, TwoChatsBackToBack)
{
    ASSERT_NO_FATAL_FAILURE(start_chat());
    ASSERT_TRUE(play({{Who::client, "hello\n"}, {Who::server, "bye\n"}}));
    EXPECT_EQ(server->wait(), exited(0));
    ASSERT_TRUE(play({{Who::client, "", true}}));
    EXPECT_EQ(client->wait(), exited(0));
    bool lingering = false;
    for (const auto &e : tcp_sockets())
        lingering = lingering || (e.local_port == chat_port && e.state != tcp_listen);
    ASSERT_TRUE(lingering) << "the first chat left no connection on port 6440";

    ASSERT_NO_FATAL_FAILURE(start_chat());
    ASSERT_TRUE(play({{Who::client, "hello again\n"},
                      {Who::server, "welcome back\n"},
                      {Who::client, "bye\n"},
                      {Who::server, "bye\n"}}));
    EXPECT_EQ(server->wait(), exited(0));
    EXPECT_EQ(server->out(), server_waits + server_shows("hello again\n") + me +  //
                                 server_waits + server_shows("bye\n") + me);
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(client->wait(), exited(0));
    EXPECT_EQ(client->out(), me + client_waits + client_shows("welcome back\n") +  //
                                 me + client_waits + client_shows("bye\n"));
    EXPECT_EQ(client->err(), "");
}

// ---- The address: CHAT_HOST ----

// The loopback addresses other than 127.0.0.1 reach this host too: a chat
// at 127.0.0.2 works, and a client sent to 127.0.0.3 finds nobody there.
Options at_host(const std::string &host)
{
    Options o;
    o.env["CHAT_HOST"] = host;
    return o;
}

// True when a socket listens on port 6440 at the given address, written
// as in /proc/net/tcp (127.0.0.2 is 0200007F).
bool listens_at(const std::string &hex_address)
{
    for (const auto &e : tcp_sockets())
        if (e.local_address == hex_address && e.local_port == chat_port && e.state == tcp_listen)
            return true;
    return false;
}

TEST_F(Chat, ChatAtAnotherAddress)
{
    server = std::make_unique<Proc>(std::vector<std::string>{program("chat_server")}, at_host("127.0.0.2"));
    ASSERT_TRUE(wait_listening(*server)) << server->err();
    EXPECT_TRUE(listens_at("0200007F"));
    EXPECT_FALSE(listens_at("0100007F"));

    // Sent elsewhere, a client is refused.
    const auto stray = run({program("chat_client")}, "", at_host("127.0.0.3"));
    EXPECT_EQ(stray.exit, exited(1));
    EXPECT_EQ(stray.out, "");
    EXPECT_EQ(stray.err, "connectt error\n: Connection refused\n");

    client = std::make_unique<Proc>(std::vector<std::string>{program("chat_client")}, at_host("127.0.0.2"));
    ASSERT_TRUE(play({{Who::client, "hello from .2\n"}, {Who::server, "bye\n"}}));
    EXPECT_EQ(server->wait(), exited(0));
    EXPECT_EQ(server->out(), server_waits + server_shows("hello from .2\n") + me);
    EXPECT_EQ(server->err(), "");
    ASSERT_TRUE(play({{Who::client, "", true}}));
    EXPECT_EQ(client->wait(), exited(0));
    EXPECT_EQ(client->out(), me + client_waits + client_shows("bye\n") + me);
}

// A CHAT_HOST that is not a dotted IPv4 address is refused with one line
// naming it (its bytes escaped), status 1, before any socket is made.
TEST_F(Chat, BadChatHostIsRefusedBeforeAnySocket)
{
    const std::string strace = which("strace");
    const std::pair<std::string, std::string> cases[] = {
        {"300.1.1.1", "300.1.1.1"}, {"abc", "abc"}, {"", ""}, {"1.2.3", "1.2.3"},
        {"1.2.3.4.5", "1.2.3.4.5"}, {" 127.0.0.1", " 127.0.0.1"}, {"127.0.0.1 ", "127.0.0.1 "},
        {"localhost", "localhost"}, {"::1", "::1"}, {"\x1b[31m", "^[[31m"},
    };
    for (const char *prog : {"chat_server", "chat_client"}) {
        for (const auto &[value, shown] : cases) {
            TempDir dir;
            std::vector<std::string> argv = {program(prog)};
            Options o = at_host(value);
            if (!strace.empty()) {
                // Every socket call the program makes, in a log of its own.
                argv.insert(argv.begin(), {strace, "-f", "-qq", "-e", "trace=%network", "-o", dir.file("calls")});
                o.program_at = 7;
                // LeakSanitizer cannot work under a tracer (AddressSanitizer
                // build): it would end the program with an error of its own.
                const char *asan = getenv("ASAN_OPTIONS");
                o.env["ASAN_OPTIONS"] = (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0";
            }
            const auto r = run(argv, "", o);
            EXPECT_EQ(r.exit, exited(1)) << prog << " " << value;
            EXPECT_EQ(r.out, "") << prog << " " << value;
            EXPECT_EQ(r.err, "CHAT_HOST=\"" + shown + "\" is not an IPv4 address in dotted form (such as 192.168.1.20)\n")
                << prog << " " << value;
            if (!strace.empty()) {
                EXPECT_EQ(dir.read("calls"), "") << prog << " " << value;
            }
        }
    }
    EXPECT_FALSE(listening(chat_port));
}

// ---- Against a raw peer ----

TEST_F(Chat, ServerAgainstARawClient)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    Socket peer = raw_connect();
    ASSERT_GE(peer.fd(), 0);

    // A block without any terminator is shown as its 100 bytes.
    ASSERT_NO_FATAL_FAILURE(write_block(peer, std::string(block_size, 'A')));
    ASSERT_TRUE(server->expect(me));
    server->send("a longer line\n");
    EXPECT_EQ(read_block(peer), block_of("a longer line\n"));   // zero-filled behind the text

    // Behind the terminator of a block: bytes that mean nothing.
    std::string hi = "hi\n";
    hi += '\0';
    ASSERT_NO_FATAL_FAILURE(write_block(peer, hi + std::string(block_size - 4, 'Z')));
    ASSERT_TRUE(server->expect(me));
    server->send("x\n");
    const std::string answer = read_block(peer);
    EXPECT_EQ(answer.size(), block_size);
    EXPECT_EQ(answer.substr(0, answer.find('\0')), "x\n");

    peer.close();
    EXPECT_EQ(server->wait(), exited(0));
    EXPECT_EQ(server->out(), server_waits + server_shows(std::string(block_size, 'A')) + me +  //
                                 server_waits + server_shows("hi\n") + me + server_waits);
    EXPECT_EQ(server->err(), client_gone);
}

TEST_F(Chat, ClientAgainstARawServer)
{
    const Socket listener = raw_listen();
    ASSERT_GE(listener.fd(), 0);
    client = std::make_unique<Proc>(std::vector<std::string>{program("chat_client")});
    Socket peer = raw_accept(listener);
    ASSERT_GE(peer.fd(), 0);

    ASSERT_TRUE(client->expect(me));
    client->send("a longer line\n");
    EXPECT_EQ(read_block(peer), block_of("a longer line\n"));

    // A block without any terminator is shown as its 100 bytes.
    ASSERT_NO_FATAL_FAILURE(write_block(peer, std::string(block_size, 'B')));
    ASSERT_TRUE(client->expect(me));
    client->send("x\n");
    EXPECT_EQ(read_block(peer), block_of("x\n"));   // nothing of the longer line behind it

    // Behind the terminator of a block: bytes that mean nothing.
    std::string hi = "hi\n";
    hi += '\0';
    ASSERT_NO_FATAL_FAILURE(write_block(peer, hi + std::string(block_size - 4, 'Z')));
    ASSERT_TRUE(client->expect(me));

    peer.close();
    client->send("anyone?\n");
    EXPECT_EQ(client->wait(), exited(0));
    EXPECT_EQ(client->out(), me + client_waits + client_shows(std::string(block_size, 'B')) +  //
                                 me + client_waits + client_shows("hi\n") + me + client_waits);
    EXPECT_EQ(client->err(), server_gone);
}

// What a hostile peer sends and what the other side shows of it: the
// bytes a terminal would obey, escaped; the text around them intact; the
// line end of the block kept.
struct HostileBlock {
    const char *what;
    std::string sent;    // the block's text (a block of 100 bytes has no terminator)
    std::string shown;
};

const std::vector<HostileBlock> hostile_blocks = {
    {"clear screen", "\x1b[2J\x1b[Hcleared\n", "^[[2J^[[Hcleared\n"},
    {"colour", "\x1b[31mred\x1b[0m\n", "^[[31mred^[[0m\n"},
    {"window title", "\x1b]0;owned\a\n", "^[]0;owned^G\n"},
    {"forged line", "ok\rserver : forged\n", "ok^Mserver : forged\n"},
    {"inner line end", "two\nlines\n", "two^Jlines\n"},
    {"bell and DEL", "ring\a\a del\x7f\n", "ring^G^G del^?\n"},
    {"lone C1 byte", "csi\x9b" "31m red\n", "csi\\x9b31m red\n"},
    {"UTF-8", "na\xc3\xafve caf\xc3\xa9 \xe6\x97\xa5\n", "na\xc3\xafve caf\xc3\xa9 \xe6\x97\xa5\n"},
    {"no terminator", std::string(99, 'A') + "\x1b", std::string(99, 'A') + "^["},
};

TEST_F(Chat, HostileBlocksReachTheServersTerminalEscaped)
{
    ASSERT_NO_FATAL_FAILURE(start_server());
    Socket peer = raw_connect();
    ASSERT_GE(peer.fd(), 0);
    std::string expected = server_waits;
    for (const auto &b : hostile_blocks) {
        ASSERT_NO_FATAL_FAILURE(write_block(peer, block_of(b.sent)));
        ASSERT_TRUE(server->expect(me)) << b.what;
        server->send("ok\n");
        EXPECT_EQ(read_block(peer), block_of("ok\n")) << b.what;
        expected += server_shows(b.shown) + me + server_waits;
    }
    peer.close();
    EXPECT_EQ(server->wait(), exited(0));
    EXPECT_EQ(server->out(), expected);
    EXPECT_EQ(terminal_safe::first_unsafe(server->out()), "");
    EXPECT_EQ(server->err(), client_gone);
}

TEST_F(Chat, HostileBlocksReachTheClientsTerminalEscaped)
{
    const Socket listener = raw_listen();
    ASSERT_GE(listener.fd(), 0);
    client = std::make_unique<Proc>(std::vector<std::string>{program("chat_client")});
    Socket peer = raw_accept(listener);
    ASSERT_GE(peer.fd(), 0);
    std::string expected;
    for (const auto &b : hostile_blocks) {
        ASSERT_TRUE(client->expect(me)) << b.what;
        client->send("go on\n");
        EXPECT_EQ(read_block(peer), block_of("go on\n")) << b.what;
        ASSERT_NO_FATAL_FAILURE(write_block(peer, block_of(b.sent)));
        expected += me + client_waits + client_shows(b.shown);
    }
    ASSERT_TRUE(client->expect(me));
    peer.close();
    client->send("anyone?\n");
    EXPECT_EQ(client->wait(), exited(0));
    EXPECT_EQ(client->out(), expected + me + client_waits);
    EXPECT_EQ(terminal_safe::first_unsafe(client->out()), "");
    EXPECT_EQ(client->err(), server_gone);
}

// A connection reset by the peer fails the call that meets it; the
// program reports it and ends with status 0.
TEST_F(Chat, ResetWhileWaitingForTheOtherSide)
{
    {
        ASSERT_NO_FATAL_FAILURE(start_server());
        Socket peer = raw_connect();
        ASSERT_TRUE(server->expect(server_waits));
        peer.reset();
        EXPECT_EQ(server->wait(), exited(0));
        EXPECT_EQ(server->out(), server_waits);
        EXPECT_EQ(server->err(), "read error\n: Connection reset by peer\n");
    }
    {
        const Socket listener = raw_listen();
        client = std::make_unique<Proc>(std::vector<std::string>{program("chat_client")});
        Socket peer = raw_accept(listener);
        ASSERT_TRUE(client->expect(me));
        client->send("hello\n");
        EXPECT_EQ(read_block(peer), block_of("hello\n"));
        peer.reset();
        EXPECT_EQ(client->wait(), exited(0));
        EXPECT_EQ(client->out(), me + client_waits);
        EXPECT_EQ(client->err(), "read error\n: Connection reset by peer\n");
    }
}

TEST_F(Chat, ResetWhileTheUserTypes)
{
    {
        ASSERT_NO_FATAL_FAILURE(start_server());
        Socket peer = raw_connect();
        ASSERT_NO_FATAL_FAILURE(write_block(peer, block_of("hello\n")));
        ASSERT_TRUE(server->expect(me));
        const unsigned long conn = connection_of(*server);
        ASSERT_NE(conn, 0u);
        peer.reset();
        ASSERT_TRUE(wait_closed(conn));
        server->send("hi\n");
        EXPECT_EQ(server->wait(), exited(0));
        EXPECT_EQ(server->out(), server_waits + server_shows("hello\n") + me);
        EXPECT_EQ(server->err(), "write error\n: Connection reset by peer\n");
    }
    {
        const Socket listener = raw_listen();
        client = std::make_unique<Proc>(std::vector<std::string>{program("chat_client")});
        Socket peer = raw_accept(listener);
        ASSERT_TRUE(client->expect(me));
        client->send("hello\n");
        EXPECT_EQ(read_block(peer), block_of("hello\n"));
        ASSERT_NO_FATAL_FAILURE(write_block(peer, block_of("hi\n")));
        ASSERT_TRUE(client->expect(me));
        const unsigned long conn = connection_of(*client);
        ASSERT_NE(conn, 0u);
        peer.reset();
        ASSERT_TRUE(wait_closed(conn));
        client->send("still there?\n");
        EXPECT_EQ(client->wait(), exited(0));
        EXPECT_EQ(client->out(), me + client_waits + client_shows("hi\n") + me + client_waits);
        EXPECT_EQ(client->err(), "write error\n: Connection reset by peer\n");
    }
}

// ---- Load ----

// "" when equal, else the first line that differs (outputs too long to print).
std::string first_difference(const std::string &got, const std::string &want)
{
    const auto g = lines(got), w = lines(want);
    for (std::size_t k = 0; k < std::max(g.size(), w.size()); ++k) {
        const std::string a = k < g.size() ? g[k] : "(nothing)", b = k < w.size() ? w[k] : "(nothing)";
        if (a != b)
            return "line " + std::to_string(k + 1) + ": \"" + a + "\", expected \"" + b + "\"";
    }
    return got == want ? "" : "differs in the last line's end";
}

// Ten thousand turns, all typed ahead on both sides: the chat's own turn
// taking paces them. Every line arrives, whole and in order.
TEST_F(Chat, TenThousandTurns)
{
    constexpr int turns = 10000;
    // A line of 5 to 98 characters and its newline: always one block.
    const auto line = [](char side, int k) {
        std::string s = side + std::to_string(k) + ' ';
        const std::size_t length = 5 + static_cast<std::size_t>(k) * 37 % 94;
        for (std::size_t c = s.size(); c < length; ++c)
            s += static_cast<char>('a' + (static_cast<std::size_t>(k) + c) % 26);
        return s + "\n";
    };
    std::string client_in, server_in, client_out, server_out;
    for (int k = 0; k < turns; ++k) {
        const std::string c = k + 1 < turns ? line('c', k) : "bye\n";
        const std::string s = k + 1 < turns ? line('s', k) : "bye\n";
        client_in += c;
        server_in += s;
        client_out += me + client_waits + client_shows(s);
        server_out += server_waits + server_shows(c) + me;
    }
    ASSERT_NO_FATAL_FAILURE(start_chat());
    std::thread type_client([&] { client->send(client_in); });
    std::thread type_server([&] { server->send(server_in); });
    EXPECT_EQ(client->wait(120s), exited(0));
    EXPECT_EQ(server->wait(120s), exited(0));
    client->kill(SIGKILL);   // a hung chat: end it, so that the typing ends too
    server->kill(SIGKILL);
    type_client.join();
    type_server.join();
    EXPECT_EQ(first_difference(client->out(), client_out), "");
    EXPECT_EQ(first_difference(server->out(), server_out), "");
    EXPECT_EQ(client->err(), "");
    EXPECT_EQ(server->err(), "");
}

} // namespace
