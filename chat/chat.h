// What chat_server and chat_client agree on: the chat block, the line that
// ends a chat, and the server's address.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every exchange is one block of exactly this many bytes, written with one
// write: a NUL-terminated line (as fgets stores it) and, behind the
// terminator, bytes that mean nothing. No header, no length field.
inline constexpr std::size_t chat_block_size = 100;

// A side that sends exactly this line ends its part of the chat.
inline constexpr char chat_end_line[] = "bye\n";

inline constexpr std::uint16_t chat_port = 6440;

// 127.0.0.1, in host order. The chat has no authentication, so the server
// listens on the loopback interface only: nobody outside this host can
// connect to it.
inline constexpr std::uint32_t chat_host = 0x7F000001u;

// The server's IPv4 address: the port and the host in network byte order,
// every other byte of the structure zero.
inline sockaddr_in chat_address()
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(chat_port);
    addr.sin_addr.s_addr = htonl(chat_host);
    return addr;
}

static_assert(sizeof(sockaddr_in) == 16, "the address is passed with a length of 16 bytes");
