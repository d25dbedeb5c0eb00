#!/bin/sh
# The trace: the tour's scenes, each program's system calls beside the
# source lines that made them (python3 -m show.trace).
#   tools/trace.sh [--bin DIR] [--calls-only] [--out DIR] [PROGRAM...]
exec "$(dirname "$0")/show.sh" trace "$@"
