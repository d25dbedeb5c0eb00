// pipeps: builds by hand the pipeline a shell writes as
//     ps -ef | grep ./pipeps
// The process that was started becomes ps; the child it creates becomes
// grep. A pipe joins them: ps writes the process list into it, grep reads
// it from its standard input. Started as ./pipeps from its own directory,
// the program finds its own child in the list.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// What a shell answers for a command that cannot be run.
constexpr int cannot_run = 127;

} // namespace

int main()
{
    int fd[2];   // fd[0] the read end, fd[1] the write end
    if (pipe(fd) == -1) {
        perror("pipe");
        return 1;
    }

    const pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        return 1;
    }

    if (pid == 0) {
        // The child reads the list: it closes the write end it does not
        // use, so that once ps ends no write end is left and grep sees
        // the end of its input, and puts the read end on standard input.
        close(fd[1]);
        dup2(fd[0], 0);
        execlp("grep", "grep", "./pipeps", static_cast<char *>(nullptr));
        // execlp returns only when grep could not be started.
        perror("grep");
        close(fd[0]);
        _exit(cannot_run);
    }

    // The parent writes the list: it closes the read end and puts the
    // write end on standard output, then turns into ps.
    close(fd[0]);
    dup2(fd[1], 1);
    execlp("ps", "ps", "-ef", static_cast<char *>(nullptr));

    // ps could not be started. Both copies of the write end (its own
    // descriptor and standard output) are closed before the wait, or grep
    // would wait for more input and the wait would never end.
    perror("ps");
    close(fd[1]);
    close(1);
    wait(nullptr);
    return cannot_run;
}
