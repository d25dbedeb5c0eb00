// rt_chardev: switches the main thread to the real-time policy SCHED_RR at
// priority 87, shows the policy and priority that its two threads really
// have (the second inherits its creator's scheduling by default), and lets
// each send its kernel thread id to the device /dev/myChar with one ioctl.
#include "fixed_names.h"
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>

namespace {

constexpr int rt_priority = 87;
constexpr int device_argument = 3;

// The name of this source file without its directory, for diagnostics.
constexpr const char *base_name(const char *path)
{
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (*p == '/')
            name = p + 1;
    return name;
}
constexpr const char *source_name = base_name(__FILE__);

// A thread call that must not fail: on a nonzero result, reports what
// failed with the line of the call (taken where check_thread_call is
// written, on the line of the call it checks) and the text for errno,
// then aborts.
void check_thread_call(int result, const char *what,
                       std::source_location at = std::source_location::current())
{
    if (result == 0)
        return;
    fprintf(stderr, "%s at %s : %d:  %s\n", what, source_name, static_cast<int>(at.line()),
            strerror(errno));
    abort();
}

// A thread call that returns its error number and may be refused in
// ordinary use: on a nonzero result, reports what failed with the line of
// the call and the text for the returned number. True when refused.
bool refused(int err, const char *what, std::source_location at = std::source_location::current())
{
    if (err == 0)
        return false;
    fprintf(stderr, "%s at %s: %d: %s\n", what, source_name, static_cast<int>(at.line()),
            strerror(err));
    return true;
}

// The kernel's id of the calling thread; for the main thread it equals
// the process id. Called through syscall() so that it works with any C
// library version.
long kernel_thread_id()
{
    return syscall(SYS_gettid);
}

// One device request: the request number is the thread id, the argument
// the integer 3, passed by value. What the driver answers is not used.
void send_request(int fd)
{
    ioctl(fd, static_cast<unsigned long>(kernel_thread_id()), device_argument);
}

// The created thread: shows the scheduling it inherited and sends its own
// request.
void *thread_fun(void *arg)
{
    const int fd = *static_cast<const int *>(arg);

    // A copy of this thread's attributes. Explicit scheduling set on the
    // copy changes nothing for the running thread.
    // Zeroed first, so that it is a defined object even if the copy fails.
    pthread_attr_t attr{};
    const bool copied = pthread_getattr_np(pthread_self(), &attr) == 0;
    check_thread_call(pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED), "setinheritsched");
    if (copied)
        pthread_attr_destroy(&attr);   // gives back what the copy allocated

    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    if (policy == SCHED_OTHER)
        puts("sched_other");
    printf(" thread priority %d\n", param.sched_priority);

    send_request(fd);
    return nullptr;   // the last thread: its end ends the process, status 0
}

} // namespace

int main()
{
    // The created thread gets the address of the descriptor; static
    // storage stays valid after the main thread has ended.
    static int fd = -1;

    // The driver behind the node is not ours. Without it the program
    // still runs; its requests then go to -1 and fail.
    fd = open(fixed_names::device_path, O_RDWR);
    if (fd < 0)
        perror("Unable to open the Device");
    else
        printf("File Opened Successfully %d\n", fd);
    printf("pid:%d\n", static_cast<int>(getpid()));

    pthread_attr_t attr;   // left at its defaults: inherit the creator's scheduling
    check_thread_call(pthread_attr_init(&attr), "pthread_attr_init");

    // Real-time scheduling needs the right to it (CAP_SYS_NICE, or an
    // RLIMIT_RTPRIO of at least 87). Without it the call returns EPERM,
    // and the demonstration ends here.
    sched_param param{};
    param.sched_priority = rt_priority;
    if (refused(pthread_setschedparam(pthread_self(), SCHED_RR, &param), "setschedparam"))
        return 1;

    // What the main thread really runs with now.
    int policy = 0;
    pthread_getschedparam(pthread_self(), &policy, &param);
    if (policy == SCHED_OTHER)
        puts("sched_other");
    printf("main thread priority %d\n", param.sched_priority);

    pthread_t thread;
    check_thread_call(pthread_create(&thread, &attr, thread_fun, &fd), "pthread_create");

    send_request(fd);

    // The main thread ends; the process lives on until the created
    // thread ends.
    pthread_exit(nullptr);
}
