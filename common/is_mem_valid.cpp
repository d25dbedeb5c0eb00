/*
 * A null allocation ends the program at once, reporting success status 0.
 */
#include "console.h"

#include <cstdio>
#include <cstdlib>

void is_mem_valid(const void *p)
{
    if (p == nullptr) {
        printf("NO MEMORY");
        exit(0);
    }
}
