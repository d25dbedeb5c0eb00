// What chat_server and chat_client agree on: the chat block, the line that
// ends a chat, and the server's address (CHAT_HOST, else 127.0.0.1).
#pragma once

#include "fixed_names.h"
#include "safe_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every exchange is one block of exactly this many bytes, written with one
// write: a NUL-terminated line (as fgets stores it) and, behind the
// terminator, bytes that mean nothing. No header, no length field.
inline constexpr std::size_t chat_block_size = 100;

// A side that sends exactly this line ends its part of the chat.
inline constexpr char chat_end_line[] = "bye\n";

// The port and the default address, as names.ini spells them.
inline constexpr std::uint16_t chat_port = fixed_names::port_number;
static_assert(chat_port == fixed_names::port_number, "a TCP port is a 16-bit number");

// The server's address: where the server listens and where the client
// connects. By default the loopback interface: nobody outside this host
// can reach the chat, which has no authentication.
inline constexpr auto &chat_default_host = fixed_names::port_host;

// CHAT_HOST, in the environment, names another address in dotted IPv4
// form: the address of the server's machine on the network (a chat
// between two machines), or 0.0.0.0 for every network the server's host
// is on.
inline constexpr char chat_host_variable[] = "CHAT_HOST";

// Fills addr with the server's address: the port and the host in network
// byte order, every other byte of the structure zero. A CHAT_HOST that is
// not a dotted IPv4 address (empty, a name, a number past 255) is refused
// with one line on standard error that names it, before any socket is
// made; the caller then ends with status 1.
inline bool chat_address(sockaddr_in &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(chat_port);
    const char *host = std::getenv(chat_host_variable);
    const char *text = host != nullptr ? host : chat_default_host;
    // inet_pton takes exactly four decimal numbers of 0 to 255 and dots.
    if (inet_pton(AF_INET, text, &addr.sin_addr) == 1)
        return true;
    // The value is shown escaped: it is text from outside the program.
    fprintf(stderr, "%s=\"", chat_host_variable);
    put_safe_text(stderr, text, std::strlen(text));
    fputs("\" is not an IPv4 address in dotted form (such as 192.168.1.20)\n", stderr);
    return false;
}

static_assert(sizeof(sockaddr_in) == 16, "the address is passed with a length of 16 bytes");
