#!/bin/sh
# Figures of the live page (echo, Enter to arrow, memory per room, idle
# CPU; with --long, the server's part of each drawing of a long page and
# of a second one): python3 -m show.live.bench.
#   tools/bench-live.sh [--bin DIR] [--lines N]
#   tools/bench-live.sh [--bin DIR] --long 120 [--short 6]
exec "$(dirname "$0")/show.sh" live.bench "$@"
