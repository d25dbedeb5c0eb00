// What duoline and duolinev share: one process's turn at the file. Each
// process takes exactly one line from standard input (the programs read it
// unbuffered), so that lines typed ahead or piped in reach their own
// process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline constexpr int line_size = 32;   // at most 31 characters, newline included

// Prompts and reads one line into buf (fgets with line_size), then
// consumes the rest of an over-long line, so that the next reader starts
// at the next line. False at end of input before any character.
inline bool read_line(const char *prompt, char *buf)
{
    printf("%s", prompt);
    fflush(stdout);
    if (fgets(buf, line_size, stdin) == nullptr)
        return false;
    if (strchr(buf, '\n') == nullptr) {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    return true;
}

// One process's turn: its line buffer from the heap, the prompt, the line
// written to the file as read (without its terminator). Returns the exit
// status of the process.
inline int take_turn(FILE *fp, const char *prompt, bool show_pid)
{
    char *buf = static_cast<char *>(malloc(line_size));
    if (buf == nullptr) {
        perror("malloc");
        return 1;
    }
    if (show_pid)
        printf("CHILD PID : %d \n", static_cast<int>(getpid()));
    if (read_line(prompt, buf))
        fputs(buf, fp);
    free(buf);
    return 0;
}
