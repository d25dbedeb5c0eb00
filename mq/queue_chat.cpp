// queue_chat: one side ("jerry") of a two-party chat over the POSIX message
// queue "/vaxo". It waits for a message from the other side ("tom",
// queue_host), shows it, reads its user's line and sends it, in strict
// turns, until its user types "bye". One queue carries both directions, so
// the other side must already wait in its receive when this one sends.
#include "chat_queue.h"
#include "safe_text.h"

#include <fcntl.h>
#include <mqueue.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Receive buffer size when the queue's attributes could not be read (the
// queue was not opened): room for the texts this program sends itself.
constexpr long fallback_msgsize = static_cast<long>(text_size);

} // namespace

int main()
{
    // Zero-filled: the bytes of a sent message behind the NUL that no line
    // has written are zeros.
    std::array<char, text_size> text{};

    // The other side creates the queue; this one only opens it.
    const mqd_t mq = mq_open(queue_name, O_RDWR);
    if (mq == static_cast<mqd_t>(-1))
        puts("mq_open error");

    // The receive buffer must hold the largest message the queue allows,
    // or mq_receive refuses to take one.
    mq_attr attr{};
    const long msgsize = mq_getattr(mq, &attr) == 0 ? attr.mq_msgsize : fallback_msgsize;
    // One spare byte behind the longest message; zero-filled so that
    // nothing is shown that was never received.
    char *const received = static_cast<char *>(calloc(static_cast<std::size_t>(msgsize) + 1, 1));
    if (received == nullptr) {
        puts("NO MEMORY");
        mq_close(mq);
        return 0;
    }
    // The length of the last message received: a message need not carry a
    // NUL, so the text shown never reaches past it.
    ssize_t received_len = 0;

    for (;;) {
        fflush(stdout);   // a failure message is visible while we wait

        // Blocks until a message is in the queue. A failure leaves the
        // buffer as it was: the previous message is shown again.
        const ssize_t n = mq_receive(mq, received, static_cast<std::size_t>(msgsize) + 1, nullptr);
        if (n == -1)
            puts("mq_receive error");
        else
            received_len = n;
        // Shown up to its NUL, never past the bytes received, and escaped:
        // the other side must not be able to send the terminal commands.
        fputs("tom : ", stdout);
        put_safe_text(stdout, received, strnlen(received, static_cast<std::size_t>(received_len)), true);
        putchar('\n');

        printf("jerry : ");
        fflush(stdout);
        if (fgets(text.data(), static_cast<int>(text.size()), stdin) == nullptr) {
            // No more lines: nothing to send, and the chat cannot go on.
            puts("fgets error");
            break;
        }
        // Only the exact line "bye" ends the chat; it is not sent.
        if (strcmp(text.data(), "bye\n") == 0)
            break;

        // The whole buffer goes out: the line, its NUL, and whatever longer
        // earlier lines left behind it. "mq_Send error" is printed exactly
        // so (not "mq_send"): scripts and exercises quote it.
        if (mq_send(mq, text.data(), text.size(), 0) == -1)
            puts("mq_Send error");
    }

    // The queue belongs to the other side, which removes its name.
    mq_close(mq);
    free(received);
    return 0;
}
