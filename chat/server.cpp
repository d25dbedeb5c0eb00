// chat_server: the listening end of a two-party chat over one TCP
// connection. It accepts exactly one client; then the two sides take
// turns, the client first: the server shows the client's line, reads its
// own user's answer and sends it back. Each line travels as one fixed-size
// chat block (chat.h). The server ends after it has sent "bye\n" itself,
// or when the client has gone. It listens on 127.0.0.1, or on the address
// that CHAT_HOST names (0.0.0.0: every network of the host).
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
    // Zero-filled, so that every byte ever sent has been written. The send
    // buffer is never cleared: behind the terminator of a short line lie
    // the remains of earlier, longer ones, which the receiver ignores.
    std::array<char, chat_block_size> send_buf{};
    std::array<char, chat_block_size> recv_buf{};

    // The address to listen on (CHAT_HOST, else 127.0.0.1), checked
    // before anything is made.
    sockaddr_in addr;
    if (!chat_address(addr))
        return 1;

    // An IPv4 stream (TCP) socket. On failure we go on: bind then fails on
    // the invalid descriptor and ends the program.
    const int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    // Every perror text here ends with its own line end, printed exactly so
    // (scripts and exercises quote it): the system's reason follows on a
    // line of its own.
    if (listen_fd == -1)
        perror("socket error\n");

    // SO_REUSEADDR: without it, a new server could not bind the port for
    // about a minute after a chat that the server closed first, while that
    // connection waits in TIME_WAIT. Should it fail, bind decides.
    const int reuse = 1;
    if (listen_fd != -1 && setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == -1)
        perror("setsockopt error\n");

    // Give the socket the server's address and fixed port. Without it the
    // server would listen on a port the system chooses, where no client
    // looks.
    if (bind(listen_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == -1) {
        perror("bind error\n");
        return 1;
    }

    // Turn it into a listening socket: the kernel now completes incoming
    // connections and queues up to 3 of them for accept.
    if (listen(listen_fd, 3) < 0) {
        perror("listen error\n");
        return 1;
    }

    // Wait for the one client; the result is a new socket for this
    // connection alone. The client's address is not needed.
    const int conn_fd = accept(listen_fd, nullptr, nullptr);
    if (conn_fd < 0) {
        perror("accept error\n");
        return 1;
    }

    for (;;) {
        puts("waiting for client's reply...");
        fflush(stdout);

        // One read of at most one block. Returns 0 once the client has
        // closed its end: nothing more will ever come.
        const ssize_t got = read(conn_fd, recv_buf.data(), recv_buf.size());
        if (got < 0) {
            perror("read error\n");
            return 0;
        }
        if (got == 0) {
            fputs("client closed the connection\n", stderr);
            return 0;
        }
        // The peer's line, up to its terminator and never past the block
        // (a peer may send 100 bytes without one). Its bytes go to the
        // terminal escaped, so that a peer cannot clear the screen or
        // forge a line of ours; its own line end stays.
        fputs("client : ", stdout);
        put_safe_text(stdout, recv_buf.data(), strnlen(recv_buf.data(), recv_buf.size()), true);
        putchar('\n');
        recv_buf.fill('\0');

        printf("me : ");
        fflush(stdout);
        // End of input sets no error, so perror says "Success": printed
        // exactly so, as scripts and exercises quote it.
        errno = 0;
        if (fgets(send_buf.data(), static_cast<int>(send_buf.size()), stdin) == nullptr) {
            perror("fgets error\n");
            return 0;
        }

        // Always the whole block, in one write.
        if (write(conn_fd, send_buf.data(), send_buf.size()) < 0) {
            perror("write error\n");
            return 0;
        }

        // Tested after sending, so that the client receives our "bye\n".
        if (strcmp(send_buf.data(), chat_end_line) == 0) {
            close(conn_fd);
            close(listen_fd);
            return 0;
        }
    }
}
