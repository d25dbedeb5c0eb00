#!/bin/sh
# Figures of a class on one server (as root): N students signed in through
# the hub, each typing into their own page of the queue scene; echo, Enter
# to arrow, memory and CPU per student, and the hub's own:
# python3 -m show.classroom.bench.
#   tools/bench-class.sh --students N [--seconds S] [--prefix DIR]
exec "$(dirname "$0")/show.sh" classroom.bench "$@"
