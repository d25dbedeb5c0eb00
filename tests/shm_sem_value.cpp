// The tests' hand on the programs' semaphore (names.ini), built with the
// programs' flags: a semaphore made by an i386 program has the 32-bit
// layout, which only a 32-bit process reads and changes correctly.
//   shm_sem_value            prints its value, or "none" when it is missing
//   shm_sem_value create N   creates it with the value N
//   shm_sem_value post       posts it once
#include "fixed_names.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "create") == 0) {
        const unsigned value = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
        sem_t *const sem = sem_open(fixed_names::shm_semaphore, O_CREAT | O_EXCL, 0666, value);
        if (sem == SEM_FAILED) {
            perror("sem_open");
            return 1;
        }
        sem_close(sem);
        return 0;
    }
    sem_t *const sem = sem_open(fixed_names::shm_semaphore, 0);
    if (sem == SEM_FAILED) {
        puts("none");
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "post") == 0) {
        const int r = sem_post(sem);
        sem_close(sem);
        return r == 0 ? 0 : 1;
    }
    int value = 0;
    if (sem_getvalue(sem, &value) != 0) {
        puts("sem_getvalue failed");
        return 1;
    }
    printf("%d\n", value);
    sem_close(sem);
    return 0;
}
