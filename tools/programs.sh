# Sourced by the scripts that start the suite's programs (tour, trace,
# pair, benchmarks): where the programs are and how to start them, so that
# i386 programs run through the same runner everywhere.
#
#   programs_use DIR   BIN := DIR made absolute; RUNNER := the words to put
#                      in front of each program (empty natively, e.g.
#                      qemu-i386 where the kernel runs no 32-bit code);
#                      PROGRAMS_HOW := one line saying how they run.
#                      Returns 1 after a one-line message on standard error
#                      when they cannot be started here.
#   program_cmd PROG [VAR=VALUE...]
#                      CMD := the command that runs PROG of BIN, with the
#                      variables set for PROG alone (a preloaded library
#                      must act on the program, not on an emulator).
#                      When SUITE_TRACE_DIR is set (tools/trace.sh sets
#                      it), a tracer goes in front: see program_trace_cmd.
# Needs bash (arrays).

# The suite's programs, queue_chat's partner queue_host included.
PROGRAMS=(hdrview identview bit_ops bit_toggle rot_check rev_words bell_loop alarm_thread
  guarded_writer guarded_reader plain_writer plain_reader turn_entry turn_answer
  queue_chat queue_host chat_server chat_client duoline duolinev pipeps rt_chardev)

# This file's directory, for the trace's helper (callers change directory).
PROGRAMS_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# is_i386 FILE: true when FILE is a 32-bit x86 ELF file.
is_i386() {
  local h
  h=$(od -An -tx1 -N20 "$1" 2>/dev/null | tr -d ' \n')
  # ELF magic, ELFCLASS32, little-endian, e_machine 3 (EM_386).
  [ "${h:0:12}" = 7f454c460101 ] && [ "${h:36:4}" = 0300 ]
}

programs_use() {
  local dir=$1 top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ ! -d "$dir" ] || [ ! -x "$dir/hdrview" ]; then
    echo "no programs in $dir: build them first (make tour builds build/i386)" >&2
    return 1
  fi
  local prog missing=""
  for prog in "${PROGRAMS[@]}"; do
    [ -x "$dir/$prog" ] || missing="$missing $prog"
  done
  if [ -n "$missing" ]; then
    echo "missing from $dir:$missing; build them first" >&2
    return 1
  fi
  BIN=$(cd "$dir" && pwd)
  RUNNER=()
  if ! is_i386 "$BIN/hdrview"; then
    PROGRAMS_HOW="The programs in $BIN run natively."
    return 0
  fi
  local found
  found=$("$top/tools/i386-runner.sh") || return 1
  read -r -a RUNNER <<<"$found"
  PROGRAMS_HOW=$("$top/tools/i386-runner.sh" --why)
  if [ ${#RUNNER[@]} -gt 0 ] && ! command -v "${RUNNER[0]}" >/dev/null 2>&1; then
    echo "${PROGRAMS_HOW%.}, but ${RUNNER[0]} is not installed: run tools/setup.sh as root (Debian package qemu-user)." >&2
    return 1
  fi
  # One start of a program that ends at once (usage line, status 1) tells
  # whether they can be started at all.
  local probe status
  probe=$("${RUNNER[@]}" "$BIN/identview" 2>&1 </dev/null)
  status=$?
  if [ "$probe" != "usage: identview PATH" ] || [ $status -ne 1 ]; then
    echo "The programs in $BIN cannot be started here: ${probe##*: }" >&2
    return 1
  fi
}

program_cmd() {
  local prog=$1 var
  if [ -n "${SUITE_TRACE_DIR:-}" ]; then
    program_trace_cmd "$@"
    return
  fi
  shift
  CMD=()
  if [ ${#RUNNER[@]} -gt 0 ]; then
    CMD=("${RUNNER[@]}")
    # qemu's -E sets a variable in the emulated program's environment only.
    for var in "$@"; do CMD+=(-E "$var"); done
  elif [ $# -gt 0 ]; then
    CMD=(env "$@")
  fi
  CMD+=("$BIN/$prog")
}

# program_trace_cmd PROG [VAR=VALUE...]: CMD as program_cmd makes it, with a
# tracer in front: strace, attached by tools/trace-run.sh, where the
# programs run natively; the emulator's own log of system calls where they
# run under qemu. The run is listed in SUITE_TRACE_DIR/runs as "NUMBER
# PROGRAM OFFSET", OFFSET being the length of SUITE_TRACE_DIR/dialogue
# (the tour's output) when the program starts. The record goes to
# SUITE_TRACE_DIR/NUMBER, or from the emulator to SUITE_TRACE_DIR/NUMBER.q.TID,
# one file per thread (a forked child goes on in its parent's file); a
# program with a file SUITE_TRACE_DIR/unlogged.PROGRAM runs without one.
program_trace_cmd() {
  local prog=$1 name=${1##*/} dir=$SUITE_TRACE_DIR n var
  shift
  n=$(($(wc -l <"$dir/runs") + 1))
  echo "$n $name $(stat -c %s "$dir/dialogue")" >>"$dir/runs"
  if [ ${#RUNNER[@]} -gt 0 ]; then
    # On one processor, a forked child and its parent seldom write to
    # their shared log at the same moment, so their lines stay whole.
    local key cpus=""
    while read -r key cpus; do
      [ "$key" = Cpus_allowed_list: ] && break
    done </proc/self/status
    CMD=(taskset -c "${cpus%%[,-]*}" "${RUNNER[@]}")
    # One log per thread; none for a program the emulator cannot log.
    # shellcheck disable=SC2054  # "strace,tid" is one argument
    [ -e "$dir/unlogged.$name" ] || CMD+=(-d strace,tid -D "$dir/$n.q.%d")
    for var in "$@"; do CMD+=(-E "$var"); done
  else
    CMD=("$PROGRAMS_TOOLS/trace-run.sh" "$dir/$n" "$dir/options.$name" "$@" --)
  fi
  CMD+=("$BIN/$prog")
}
