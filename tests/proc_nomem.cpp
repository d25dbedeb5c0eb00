// Preloaded into duoline and duolinev by the tests: makes the 32-byte
// allocation of a line buffer fail in one process. PROC_NOMEM=child fails
// it in any process other than the one that was started (the child),
// PROC_NOMEM=parent in the started process only.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" void *__libc_malloc(std::size_t size);

namespace {

pid_t started = -1;
int mode = 0;   // 0 none, 1 child, 2 parent

__attribute__((constructor)) void init()
{
    started = getpid();
    const char *which = getenv("PROC_NOMEM");
    if (which != nullptr)
        mode = strcmp(which, "child") == 0 ? 1 : strcmp(which, "parent") == 0 ? 2 : 0;
}

} // namespace

extern "C" void *malloc(std::size_t size)
{
    if (size == 32 && mode != 0 && (getpid() == started) == (mode == 2)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
