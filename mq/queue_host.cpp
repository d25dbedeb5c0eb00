// queue_host: the other side ("tom") of queue_chat. It creates the message
// queue "/vaxo", speaks first, and then alternates: it shows what it
// receives as "jerry : ..." and sends its user's next line, until its user
// types "bye", which is sent as the last message. It removes the queue's
// name at its end, also when it is interrupted (Ctrl-C), terminated, or
// its terminal is closed (SIGHUP).
//
// One queue carries both directions, so after each send it waits until the
// message has been taken before it receives: otherwise it could take its
// own message back off the queue.
#include "chat_queue.h"
#include "safe_text.h"

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// A text fits in one message with its NUL; queue_chat sends exactly this
// many bytes, so the queue is made no smaller.
constexpr long queue_msgsize = static_cast<long>(text_size);
constexpr long queue_maxmsg = 10;   // the default per-queue limit for users

// Owner-only: nobody else can read the chat or slip messages into it.
constexpr mode_t queue_mode = 0600;

// How often the queue is looked at while waiting for the other side to
// take a message: far below typing speed.
constexpr long poll_interval_ns = 10'000'000;

// Ctrl-C, a kill or a closed terminal while the chat runs: the name is
// removed here, in the handler, so that no moment is left where the signal
// comes between a check of a flag and a blocking call. mq_unlink is a
// single system call. Then the signal ends the process as it would have
// without the handler.
void on_stop(int sig)
{
    mq_unlink(queue_name);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Creates the queue. A queue already under the name is a leftover of a
// host that was killed: its messages belong to no chat, so it is replaced.
mqd_t create_queue()
{
    mq_attr attr{};
    attr.mq_maxmsg = queue_maxmsg;
    attr.mq_msgsize = queue_msgsize;
    mqd_t mq = mq_open(queue_name, O_CREAT | O_EXCL | O_RDWR, queue_mode, &attr);
    if (mq == static_cast<mqd_t>(-1) && errno == EEXIST) {
        mq_unlink(queue_name);
        mq = mq_open(queue_name, O_CREAT | O_EXCL | O_RDWR, queue_mode, &attr);
    }
    return mq;
}

// Waits until no message is left in the queue, that is, until the other
// side has taken ours. False when the queue cannot be looked at.
bool wait_taken(mqd_t mq)
{
    for (;;) {
        mq_attr attr{};
        if (mq_getattr(mq, &attr) == -1) {
            puts("mq_getattr error");
            return false;
        }
        if (attr.mq_curmsgs == 0)
            return true;
        const timespec pause{0, poll_interval_ns};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

int main()
{
    // The stop signals wait until the handler that removes the name is in
    // place, so that the queue is never left behind by a signal.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

    const mqd_t mq = create_queue();
    if (mq == static_cast<mqd_t>(-1)) {
        puts("mq_open error");
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);

    std::array<char, text_size> text{};
    std::array<char, text_size + 1> received{};   // one spare byte, as queue_chat has

    for (;;) {
        printf("tom : ");
        fflush(stdout);
        if (fgets(text.data(), static_cast<int>(text.size()), stdin) == nullptr) {
            puts("fgets error");
            break;
        }

        // The text and its NUL; the queue keeps messages in order.
        if (mq_send(mq, text.data(), strlen(text.data()) + 1, 0) == -1) {
            puts("mq_send error");
            break;
        }
        // "bye" is sent, so that the other side sees the chat end.
        if (strcmp(text.data(), "bye\n") == 0)
            break;

        if (!wait_taken(mq))
            break;
        // Blocked here, this process is the one the other side's next
        // message goes to.
        const ssize_t n = mq_receive(mq, received.data(), received.size(), nullptr);
        if (n == -1) {
            puts("mq_receive error");
            break;
        }
        // Shown up to its NUL, never past the bytes received, and escaped:
        // the other side must not be able to send the terminal commands.
        fputs("jerry : ", stdout);
        put_safe_text(stdout, received.data(), strnlen(received.data(), static_cast<std::size_t>(n)), true);
        putchar('\n');
    }

    mq_close(mq);
    // Later opens fail; the other side keeps its descriptor and can still
    // take the last message.
    mq_unlink(queue_name);
    return 0;
}
