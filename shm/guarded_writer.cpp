// guarded_writer: puts the numbers 1 to 10 into the shared integer block of
// "/vaxo" while holding the semaphore "/vaxosem", waits for Enter, then
// reads the block back under the semaphore and prints it. Run
// guarded_reader in a second terminal while this one waits: the zeros it
// leaves show up here, because both processes map one and the same memory.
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
    // Create the object, or open it as another program left it.
    const int fd = shm_open(shm_name, O_CREAT | O_RDWR, ipc_mode);
    if (fd == -1)
        puts("shm_open error");

    // The lock shared with guarded_reader; created free if it does not
    // exist yet, otherwise used with the value it has.
    sem_t *const sem = sem_open(sem_name, O_CREAT, ipc_mode, sem_initial);
    if (sem == SEM_FAILED)
        puts("sem_open error");

    // A new object is empty: give it its length (an existing one of this
    // length keeps its contents).
    const bool sized = ftruncate(fd, object_size) == 0;
    if (!sized)
        puts("ftruncate error");

    // MAP_SHARED: stores go to the object itself, visible to every process
    // that maps it.
    void *const map = mmap(nullptr, object_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

    // Without the object, the mapping or the lock there is nothing to do.
    if (fd == -1 || sem == SEM_FAILED || map == MAP_FAILED || (!sized && !holds_block(fd)))
        return 1;
    auto *const block = static_cast<unsigned char *>(map);

    block_array arr{};
    for (std::size_t k = 0; k < block_count; ++k)
        arr[k] = static_cast<std::int32_t>(k + 1);

    // Copy in under the lock, so that a reader never sees half a block.
    if (sem_wait(sem) == -1)
        puts("sem_wait error");
    memcpy(block, arr.data(), block_size);
    if (sem_post(sem) == -1)
        puts("sem_post error");

    // The lock is free while we wait: the reader can take it meanwhile.
    fflush(stdout);   // any failure message is visible while we wait
    getchar();

    // Copy back under the lock: whatever the reader left is seen here.
    if (sem_wait(sem) == -1)
        puts("sem_wait error");
    memcpy(arr.data(), block, block_size);
    if (sem_post(sem) == -1)
        puts("sem_post error");

    for (std::size_t k = 0; k < block_count; ++k)
        printf("arr [%d] = %d\n", static_cast<int>(k), arr[k]);

    // The object and the semaphore stay: the reader removes the object's
    // name, and the semaphore is shared by every run.
    close(fd);
    return 0;
}
