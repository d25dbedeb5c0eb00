#!/bin/bash
# The tour: runs each program on sample input and shows the command, what
# was typed and what it printed. Each tour/*.sh adds its programs.
set -u
BIN=$(cd "${1:-build/i386/bin}" && pwd)
export BIN
cd "$(dirname "$0")/.."


# tour_run INPUT PROGRAM [ARGS...]: one program run, stdin from INPUT.
tour_run() {
  local input=$1 prog=$2
  shift 2
  echo "\$ $prog $*"
  if [ -n "$input" ]; then
    echo "  typed:"
    printf '%s' "$input" | sed 's/^/    │ /'
    echo
  fi
  echo "  printed:"
  local out status
  out=$(cd "${TOUR_DIR:-.}" && printf '%s' "$input" | "$BIN/$prog" "$@" 2>&1; echo "[exit status $?]")
  printf '%s\n' "$out" | sed 's/^/    │ /'
  echo
}

tour_title() { printf '\n======== %s ========\n\n' "$*"; }

for part in tour/*.sh; do
  # shellcheck source=/dev/null
  . "$part"
done
