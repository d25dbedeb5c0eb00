#!/bin/sh
# The page of diagrams as a browser meets it, against its figures (5 s,
# 1 MB): python3 -m show.draw.bench.
#   tools/bench-page.sh [DIR]     DIR: the trace's output (default build/trace)
exec "$(dirname "$0")/show.sh" draw.bench "$@"
