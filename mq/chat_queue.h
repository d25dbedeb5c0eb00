// What queue_chat and queue_host agree on: the queue's name and the size of
// the texts they exchange.
#pragma once

#include "fixed_names.h"

#include <sys/types.h>

#include <cstddef>

// The queue's name, as names.ini spells it: the same as the shared-memory
// object's, but message queues have a name space of their own, so the two
// are unrelated objects.
inline constexpr auto &queue_name = fixed_names::mq_queue;

// Every text is read with fgets into a buffer of this size (at most 31
// characters and a NUL); queue_chat sends the whole buffer, so the queue's
// messages must hold at least this many bytes.
inline constexpr std::size_t text_size = 32;
