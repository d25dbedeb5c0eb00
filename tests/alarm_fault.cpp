// A fault injector for alarm_thread's tests, loaded with LD_PRELOAD: it
// makes one kind of call fail, chosen by ALARM_FAULT, so that the tests can
// see the diagnostic and the end that each failure brings.
//   create         pthread_create returns EAGAIN
//   main_lock      the main thread's pthread_mutex_lock returns EINVAL
//   main_unlock    the main thread's pthread_mutex_unlock returns EPERM
//   worker_lock    the worker's pthread_mutex_lock returns EINVAL
//   worker_unlock  the worker's pthread_mutex_unlock returns EPERM
//   alloc          the program's allocation of a request record fails
// It is built with the program flags of the build (-m32 for i386).
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" void *__libc_calloc(size_t, size_t);

namespace {

bool fault_is(const char *name)
{
    const char *f = getenv("ALARM_FAULT");
    return f != nullptr && strcmp(f, name) == 0;
}

bool in_main_thread() { return gettid() == getpid(); }

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The request record as the program lays it out (same flags, same ABI).
struct request_layout {
    std::int32_t seconds;
    char message[32];
    void *next;
};

// True when code is an address inside the main program (the first object
// that dl_iterate_phdr reports).
bool in_main_program(const void *code)
{
    struct span {
        std::uintptr_t at;
        bool inside;
    } s{reinterpret_cast<std::uintptr_t>(code), false};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *sp = static_cast<span *>(data);
            for (int k = 0; k < info->dlpi_phnum; ++k) {
                const auto &ph = info->dlpi_phdr[k];
                const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && sp->at >= lo && sp->at < lo + ph.p_memsz)
                    sp->inside = true;
            }
            return 1;   // the main program only
        },
        &s);
    return s.inside;
}

} // namespace

extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    if (fault_is("create"))
        return EAGAIN;
    static const auto next = real<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
        "pthread_create");
    return next(thread, attr, start, arg);
}

int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    if (fault_is(in_main_thread() ? "main_lock" : "worker_lock"))
        return EINVAL;
    static const auto next = real<int (*)(pthread_mutex_t *)>("pthread_mutex_lock");
    return next(mutex);
}

int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    if (fault_is(in_main_thread() ? "main_unlock" : "worker_unlock"))
        return EPERM;
    static const auto next = real<int (*)(pthread_mutex_t *)>("pthread_mutex_unlock");
    return next(mutex);
}

void *calloc(size_t count, size_t size)
{
    if (count == 1 && size == sizeof(request_layout) && fault_is("alloc") &&
        in_main_program(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

} // extern "C"
