#!/bin/sh
# The trace: the tour's scenes, each program's system calls beside the
# source lines that made them (show/trace.py).
#   tools/trace.sh [--bin DIR] [--calls-only] [--out DIR] [PROGRAM...]
exec /usr/bin/python3 "$(dirname "$0")/../show/trace.py" "$@"
