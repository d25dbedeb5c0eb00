#!/bin/bash
# Runs one program of the suite as this very process, with strace attached
# from outside. The program keeps the process id, the arguments, the
# environment and the descriptors that its caller gave it, so a script
# that signals it, waits for it or looks at it in /proc (the tour does all
# three) finds it as it would without the trace, and no tracer stands in
# its place in a process list. program_cmd (tools/programs.sh) puts this
# script in front of each program when tools/trace.sh traces the tour.
#
#   tools/trace-run.sh LOG OPTIONS [VAR=VALUE...] -- PROGRAM [ARGS...]
#
# LOG receives strace's record (its own messages go to LOG.err); OPTIONS
# is a file of further strace options, one word a line (the calls to
# record). Each VAR is set for the program alone. Ends with status 126, as
# a shell does for a program it cannot start, when strace cannot attach.
set -u
log=$1
mapfile -t options <"$2"
shift 2
vars=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  vars+=("$1")
  shift
done
shift

# The tracer is started from a subshell that ends at once, so that it is
# not a child of the program (a program that waits for any child must not
# find it), and it ends by itself once every process it follows has ended.
# -f follows children and threads, -k gives each call the stack of the
# code that made it, -yy shows each descriptor with its file or socket.
tracer=$(strace -f -k -yy -qq "${options[@]}" -o "$log" -p $$ \
  </dev/null >/dev/null 2>"$log.err" & echo $!)

# attached: true once the tracer has seized this process.
attached() {
  local key value
  while read -r key value; do
    if [ "$key" = TracerPid: ]; then
      [ "$value" != 0 ]
      return
    fi
  done </proc/$$/status
  return 1
}

until attached; do
  if ! kill -0 "$tracer" 2>/dev/null; then
    echo "trace: strace could not attach to ${1##*/}: $(cat "$log.err")" >&2
    exit 126
  fi
  sleep 0.01
done

[ ${#vars[@]} -eq 0 ] || export "${vars[@]}"
exec "$@"
