// queue_chat against its partner queue_host, and against a partner played
// by the test itself, which sees the exact bytes of every message.
#include "shm_ipc.h"
#include "terminal_safe.h"

#include <sys/syscall.h>

#include <atomic>
#include <csignal>
#include <functional>

using namespace driver;
using namespace ipc;

namespace {

// Its own names where it runs in a room.
const bool private_names = in_room();

const std::string jerry = "jerry : ";
const std::string tom = "tom : ";

class Mq : public NamesTest {
protected:
    void SetUp() override
    {
        NamesTest::SetUp();
        RecordProperty("private_names", private_names ? "yes" : "no");
    }
};

// The other side of queue_chat, played by the test: it creates the queue
// and removes it at the end.
class Peer {
public:
    explicit Peer(long msgsize)
    {
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = msgsize;
        q_ = mq_open(mq_name, O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
        if (q_ == static_cast<mqd_t>(-1))
            ADD_FAILURE() << "mq_open: " << strerror(errno);
    }
    ~Peer()
    {
        mq_close(q_);
        mq_unlink(mq_name);
    }

    void send(std::string_view bytes)
    {
        EXPECT_EQ(mq_send(q_, bytes.data(), bytes.size(), 0), 0) << strerror(errno);
    }
    // A text with its NUL.
    void say(const std::string &text) { send(std::string_view(text.c_str(), text.size() + 1)); }

    long waiting() const
    {
        mq_attr attr{};
        mq_getattr(q_, &attr);
        return attr.mq_curmsgs;
    }

    // Takes a message that is already in the queue ("" when there is none).
    std::string take()
    {
        std::string buf(64 * 1024, '\0');
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const ssize_t n = mq_timedreceive(q_, buf.data(), buf.size(), nullptr, &now);
        return n < 0 ? std::string() : buf.substr(0, static_cast<std::size_t>(n));
    }

    // Waits in mq_receive first, then does action (typing a line into
    // queue_chat): the message that queue_chat sends comes here, not back
    // to queue_chat itself.
    std::string receive_around(const std::function<void()> &action)
    {
        std::atomic<pid_t> tid{0};
        std::string got;
        std::thread t([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            std::string buf(64 * 1024, '\0');
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 20;
            const ssize_t n = mq_timedreceive(q_, buf.data(), buf.size(), nullptr, &until);
            if (n >= 0)
                got = buf.substr(0, static_cast<std::size_t>(n));
        });
        while (tid == 0)
            std::this_thread::yield();
        const bool waiting = eventually(
            [&] { return blocked_call(getpid(), tid.load()).call == "mq_timedreceive"; }, default_timeout, 1ms);
        EXPECT_TRUE(waiting);
        action();
        t.join();
        return got;
    }

private:
    mqd_t q_ = static_cast<mqd_t>(-1);
};

// A 32-byte text buffer as queue_chat sends it: the line and its NUL over
// what was there before.
std::string overlay(std::string buffer, const std::string &line)
{
    buffer.replace(0, line.size() + 1, std::string_view(line.c_str(), line.size() + 1));
    return buffer;
}

// ---- Against queue_host ----

// True once the host waits in mq_receive.
bool host_receiving(Proc &host)
{
    return eventually([&] { return blocked_in(host.pid(), {"mq_timedreceive"}); }, default_timeout, 1ms);
}

TEST_F(Mq, ChatWithTheHostTakesTurns)
{
    Proc host({program("queue_host")});
    ASSERT_TRUE(host.expect(tom));
    ASSERT_TRUE(mq_exists()) << "the host creates the queue before its first prompt";
    Proc chat({program("queue_chat")});

    const std::vector<std::pair<std::string, std::string>> turns = {
        {"hello jerry\n", "hi tom\n"},
        {"how are you?", "fine, and you?\n"},
        {"\n", "Bye\n"},   // only the exact "bye" ends
    };
    std::string host_out = tom, chat_out;
    for (const auto &[said, answered] : turns) {
        host.send(said + (said.back() == '\n' ? "" : "\n"));
        const std::string line = said.back() == '\n' ? said : said + "\n";
        ASSERT_TRUE(chat.expect(tom + line + "\n" + jerry));
        chat_out += tom + line + "\n" + jerry;
        // The host must be back in its receive before jerry answers.
        ASSERT_TRUE(host_receiving(host));
        chat.send(answered);
        ASSERT_TRUE(host.expect(jerry + answered + "\n" + tom));
        host_out += jerry + answered + "\n" + tom;
    }

    // The host's "bye" is sent and ends the host, which removes the name.
    host.send("bye\n");
    EXPECT_EQ(host.wait(), exited(0));
    EXPECT_FALSE(mq_exists());
    ASSERT_TRUE(chat.expect(tom + "bye\n\n" + jerry));
    chat_out += tom + "bye\n\n" + jerry;
    chat.send("bye\n");
    EXPECT_EQ(chat.wait(), exited(0));

    EXPECT_EQ(host.out(), host_out);
    EXPECT_EQ(chat.out(), chat_out);
    EXPECT_EQ(host.err() + chat.err(), "");
}

// The host never takes its own message: it waits until the other side has
// taken it, however long that takes.
TEST_F(Mq, HostWaitsUntilItsMessageIsTaken)
{
    Proc host({program("queue_host")});
    ASSERT_TRUE(host.expect(tom));
    const mqd_t q = mq_open(mq_name, O_RDWR);
    ASSERT_NE(q, static_cast<mqd_t>(-1));
    mq_attr attr{};
    ASSERT_EQ(mq_getattr(q, &attr), 0);
    EXPECT_GE(attr.mq_msgsize, 32);

    host.send("anyone there?\n");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(mq_getattr(q, &attr), 0);
    EXPECT_EQ(attr.mq_curmsgs, 1) << "the host took its own message";

    std::string buf(static_cast<std::size_t>(attr.mq_msgsize), '\0');
    const ssize_t n = mq_receive(q, buf.data(), buf.size(), nullptr);
    EXPECT_EQ(buf.substr(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              std::string("anyone there?\n", 15));

    // A message that fills the whole size without a NUL is shown as it is.
    ASSERT_TRUE(host_receiving(host));
    const std::string full(static_cast<std::size_t>(attr.mq_msgsize), 'z');
    ASSERT_EQ(mq_send(q, full.data(), full.size(), 0), 0);
    ASSERT_TRUE(host.expect(jerry + full + "\n" + tom));
    mq_close(q);

    host.close_stdin();
    EXPECT_EQ(host.wait(), exited(0));
    EXPECT_EQ(host.out(), tom + jerry + full + "\n" + tom + "fgets error\n");
    EXPECT_FALSE(mq_exists());
}

// Interrupted (Ctrl-C), terminated, its terminal closed (SIGHUP) or at the
// end of its input, the host still removes the queue's name.
struct HostEndCase {
    const char *name;
    const char *typed;   // before the end
    int signal;          // 0: the input ends
    const char *out;
    Exit exit;
};
void PrintTo(const HostEndCase &c, std::ostream *os) { *os << c.name; }

class HostEnd : public Mq, public testing::WithParamInterface<HostEndCase> {};

TEST_P(HostEnd, RemovesTheQueue)
{
    const auto &c = GetParam();
    Proc host({program("queue_host")});
    ASSERT_TRUE(host.expect(tom));
    host.send(c.typed);
    if (*c.typed != '\0') {
        // Its message is out and it waits for it to be taken.
        const mqd_t q = mq_open(mq_name, O_RDONLY);
        mq_attr attr{};
        for (int i = 0; i < 2000 && mq_getattr(q, &attr) == 0 && attr.mq_curmsgs == 0; ++i)
            std::this_thread::sleep_for(1ms);
        mq_close(q);
        EXPECT_EQ(attr.mq_curmsgs, 1);
    }
    if (c.signal != 0)
        host.kill(c.signal);
    else
        host.close_stdin();
    EXPECT_EQ(host.wait(), c.exit);
    EXPECT_EQ(host.out(), c.out);
    EXPECT_FALSE(mq_exists());
}

INSTANTIATE_TEST_SUITE_P(
    , HostEnd,
    testing::Values(HostEndCase{"end_of_input", "", 0, "tom : fgets error\n", exited(0)},
                    HostEndCase{"interrupt_at_prompt", "", SIGINT, "tom : ", killed_by(SIGINT)},
                    HostEndCase{"interrupt_while_waiting", "hi\n", SIGINT, "tom : ",
                                killed_by(SIGINT)},
                    HostEndCase{"terminate_while_waiting", "hi\n", SIGTERM, "tom : ",
                                killed_by(SIGTERM)},
                    HostEndCase{"hangup_at_prompt", "", SIGHUP, "tom : ", killed_by(SIGHUP)},
                    HostEndCase{"hangup_while_waiting", "hi\n", SIGHUP, "tom : ", killed_by(SIGHUP)}),
    [](const auto &info) { return std::string(info.param.name); });

// A queue left by a host that was killed holds messages of no chat: the
// next host replaces it.
TEST_F(Mq, HostReplacesALeftoverQueue)
{
    {
        Peer old(8);
        old.say("stale");
        Proc host({program("queue_host")});
        ASSERT_TRUE(host.expect(tom));
        const mqd_t q = mq_open(mq_name, O_RDONLY);
        ASSERT_NE(q, static_cast<mqd_t>(-1));
        mq_attr attr{};
        ASSERT_EQ(mq_getattr(q, &attr), 0);
        mq_close(q);
        EXPECT_EQ(attr.mq_msgsize, 32);
        EXPECT_EQ(attr.mq_curmsgs, 0);
        host.close_stdin();
        EXPECT_EQ(host.wait(), exited(0));
    }
    EXPECT_FALSE(mq_exists());
}

// ---- Against a partner played by the test ----

TEST_F(Mq, SendsTheWhole32ByteBuffer)
{
    Peer peer(32);
    Proc chat({program("queue_chat")});

    peer.say("hello\n");
    ASSERT_TRUE(chat.expect(tom + "hello\n\n" + jerry));
    std::string buffer(32, '\0');
    for (const std::string line : {"a longer line\n", "ab\n", "\n"}) {
        const std::string got = peer.receive_around([&] { chat.send(line); });
        buffer = overlay(buffer, line);
        EXPECT_EQ(got, buffer) << "after " << line;
        peer.say("next");
        ASSERT_TRUE(chat.expect(tom + "next\n" + jerry));
    }
    chat.send("bye\n");
    EXPECT_EQ(chat.wait(), exited(0));
    EXPECT_EQ(peer.waiting(), 0) << "bye is not sent";
    EXPECT_EQ(chat.out(), tom + "hello\n\n" + jerry + tom + "next\n" + jerry + tom + "next\n" +
                              jerry + tom + "next\n" + jerry);
}

// A line of more than 31 characters goes out in two messages; the rest is
// read as the next line, sent only after the next message came in.
TEST_F(Mq, LongLineIsSplit)
{
    Peer peer(32);
    Proc chat({program("queue_chat")});
    peer.say("go");
    ASSERT_TRUE(chat.expect(tom + "go\n" + jerry));

    const std::string line = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";   // 40
    // Typed without its line end yet: the rest waits in queue_chat's input.
    const std::string first = peer.receive_around([&] { chat.send(line); });
    EXPECT_EQ(first, std::string(line, 0, 31) + std::string(1, '\0'));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.waiting(), 0) << "the rest went out before tom spoke";

    peer.say("more");
    ASSERT_TRUE(chat.expect(tom + "more\n" + jerry));
    const std::string rest = peer.receive_around([&] { chat.send("\n"); });
    EXPECT_EQ(rest, overlay(first, line.substr(31) + "\n"));

    chat.close_stdin();
    peer.say("end");
    EXPECT_EQ(chat.wait(), exited(0));
    EXPECT_EQ(chat.out(), tom + "go\n" + jerry + tom + "more\n" + jerry + tom + "end\n" + jerry +
                              "fgets error\n");
}

// Only the exact line "bye" ends the chat; anything like it is sent.
TEST_F(Mq, OnlyTheExactByeEnds)
{
    Peer peer(32);
    Proc chat({program("queue_chat")});
    std::string out;
    for (const std::string line : {"Bye\n", "BYE\n", " bye\n", "bye \n", "bye\t\n", "bye!\n",
                                   "byebye\n", "bye\r\n"}) {
        peer.say("?");
        ASSERT_TRUE(chat.expect(tom + "?\n" + jerry));
        out += tom + "?\n" + jerry;
        const std::string got = peer.receive_around([&] { chat.send(line); });
        EXPECT_EQ(got.substr(0, line.size() + 1), std::string(line.c_str(), line.size() + 1));
    }
    // "bye" as the last line of input, without its line end, is sent too.
    peer.say("?");
    ASSERT_TRUE(chat.expect(tom + "?\n" + jerry));
    out += tom + "?\n" + jerry;
    const std::string got = peer.receive_around([&] {
        chat.send("bye");
        chat.close_stdin();
    });
    EXPECT_EQ(got.substr(0, 4), std::string("bye\0", 4));
    peer.say("!");
    EXPECT_EQ(chat.wait(), exited(0));
    EXPECT_EQ(chat.out(), out + tom + "!\n" + jerry + "fgets error\n");
}

// At the end of its input queue_chat stops: nothing is sent again.
TEST_F(Mq, EndOfInputEndsTheChat)
{
    Peer peer(32);
    Proc chat({program("queue_chat")});
    peer.say("one");
    ASSERT_TRUE(chat.expect(tom + "one\n" + jerry));
    const std::string got = peer.receive_around([&] { chat.send("last line\n"); });
    EXPECT_EQ(got.substr(0, 11), std::string("last line\n\0", 11));
    chat.close_stdin();
    peer.say("two");
    EXPECT_EQ(chat.wait(), exited(0));
    EXPECT_EQ(chat.out(), tom + "one\n" + jerry + tom + "two\n" + jerry + "fgets error\n");
    EXPECT_EQ(peer.waiting(), 0) << "the last line was sent again";
}

// Received texts are shown up to their NUL, or to their end where they
// have none, never with bytes of an earlier message.
TEST_F(Mq, ShowsEachMessageAsReceived)
{
    Peer peer(64);
    Proc chat({program("queue_chat")});
    const std::string full(64, 'z');
    const std::vector<std::pair<std::string, std::string>> messages = {
        {std::string("hello world\0junk", 16), "hello world"},
        {"abc", "abc"},   // no NUL
        {full, full},
        {std::string("\0zz", 3), ""},
        {"tab\there\n", "tab\there\n"},
    };
    std::string out;
    for (const auto &[bytes, shown] : messages) {
        peer.send(bytes);
        ASSERT_TRUE(chat.expect(tom + shown + "\n" + jerry));
        out += tom + shown + "\n" + jerry;
        peer.receive_around([&] { chat.send("ok\n"); });
    }
    peer.say("end");
    ASSERT_TRUE(chat.expect(tom + "end\n" + jerry));
    out += tom + "end\n" + jerry;
    chat.send("bye\n");
    EXPECT_EQ(chat.wait(), exited(0));
    EXPECT_EQ(chat.out(), out);
}

// What a hostile partner sends and what the other side shows of it: the
// bytes a terminal would obey, escaped; the text around them intact; the
// line end of the message kept. Each fits the host's 32-byte messages.
const std::vector<std::pair<std::string, std::string>> hostile_messages = {
    {"\x1b[2J\x1b[Hcleared\n", "^[[2J^[[Hcleared\n"},
    {"\x1b]0;owned\a\n", "^[]0;owned^G\n"},
    {"ok\rtom : forged\n", "ok^Mtom : forged\n"},
    {"two\nlines\n", "two^Jlines\n"},
    {"ring\a del\x7f\n", "ring^G del^?\n"},
    {"csi\x9b" "31m red\n", "csi\\x9b31m red\n"},
    {"caf\xc3\xa9 \xe6\x97\xa5\n", "caf\xc3\xa9 \xe6\x97\xa5\n"},
    {std::string(31, 'A') + "\x1b", std::string(31, 'A') + "^["},   // 32 bytes, no NUL
};

TEST_F(Mq, HostileMessagesReachQueueChatEscaped)
{
    Peer peer(32);
    Proc chat({program("queue_chat")});
    std::string out;
    for (const auto &[sent, shown] : hostile_messages) {
        peer.send(sent);
        ASSERT_TRUE(chat.expect(tom + shown + "\n" + jerry)) << chat.pending();
        out += tom + shown + "\n" + jerry;
        peer.receive_around([&] { chat.send("ok\n"); });
    }
    peer.say("end");
    ASSERT_TRUE(chat.expect(tom + "end\n" + jerry));
    chat.send("bye\n");
    EXPECT_EQ(chat.wait(), exited(0));
    EXPECT_EQ(chat.out(), out + tom + "end\n" + jerry);
    EXPECT_EQ(terminal_safe::first_unsafe(chat.out()), "");
}

// The test plays jerry against queue_host.
TEST_F(Mq, HostileMessagesReachQueueHostEscaped)
{
    Proc host({program("queue_host")});
    ASSERT_TRUE(host.expect(tom));
    const mqd_t q = mq_open(mq_name, O_RDWR);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
    std::string out = tom;
    for (const auto &[sent, shown] : hostile_messages) {
        host.send("go on\n");
        char buf[32];
        ASSERT_EQ(mq_receive(q, buf, sizeof buf, nullptr), 7) << "the host's line and its NUL";
        ASSERT_TRUE(host_receiving(host));
        ASSERT_EQ(mq_send(q, sent.data(), sent.size(), 0), 0) << strerror(errno);
        ASSERT_TRUE(host.expect(jerry + shown + "\n" + tom)) << host.pending();
        out += jerry + shown + "\n" + tom;
    }
    mq_close(q);
    host.close_stdin();
    EXPECT_EQ(host.wait(), exited(0));
    EXPECT_EQ(host.out(), out + "fgets error\n");
    EXPECT_EQ(terminal_safe::first_unsafe(host.out()), "");
}

// Sent while nobody waits in a receive, a line comes back to queue_chat.
TEST_F(Mq, TakesItsOwnLineWhenNobodyWaits)
{
    Peer peer(32);
    Proc chat({program("queue_chat")});
    peer.say("x");
    ASSERT_TRUE(chat.expect(tom + "x\n" + jerry));
    chat.send("mine\n");
    ASSERT_TRUE(chat.expect(tom + "mine\n\n" + jerry));
    EXPECT_EQ(peer.waiting(), 0);
    chat.send("bye\n");
    EXPECT_EQ(chat.wait(), exited(0));
}

// Messages of fewer than 32 bytes: every send fails, the chat goes on.
TEST_F(Mq, QueueWithSmallMessagesRefusesEverySend)
{
    Peer peer(16);
    Proc chat({program("queue_chat")});
    peer.say("hi");
    ASSERT_TRUE(chat.expect(tom + "hi\n" + jerry));
    chat.send("hello\n");
    ASSERT_TRUE(chat.expect("mq_Send error\n"));
    EXPECT_EQ(peer.waiting(), 0);
    EXPECT_TRUE(chat.running()) << "it waits for the next message";
    peer.say("again");
    ASSERT_TRUE(chat.expect(tom + "again\n" + jerry));
    chat.send("bye\n");
    EXPECT_EQ(chat.wait(), exited(0));
    EXPECT_EQ(chat.out(),
              tom + "hi\n" + jerry + "mq_Send error\n" + tom + "again\n" + jerry);
}

// Without a queue every call fails, each failure is reported, and the
// user's "bye" still ends it; nothing never received is shown.
TEST_F(Mq, WithoutAQueue)
{
    Proc chat({program("queue_chat")});
    const std::string cycle = "mq_receive error\n" + tom + "\n" + jerry;
    ASSERT_TRUE(chat.expect("mq_open error\n" + cycle));
    chat.send("hello\n");
    ASSERT_TRUE(chat.expect("mq_Send error\n" + cycle));
    chat.send("bye\n");
    EXPECT_EQ(chat.wait(), exited(0));
    EXPECT_EQ(chat.out(), "mq_open error\n" + cycle + "mq_Send error\n" + cycle);
    EXPECT_EQ(chat.err(), "");
    EXPECT_FALSE(mq_exists());
}

} // namespace
