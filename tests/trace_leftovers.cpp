// Lists the kernel objects under the suite's fixed names that exist now,
// one a line: "shm /vaxo", "sem /vaxosem", "mq /vaxo". The trace's tests
// (tests/trace_test.sh) compare the list before and after a trace.
// Message queues can only be looked at through their own calls.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

int main()
{
    const int shm = shm_open("/vaxo", O_RDONLY, 0);
    if (shm != -1) {
        puts("shm /vaxo");
        close(shm);
    }
    // A named semaphore is the file sem.NAME in /dev/shm.
    struct stat st {};
    if (stat("/dev/shm/sem.vaxosem", &st) == 0)
        puts("sem /vaxosem");
    const mqd_t mq = mq_open("/vaxo", O_RDONLY);
    if (mq != static_cast<mqd_t>(-1)) {
        puts("mq /vaxo");
        mq_close(mq);
    }
    return 0;
}
