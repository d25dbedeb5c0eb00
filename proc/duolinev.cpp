// duolinev: as duoline, but the child is created with vfork(). The child
// runs in its parent's memory, and the parent stays suspended until the
// child has ended. The child writes its line into "duolinev.text" and
// closes the stream, which frees it for the parent too (one memory), though
// the descriptor closes in the child alone; the parent then opens the file
// again at its start, and its line overwrites the first bytes of the child's.
#include "line_turn.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr const char *file_name = "duolinev.text";

} // namespace

int main()
{
    // Standard input without read-ahead: the child's reads go through the
    // stdin buffer that it shares with the parent, and a buffered read
    // would take the parent's line (typed ahead or piped in) as well.
    setvbuf(stdin, nullptr, _IONBF, 0);

    // "w+" creates the file or empties it.
    FILE *fp = fopen(file_name, "w+");
    if (fp == nullptr) {
        perror(file_name);
        return 1;
    }

    // The child borrows the parent's memory: everything it does to the
    // heap, the stdio streams and this stream, the parent finds done.
    const pid_t pid = vfork();
    if (pid < 0)
        return 0;

    if (pid == 0) {
        puts("<-----CHILD----->");
        const int status = take_turn(fp, "Enter child string: ", true);
        fclose(fp);   // writes the line and frees the stream, for both
        // _exit, not exit: exit() would run the parent's exit handlers and
        // tear down the stdio streams in the memory the parent goes on
        // using. The child's output is flushed here instead.
        fflush(stdout);
        _exit(status);
    }

    // The parent runs again only now, after the child has ended. Its
    // first stream is gone, so it opens the file again: "r+" keeps the
    // child's line and starts at the beginning of the file.
    FILE *again = fopen(file_name, "r+");
    if (again == nullptr) {
        perror(file_name);
        return 1;
    }
    wait(nullptr);
    puts("<-----PARENT----->");
    const int status = take_turn(again, "Enter parent string: ", false);
    fclose(again);   // the parent's line overwrites the start of the child's
    return status;
}
