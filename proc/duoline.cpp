// duoline: a parent and the child it creates with fork() write one line
// each into "duoline.text", a stream opened before the fork. Both copies
// of the stream rest on one open file description, so they share one file
// position: the child's line comes first, the parent's line lands behind
// it.
#include "line_turn.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr const char *file_name = "duoline.text";

} // namespace

int main()
{
    // Standard input without read-ahead: a buffered read would take the
    // other process's line (typed ahead or piped in) along with its own,
    // and the child's copy of the buffer would vanish with the child.
    setvbuf(stdin, nullptr, _IONBF, 0);

    // "w+" creates the file or empties it.
    FILE *fp = fopen(file_name, "w+");
    if (fp == nullptr) {
        perror(file_name);
        return 1;
    }

    // The child gets a copy of the stream whose descriptor refers to the
    // same open file description, and so to the same file position.
    const pid_t pid = fork();
    if (pid < 0)
        return 0;

    if (pid == 0) {
        puts("<-----CHILD----->");
        const int status = take_turn(fp, "Enter child string: ", true);
        fclose(fp);   // writes the child's line and moves the shared position
        exit(status);
    }

    // The parent prints and reads nothing before the child has ended, so
    // the child's whole dialogue comes first on the terminal.
    wait(nullptr);
    puts("<-----PARENT----->");
    const int status = take_turn(fp, "Enter parent string: ", false);
    fclose(fp);   // the parent's line lands behind the child's
    return status;
}
