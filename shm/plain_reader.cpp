// plain_reader: prints the shared integer block of "/vaxo" as the last
// writer left it, then removes the object's name. No lock: run it after the
// writer has ended. Unlike guarded_reader it leaves the block as it is.
#include "shared_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main()
{
    // No O_CREAT: a writer must have made the object.
    const int fd = shm_open(shm_name, O_RDWR, ipc_mode);
    if (fd == -1)
        puts("shm_open error");

    // Only the block is needed, so only its 40 bytes are mapped.
    void *map = MAP_FAILED;
    if (fd == -1 || holds_block(fd))
        map = mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        puts("mmap error");

    if (fd == -1 || map == MAP_FAILED)
        return 1;

    block_array buf{};
    memcpy(buf.data(), map, block_size);
    for (std::size_t k = 0; k < block_count; ++k)
        printf("buf [%d] = %d\n", static_cast<int>(k), buf[k]);

    close(fd);
    // With its name gone and no mapping left, the object ceases to exist.
    shm_unlink(shm_name);
    return 0;
}
