// turn_answer: the other side of turn_entry. At each Enter it shows
// element 0 of the shared integer block of "/vaxo"; when that is 1, it
// answers by writing back the copy of the block taken before the prompt,
// with elements 1 to 9 set to 20. There is no lock: the two users take
// turns. Runs until interrupted, or until its input ends.
#include "shared_block.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

int main()
{
    // No O_CREAT: turn_entry (or a writer) must have made the object.
    const int fd = shm_open(shm_name, O_RDWR, ipc_mode);
    if (fd == -1)
        puts("shm_open error");

    // Opened (and created free where missing) but never taken.
    sem_t *const sem = sem_open(sem_name, O_CREAT, ipc_mode, sem_initial);
    if (sem == SEM_FAILED)
        puts("sem_open error");

    void *map = MAP_FAILED;
    if (fd == -1 || holds_block(fd))
        map = mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        puts("mmap error");

    if (fd == -1 || map == MAP_FAILED)
        return 1;
    // volatile: turn_entry changes the block between our accesses, so every
    // value is read from the block at the moment it is used.
    volatile std::int32_t *const block = static_cast<std::int32_t *>(map);

    block_array arr{};
    for (;;) {
        // The copy is taken before the prompt: an answer writes it back.
        for (std::size_t k = 0; k < block_count; ++k)
            arr[k] = block[k];

        puts("Press Enter");
        fflush(stdout);
        if (getchar() == EOF)
            return 0;   // no more input: waiting would never end

        printf("%d\n", block[0]);
        if (block[0] != 1) {
            printf("*(memaddr) = %d\n", block[0]);
            continue;
        }
        for (std::size_t k = 1; k < block_count; ++k)
            arr[k] = 20;
        for (std::size_t k = 0; k < block_count; ++k)
            block[k] = arr[k];
        for (std::size_t k = 0; k < block_count; ++k)
            printf("*(memaddr + %d) = %d\n", static_cast<int>(k), block[k]);
    }
}
