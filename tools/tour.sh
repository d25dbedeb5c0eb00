#!/bin/bash
# The tour: runs each program on sample input and shows the command, what
# was typed and what it printed. Each tour/*.sh adds its programs.
# It ends with status 1 when a program could not be started at all; a
# program that ends with another status as part of its demonstration is
# shown with that status.
set -u
cd "$(dirname "$0")/.."
# shellcheck source=tools/programs.sh
. tools/programs.sh
programs_use "${1:-build/i386/bin}" || exit 1
echo "$PROGRAMS_HOW"

# Programs that could not be started, one per line (the sections that run
# in subshells add to it too).
TOUR_FAILED=$(mktemp /tmp/syslab-tour-failed.XXXXXX)
trap 'rm -f "$TOUR_FAILED"' EXIT

# tour_started PROGRAM STATUS: true when STATUS is the program's own. The
# shell gives 126 for a file it cannot execute and 127 for one that is not
# there, which no program of the suite uses here: that is said in one plain
# line and remembered.
tour_started() {
  case $2 in
    126 | 127)
      echo "    tour: $1 could not be started (status $2)"
      echo "$1" >>"$TOUR_FAILED"
      return 1
      ;;
  esac
}

# tour_started_by PROGRAM OUTPUT: tour_started, with the status that ends
# OUTPUT, a run's output followed by "[exit status N]".
tour_started_by() {
  local status=${2##*\[exit status }
  tour_started "$1" "${status%]}"
}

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
  local out CMD
  program_cmd "$prog"
  out=$(cd "${TOUR_DIR:-.}" && printf '%s' "$input" | "${CMD[@]}" "$@" 2>&1; echo "[exit status $?]")
  printf '%s\n' "$out" | sed 's/^/    │ /'
  tour_started_by "$prog" "$out"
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

# SUITE_TOUR_PARTS, when set, names the parts to run (tools/trace.sh runs
# only those of the programs it traces).
for part in ${SUITE_TOUR_PARTS:-tour/*.sh}; do
  # shellcheck source=/dev/null
  . "$part"
done

if [ -s "$TOUR_FAILED" ]; then
  echo "tour: these programs could not be started: $(sort -u "$TOUR_FAILED" | tr '\n' ' ')"
  exit 1
fi
