// chat_client: the connecting end of a two-party chat over one TCP
// connection (chat_server is the other end). The two sides take turns and
// the client's user writes first: each turn the client sends its user's
// line as one fixed-size chat block (chat.h), then waits for the server's
// answer and shows it. The client ends once the server has answered its
// "bye\n", or when the server has gone. It connects to 127.0.0.1, or to the
// address that CHAT_HOST names (the server's machine on the network).
#include "chat.h"
#include "safe_text.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

int main()
{
    // Zero-filled, so that every byte ever sent has been written.
    std::array<char, chat_block_size> send_buf{};
    std::array<char, chat_block_size> recv_buf{};

    // The server's address (CHAT_HOST, else 127.0.0.1), checked before
    // anything is made.
    sockaddr_in addr;
    if (!chat_address(addr))
        return 1;

    // An IPv4 stream (TCP) socket. On failure we go on: connect then fails
    // on the invalid descriptor and ends the program.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Every perror text here ends with its own line end, printed exactly so
    // (scripts and exercises quote it): the system's reason follows on a
    // line of its own.
    if (fd == -1)
        perror("socket error\n");

    // The three-way handshake with the server; refused at once when
    // nothing listens on the port.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        // Printed exactly so ("connectt", not "connect"): scripts and exercises quote it.
        perror("connectt error\n");
        return 1;
    }

    for (;;) {
        printf("me : ");
        fflush(stdout);
        // End of input sets no error, so perror says "Success": printed
        // exactly so, as scripts and exercises quote it.
        errno = 0;
        if (fgets(send_buf.data(), static_cast<int>(send_buf.size()), stdin) == nullptr) {
            perror("fgets error\n");
            return 0;
        }
        puts("waiting for server's reply...");
        fflush(stdout);

        // Always the whole block, in one write.
        if (write(fd, send_buf.data(), send_buf.size()) < 0) {
            perror("write error\n");
            return 0;
        }

        // One read of at most one block. Returns 0 once the server has
        // closed its end: nothing more will ever come.
        const ssize_t got = read(fd, recv_buf.data(), recv_buf.size());
        if (got < 0) {
            perror("read error\n");
            return 0;
        }
        if (got == 0) {
            fputs("server closed the connection\n", stderr);
            return 0;
        }
        // The peer's line, up to its terminator and never past the block
        // (a peer may send 100 bytes without one). Its bytes go to the
        // terminal escaped, so that a peer cannot clear the screen or
        // forge a line of ours; its own line end stays.
        fputs("server : ", stdout);
        put_safe_text(stdout, recv_buf.data(), strnlen(recv_buf.data(), recv_buf.size()), true);
        putchar('\n');
        recv_buf.fill('\0');

        // Our own "bye\n" ends the chat, after the server's answer to it.
        if (strcmp(send_buf.data(), chat_end_line) == 0) {
            close(fd);
            return 0;
        }
        send_buf.fill('\0');
    }
}
