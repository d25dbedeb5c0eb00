#!/bin/sh
# The two programs of a pair side by side, as two terminals, in tmux
# (python3 -m show.pair).
#   tools/pair.sh [--detach] [--bin DIR] NAME | --stop NAME | --help
exec "$(dirname "$0")/show.sh" pair "$@"
