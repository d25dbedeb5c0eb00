// Lists the kernel objects under the suite's fixed names that exist now,
// one a line: "shm /vaxo", "sem /vaxosem", "mq /vaxo" (the names as
// names.ini spells them). The trace's tests (tests/trace_test.sh) compare
// the list before and after a trace. Message queues can only be looked at
// through their own calls.
#include "fixed_names.h"

#include <fcntl.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

int main()
{
    const int shm = shm_open(fixed_names::shm_object, O_RDONLY, 0);
    if (shm != -1) {
        printf("shm %s\n", fixed_names::shm_object);
        close(shm);
    }
    // A named semaphore is the file sem.NAME in /dev/shm (NAME without its
    // leading slash).
    char sem_file[256];
    snprintf(sem_file, sizeof sem_file, "/dev/shm/sem.%s", fixed_names::shm_semaphore + 1);
    struct stat st {};
    if (stat(sem_file, &st) == 0)
        printf("sem %s\n", fixed_names::shm_semaphore);
    const mqd_t mq = mq_open(fixed_names::mq_queue, O_RDONLY);
    if (mq != static_cast<mqd_t>(-1)) {
        printf("mq %s\n", fixed_names::mq_queue);
        mq_close(mq);
    }
    return 0;
}
