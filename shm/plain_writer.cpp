// plain_writer: puts the numbers 1 to 10 into the shared integer block of
// "/vaxo" and ends at once. No lock: the user runs plain_reader only after
// this program has ended. The object outlives the writer, values included.
#include "shared_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main()
{
    // Create the object, or reuse the one that is there.
    const int fd = shm_open(shm_name, O_CREAT | O_RDWR, ipc_mode);
    if (fd == -1)
        puts("shm_open error");

    // A new object is empty: give it its length.
    const bool sized = ftruncate(fd, object_size) == 0;
    if (!sized)
        puts("ftruncate error");

    // MAP_SHARED: the stores below land in the object, not in a private copy.
    void *const map = mmap(nullptr, object_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

    if (fd == -1 || map == MAP_FAILED || (!sized && !holds_block(fd)))
        return 1;

    block_array arr{};
    for (std::size_t k = 0; k < block_count; ++k)
        arr[k] = static_cast<std::int32_t>(k + 1);
    memcpy(map, arr.data(), block_size);

    // Ending unmaps the object; its name and contents stay for the reader.
    close(fd);
    return 0;
}
