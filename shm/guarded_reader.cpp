// guarded_reader: the other half of guarded_writer. Prints the shared
// integer block of "/vaxo", clears it to zeros and removes the object's
// name; every access to the block is made while holding the semaphore
// "/vaxosem", so it never sees or leaves half a block.
#include "shared_block.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main()
{
    // No O_CREAT: the writer must have made the object.
    const int fd = shm_open(shm_name, O_RDWR, ipc_mode);
    if (fd == -1)
        puts("shm_open error");

    // The lock shared with guarded_writer (created free if it is missing).
    sem_t *const sem = sem_open(sem_name, O_CREAT, ipc_mode, sem_initial);
    if (sem == SEM_FAILED)
        puts("sem_open error");

    // Only the block is needed, so only its 40 bytes are mapped. An object
    // too short for the block cannot be read through the mapping either.
    void *map = MAP_FAILED;
    if (fd == -1 || holds_block(fd))
        map = mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        puts("mmap error");

    if (fd == -1 || sem == SEM_FAILED || map == MAP_FAILED)
        return 1;
    auto *const block = static_cast<unsigned char *>(map);

    // Copy out and print while holding the lock.
    if (sem_wait(sem) == -1)
        puts("sem_wait error");
    block_array buf{};
    memcpy(buf.data(), block, block_size);
    for (std::size_t k = 0; k < block_count; ++k)
        printf("buf [%d] = %d\n", static_cast<int>(k), buf[k]);
    fflush(stdout);   // the lines are out before the writer may go on
    if (sem_post(sem) == -1)
        puts("sem_post error");

    // Clear the block in place, again under the lock.
    if (sem_wait(sem) == -1)
        puts("sem_wait error");
    memset(block, 0, block_size);
    if (sem_post(sem) == -1)
        puts("sem_post error");

    close(fd);
    // Remove the name: the object itself lives on while a writer still maps
    // it, and the next writer makes a new one.
    shm_unlink(shm_name);
    return 0;
}
