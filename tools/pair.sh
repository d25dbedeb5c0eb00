#!/bin/sh
# The two programs of a pair side by side, as two terminals, in tmux
# (show/pair.py).
#   tools/pair.sh [--detach] [--bin DIR] NAME | --stop NAME | --help
exec /usr/bin/python3 "$(dirname "$0")/../show/pair.py" "$@"
