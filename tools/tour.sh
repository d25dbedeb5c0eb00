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

# Two terminals side by side, for the pairs: each side's output goes to
# $duo_dir/A.out or B.out, and every line stands in the column of the
# terminal that printed it, in the order the lines appeared.
# shellcheck disable=SC2034  # duo_seen_*/duo_partial_* are used through ${!name}
# duo_row SIDE TEXT: one line in the column of terminal A or B.
duo_row() {
  if [ "$1" = A ]; then
    printf '    %-40s │ \n' "$2"
  else
    printf '    %-40s │ %s\n' "" "$2"
  fi
}

# duo_header [LEFT RIGHT]: the heading of the two columns.
duo_header() {
  printf '    %-40s │ %s\n' "${1:-terminal A}" "${2:-terminal B}"
  printf '    %-40s─┼─%s\n' "────────────────────────────────────────" "────────────────────────────────────────"
}

# duo_show SIDE: the complete lines that SIDE printed since last time; a
# prompt without its line end waits for what the user types.
duo_show() {
  local side=$1 seen partial text
  seen=duo_seen_$1 partial=duo_partial_$1
  [ -f "$duo_dir/$side.out" ] || return 0
  text=$(tail -c +$((${!seen} + 1)) "$duo_dir/$side.out"; echo x)
  text=${text%x}
  printf -v "$seen" '%d' $((${!seen} + ${#text}))
  text=${!partial}$text
  while [[ $text == *$'\n'* ]]; do
    duo_row "$side" "${text%%$'\n'*}"
    text=${text#*$'\n'}
  done
  printf -v "$partial" '%s' "$text"
}

tour_title() { printf '\n======== %s ========\n\n' "$*"; }

for part in tour/*.sh; do
  # shellcheck source=/dev/null
  . "$part"
done
