// bell_loop: the single-threaded alarm clock. It reads one request at a
// time ("seconds message"), sleeps for that many seconds and prints the
// request before it reads the next one. While it sleeps it reads nothing:
// lines typed meanwhile wait in the input and are served afterwards, in
// the order typed, each sleep counted from the moment its line is read.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int line_size = 120;     // at most 119 characters per read
constexpr int message_size = 65;   // 64 characters and the terminator

// sscanf's %d has no defined result for a number outside the int range,
// so the leading number is range-checked with strtoll first. A line that
// does not start with a number passes here and is refused by sscanf.
bool seconds_fit(const char *line)
{
    char *end = nullptr;
    errno = 0;
    const long long n = strtoll(line, &end, 10);
    return errno != ERANGE && n >= INT32_MIN && n <= INT32_MAX;
}

} // namespace

int main()
{
    for (;;) {
        puts("Alarm");
        fflush(stdout);   // stdout may be a pipe: the prompt must show before the read blocks

        char line[line_size];
        if (fgets(line, sizeof line, stdin) == nullptr)
            exit(0);   // end of input (or a read error): the normal end

        // A line holding only its newline (or a last line of one
        // character) asks for nothing.
        if (strlen(line) <= 1)
            continue;

        // "%d %64[^\n]": the seconds, any white space, then 1 to 64
        // characters of message; the rest of the line is ignored.
        std::int32_t seconds = 0;
        char message[message_size];
        if (!seconds_fit(line) || sscanf(line, "%d %64[^\n]", &seconds, message) != 2) {
            fwrite("Bad command\n", 1, 12, stderr);
            continue;
        }

        // sleep takes an unsigned count: a negative number of seconds is
        // served at once instead of becoming a sleep of many years.
        if (seconds > 0)
            sleep(static_cast<unsigned>(seconds));
        printf("(%d) %s\n", seconds, message);
        fflush(stdout);
    }
}
