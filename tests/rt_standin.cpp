// A stand-in for the driver of /dev/myChar, preloaded into rt_chardev by
// the tests, the tour and the trace (LD_PRELOAD). Opening /dev/myChar opens /dev/null instead, so
// the program gets a real descriptor; each ioctl on that descriptor is
// answered with 0 and recorded as one line in the file named by
// RT_STANDIN_LOG:
//     open FD
//     ioctl FD REQUEST ARGUMENT CALLER_TID
// RT_STANDIN_FAIL=pthread_create makes pthread_create fail with EAGAIN.
#include "fixed_names.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using open_fn = int (*)(const char *, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

open_fn real_open;
open_fn real_open64;
ioctl_fn real_ioctl;
create_fn real_create;
int device_fd = -1;   // set before the program creates its thread
bool fail_create;

// Looked up once, before main, while the process has one thread.
__attribute__((constructor)) void init()
{
    real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    real_open64 = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open64"));
    real_ioctl = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    real_create = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    const char *fail = getenv("RT_STANDIN_FAIL");
    fail_create = fail != nullptr && strcmp(fail, "pthread_create") == 0;
}

// One line to the log, in one write (the two threads may log at once).
void record(const char *line)
{
    const char *log = getenv("RT_STANDIN_LOG");
    if (log == nullptr)
        return;
    const int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!write(fd, line, strlen(line));
    close(fd);
}

bool is_device(const char *path) { return path != nullptr && strcmp(path, fixed_names::device_path) == 0; }

int open_device(open_fn real, int flags)
{
    const int fd = real("/dev/null", flags);
    if (fd >= 0) {
        device_fd = fd;
        char line[64];
        snprintf(line, sizeof line, "open %d\n", fd);
        record(line);
    }
    return fd;
}

int open_with(open_fn real, const char *path, int flags, va_list ap)
{
    if (is_device(path))
        return open_device(real, flags);
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(ap, int));
    return real(path, flags, mode);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_with(real_open, path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_with(real_open64 != nullptr ? real_open64 : real_open, path, flags, ap);
    va_end(ap);
    return fd;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    if (fd >= 0 && fd == device_fd) {
        const int arg = va_arg(ap, int);
        va_end(ap);
        char line[128];
        snprintf(line, sizeof line, "ioctl %d %lu %d %ld\n", fd, request, arg,
                 static_cast<long>(syscall(SYS_gettid)));
        record(line);
        return 0;
    }
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return real_ioctl(fd, request, arg);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    if (fail_create && device_fd >= 0)
        return EAGAIN;
    return real_create(thread, attr, start, arg);
}

} // extern "C"
