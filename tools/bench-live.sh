#!/bin/sh
# Figures of the live page (echo, Enter to arrow, memory per room, idle
# CPU): python3 -m show.live.bench.
#   tools/bench-live.sh [--bin DIR] [--lines N]
exec "$(dirname "$0")/show.sh" live.bench "$@"
