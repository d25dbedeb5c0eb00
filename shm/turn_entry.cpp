// turn_entry: one side of a turn-taking pair on the shared integer block of
// "/vaxo". Asks for a number and stores it in element 0 of the block; the
// number 0 also fills elements 1 to 9 with 10. turn_answer, in a second
// terminal, reacts to element 0. There is no lock: the two users take turns.
// Runs until interrupted, or until its input ends.
#include "shared_block.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

// Reads one decimal integer. Returns 1 with *value set, 0 for a word that
// is not a number in the range of the block's integers (the word is
// consumed), or EOF at the end of input.
int read_number(std::int32_t *value)
{
    // "%d" leaves the value undefined for numbers outside the int range,
    // so the number is read as a long long and range-checked here.
    long long entered = 0;
    errno = 0;
    const int got = scanf("%lld", &entered);
    if (got == EOF)
        return EOF;
    if (got != 1) {
        // Skip the rest of the word, or it would fail again at once.
        int c;
        while ((c = getchar()) != EOF && !isspace(c)) {
        }
        return 0;
    }
    if (errno == ERANGE || entered < INT32_MIN || entered > INT32_MAX)
        return 0;
    *value = static_cast<std::int32_t>(entered);
    return 1;
}

} // namespace

int main()
{
    // Create the object, or reuse the one that a writer left.
    const int fd = shm_open(shm_name, O_CREAT | O_RDWR, ipc_mode);
    if (fd == -1)
        puts("shm_open error");

    // Opened (and created free where missing) but never taken: this pair
    // works without a lock.
    sem_t *const sem = sem_open(sem_name, O_CREAT, ipc_mode, sem_initial);
    if (sem == SEM_FAILED)
        puts("sem_open error");

    const bool sized = ftruncate(fd, object_size) == 0;
    if (!sized)
        puts("ftruncate error");

    void *const map = mmap(nullptr, object_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

    if (fd == -1 || map == MAP_FAILED || (!sized && !holds_block(fd)))
        return 1;
    // volatile: the other process changes the block between our accesses,
    // so every value is read from the block at the moment it is used.
    volatile std::int32_t *const block = static_cast<std::int32_t *>(map);

    block_array arr{};
    for (;;) {
        printf("enter arr[0] value :");
        fflush(stdout);
        const int got = read_number(&arr[0]);
        if (got == EOF)
            return 0;
        if (got == 0)
            continue;   // nothing entered: nothing stored

        block[0] = arr[0];
        if (block[0] != 0) {
            printf("*(memaddr) = %d\n", block[0]);
            continue;
        }
        // 0 entered: send the whole array, elements 1 to 9 set to 10.
        for (std::size_t k = 1; k < block_count; ++k)
            arr[k] = 10;
        for (std::size_t k = 0; k < block_count; ++k)
            block[k] = arr[k];
        for (std::size_t k = 0; k < block_count; ++k)
            printf("*(memaddr + %d) = %d\n", static_cast<int>(k), block[k]);
    }
}
