// The names, sizes and layout that the six shared-memory programs agree on.
// The two halves of a pair share nothing but these kernel objects.
#pragma once

#include "fixed_names.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

// The shared-memory object and the named semaphore (both live in /dev/shm),
// as names.ini spells them.
inline constexpr auto &shm_name = fixed_names::shm_object;
inline constexpr auto &sem_name = fixed_names::shm_semaphore;

// Read and write for everybody (reduced by the umask where the object is
// created): the pairs are meant to work across terminals and users.
inline constexpr mode_t ipc_mode = 0666;

// The length that every creating program gives the object.
inline constexpr off_t object_size = 4096;

// The semaphore is a lock: created free.
inline constexpr unsigned sem_initial = 1;

// The shared integer block: ten 32-bit signed integers at the start of the
// object, element k at bytes 4k to 4k+3, in the machine's byte order.
inline constexpr std::size_t block_count = 10;
using block_array = std::array<std::int32_t, block_count>;
inline constexpr std::size_t block_size = sizeof(block_array);
static_assert(block_size == 40, "the block is ten 4-byte integers, no padding");
static_assert(static_cast<std::size_t>(object_size) >= block_size);

// True when the object behind fd is long enough to hold the block: a
// mapping reaches past the end of a shorter object, and touching it there
// faults (SIGBUS).
inline bool holds_block(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(block_size);
}
