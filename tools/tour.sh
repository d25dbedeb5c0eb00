#!/bin/sh
# The tour: each program of the suite on sample input, as a terminal shows
# it (python3 -m show.tour).
#   tools/tour.sh [DIR]     DIR: the programs' directory (default build/i386/bin)
exec "$(dirname "$0")/show.sh" tour "$@"
