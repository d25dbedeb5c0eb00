#!/bin/sh
# The tour: each program of the suite on sample input, as a terminal shows
# it (show/tour.py).
#   tools/tour.sh [DIR]     DIR: the programs' directory (default build/i386/bin)
exec /usr/bin/python3 "$(dirname "$0")/../show/tour.py" "$@"
