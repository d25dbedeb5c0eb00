// alarm_thread: an alarm clock with two threads. The main thread reads
// requests ("seconds message") and queues them in a list sorted by their
// seconds; the worker, thread_function, takes the first request off the
// list, sleeps for its seconds and prints it. The user goes on typing
// while the worker sleeps. One mutex guards the list; cond1 tells the
// worker that the list is no longer empty.
//
// There is no normal end: end of input or a line that is not a request
// ends the program with a diagnostic (status 1), and requests still
// queued are lost. A failing thread call ends it with abort.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>

struct alarm_request {
    std::int32_t seconds;     // as typed: a duration, counted from when the worker takes it
    char message[32];         // at most 4 characters and the terminator
    alarm_request *next;      // the following request, null for the last one
};

// The list of queued requests, sorted by seconds; the mutex guards first
// and every next link.
struct {
    pthread_mutex_t mutex;
    alarm_request *first;
} head = {PTHREAD_MUTEX_INITIALIZER, nullptr};

pthread_cond_t cond1 = PTHREAD_COND_INITIALIZER;   // the list has become non-empty
pthread_cond_t cond2 = PTHREAD_COND_INITIALIZER;   // a request was queued ahead of another

namespace {

// The diagnostic: what failed, this source file's name and the line of
// the failing call (both filled in by the compiler at the call site), and
// the system's text for errno. Each call that can fail is written on one
// line with its check, so that the line named is the call's own.
void report(const char *text, const std::source_location &where)
{
    const char *file = where.file_name();
    if (const char *slash = strrchr(file, '/'); slash != nullptr)
        file = slash + 1;
    fprintf(stderr, "%s at %s : %d:  %s\n", text, file, static_cast<int>(where.line()),
            strerror(errno));
}

// Ends the process in an orderly way after a failure that ordinary use
// reaches (end of input, a bad line): no core dump, status 1.
[[noreturn]] void end_with(const char *text,
                           const std::source_location &where = std::source_location::current())
{
    report(text, where);
    // exit writes out stdout's buffer without taking the stream's lock. Taken
    // here, the lock waits for a line that the worker is printing and keeps
    // it from starting another, so no served line is written twice or cut.
    flockfile(stdout);
    exit(1);
}

// Thread calls return their error number instead of setting errno; it is
// put into errno so that the diagnostic names it. A thread call that
// fails leaves the program in a state it cannot trust: abort.
void check_thread_call(int status, const char *text,
                       const std::source_location &where = std::source_location::current())
{
    if (status == 0)
        return;
    errno = status;
    report(text, where);
    abort();
}

// A new, zeroed request record (every byte written, so the worker may
// copy the whole message buffer).
alarm_request *new_request(const std::source_location &where = std::source_location::current())
{
    void *request = calloc(1, sizeof(alarm_request));
    if (request == nullptr)
        end_with("malloc failed..\n", where);
    return static_cast<alarm_request *>(request);
}

// sscanf's %d has no defined result for a number outside the int range,
// so the leading number is range-checked with strtoll first (errno then
// says ERANGE). A line that does not start with a number passes here and
// is refused by sscanf.
bool seconds_fit(const char *line)
{
    char *end = nullptr;
    errno = 0;
    const long long n = strtoll(line, &end, 10);
    if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
        errno = ERANGE;
        return false;
    }
    return true;
}

// A request that was not parsed is given back before the program ends.
[[noreturn]] void end_with_bad_command(alarm_request *request,
                                       const std::source_location &where = std::source_location::current())
{
    const int parse_errno = errno;
    free(request);
    errno = parse_errno;
    end_with("bad command\n", where);   // its line end and "Success" printed exactly so: scripts quote them
}

// Links a request into the list after every request whose seconds are
// less than or equal to its own, so equal seconds keep the order typed.
void insert_request(alarm_request *request)
{
    check_thread_call(pthread_mutex_lock(&head.mutex), "Lock failed");
    if (head.first == nullptr) {
        // Wake the worker if it waits on the empty list (signalled under
        // the mutex, so the wake-up cannot be missed).
        pthread_cond_signal(&cond1);
        request->next = nullptr;
        head.first = request;
    } else {
        alarm_request *previous = nullptr;
        alarm_request *at = head.first;
        while (at != nullptr && at->seconds <= request->seconds) {
            previous = at;
            at = at->next;
        }
        request->next = at;
        if (previous == nullptr)
            head.first = request;
        else
            previous->next = request;
        // Queued ahead of a waiting request. The worker does not wait for
        // this: a request it has taken is slept on to the end.
        if (at != nullptr)
            pthread_cond_signal(&cond2);
    }
    check_thread_call(pthread_mutex_unlock(&head.mutex), "Lock failed");
}

} // namespace

// The worker: takes the first request, lets go of the mutex, sleeps and
// prints. It never holds the mutex while sleeping or printing, so the main
// thread can queue requests at any time.
void *thread_function(void *)
{
    for (;;) {
        check_thread_call(pthread_mutex_lock(&head.mutex), "Lock failed");
        // Re-tested after every wake-up: a spurious one costs nothing.
        while (head.first == nullptr)
            pthread_cond_wait(&cond1, &head.mutex);
        alarm_request *taken = head.first;
        head.first = taken->next;
        const std::int32_t seconds = taken->seconds;
        char message[sizeof taken->message];
        memcpy(message, taken->message, sizeof message);
        check_thread_call(pthread_mutex_unlock(&head.mutex), "Lock failed");
        free(taken);   // unlinked and copied: nothing reads it any more

        // sleep takes an unsigned count: a negative number of seconds is
        // served at once instead of becoming a sleep of many years.
        if (seconds > 0)
            sleep(static_cast<unsigned>(seconds));
        printf("(%d) : %s\n", seconds, message);
        fflush(stdout);   // each line shows as it is served, also on a pipe
    }
}

int main()
{
    pthread_t worker;
    check_thread_call(pthread_create(&worker, nullptr, thread_function, nullptr), "pthread_create failed..\n");

    for (;;) {
        printf("alarm...");
        fflush(stdout);   // the prompt shows before the read blocks

        // A line longer than 31 characters is read in pieces, each a line of
        // its own. errno is cleared: at end of input the diagnostic, with its
        // text's line end and "Success", is printed exactly so (scripts quote it).
        char line[32];
        errno = 0;
        if (fgets(line, sizeof line, stdin) == nullptr) end_with("fgets failed..\n");

        alarm_request *request = new_request();
        // "%d %4[^\n]": the seconds, any white space, then 1 to 4
        // characters of message; the rest of the line is ignored.
        if (!seconds_fit(line) || sscanf(line, "%d %4[^\n]", &request->seconds, request->message) != 2) end_with_bad_command(request);

        insert_request(request);
    }
}
