// What queue_chat and queue_host agree on: the queue's name and the size of
// the texts they exchange.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The same name as the shared-memory object "/vaxo", but message queues
// have a name space of their own: the two are unrelated objects.
inline constexpr char queue_name[] = "/vaxo";

// Every text is read with fgets into a buffer of this size (at most 31
// characters and a NUL); queue_chat sends the whole buffer, so the queue's
// messages must hold at least this many bytes.
inline constexpr std::size_t text_size = 32;
