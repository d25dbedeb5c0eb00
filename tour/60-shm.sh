# The shared-memory pairs, each as two terminals side by side: every line
# stands in the column of the terminal that printed it, in the order the
# lines appeared; what the user typed stands behind its prompt, as a
# terminal echoes it. The duo_* helpers serve tour/70-mq.sh too.
# shellcheck disable=SC2034,SC2317  # duo_*_A/B are used through ${!name}; duo_cleanup by the trap

# duo_begin: a fresh directory for the terminals' input and output.
duo_begin() {
  duo_dir=$(mktemp -d /tmp/syslab-tour-ipc.XXXXXX)
  duo_pid_A="" duo_pid_B="" duo_in_A="" duo_in_B=""
}

# duo_settle SIDE...: waits (at most 5 s each) until each side has ended,
# or sleeps with its output unchanged for a moment: it waits for its user.
duo_settle() {
  local side pid size last quiet tries
  for side in "$@"; do
    pid=duo_pid_$side
    [ -n "${!pid}" ] || continue
    last=-1 quiet=0 tries=0
    while [ $quiet -lt 3 ] && [ $tries -lt 250 ] && kill -0 "${!pid}" 2>/dev/null; do
      sleep 0.02
      tries=$((tries + 1))
      size=$(stat -c %s "$duo_dir/$side.out")
      if [ "$size" = "$last" ] && [ "$(cut -d' ' -f3 "/proc/${!pid}/stat" 2>/dev/null)" = S ]; then
        quiet=$((quiet + 1))
      else
        quiet=0
      fi
      last=$size
    done
  done
}

# duo_start SIDE PROGRAM: starts PROGRAM in terminal SIDE.
duo_start() {
  local side=$1 prog=$2 fd other
  duo_row "$side" "\$ $prog"
  rm -f "$duo_dir/$side.in"
  mkfifo "$duo_dir/$side.in"
  : >"$duo_dir/$side.out"
  printf -v "duo_seen_$side" '%d' 0
  printf -v "duo_partial_$side" '%s' ""
  other=duo_in_$([ "$side" = A ] && echo B || echo A)
  # In a terminal Ctrl-C reaches the program (a script's background jobs
  # ignore it unless told otherwise), and the other terminal's input is
  # not held open by this one.
  local CMD
  program_cmd "$prog"
  (
    trap - INT
    [ -z "${!other}" ] || eval "exec ${!other}>&-"
    exec "${CMD[@]}"
  ) <"$duo_dir/$side.in" >"$duo_dir/$side.out" 2>&1 &
  printf -v "duo_pid_$side" '%s' "$!"
  printf -v "duo_prog_$side" '%s' "$prog"
  exec {fd}>"$duo_dir/$side.in"
  printf -v "duo_in_$side" '%s' "$fd"
  duo_settle "$side"
  duo_show "$side"
}

# duo_once SIDE PROGRAM: runs PROGRAM to its end in terminal SIDE.
duo_once() {
  local side=$1 prog=$2 out CMD
  duo_row "$side" "\$ $prog"
  program_cmd "$prog"
  out=$("${CMD[@]}" </dev/null 2>&1; echo "[exit status $?]")
  while IFS= read -r line; do
    duo_row "$side" "$line"
  done <<<"$out"
  tour_started_by "$prog" "$out"
}

# duo_type SIDE TEXT [SHOWN]: the user of SIDE types TEXT and a line end
# (SHOWN, e.g. "[Enter]", is what the row shows instead).
duo_type() {
  local side=$1 text=$2 shown=${3:-$2} partial fd other
  partial=duo_partial_$side fd=duo_in_$side
  other=$([ "$side" = A ] && echo B || echo A)
  duo_row "$side" "${!partial}$shown"
  printf -v "$partial" '%s' ""
  printf '%s\n' "$text" >&"${!fd}"
  duo_settle "$side" "$other"
  duo_show "$side"
  duo_show "$other"
}

# duo_end SIDE [SIGNAL]: ends the input of SIDE (or sends SIGNAL, shown
# as ^C, the key that sends it) and shows how the program ended.
duo_end() {
  local side=$1 sig=${2:-} pid fd partial status prog tries=0
  pid=duo_pid_$side fd=duo_in_$side partial=duo_partial_$side
  if [ -n "$sig" ]; then
    duo_row "$side" "${!partial}^C"
    printf -v "$partial" '%s' ""
    kill "-$sig" "${!pid}" 2>/dev/null
  fi
  eval "exec ${!fd}>&-"
  while kill -0 "${!pid}" 2>/dev/null && [ $tries -lt 500 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  kill "${!pid}" 2>/dev/null   # still ours until reaped: a hung side ends here
  wait "${!pid}"
  status=$?
  printf -v "$pid" '%s' ""      # reaped: its number may now belong to another process
  duo_show "$side"
  if [ -n "${!partial}" ]; then
    duo_row "$side" "${!partial}"
    printf -v "$partial" '%s' ""
  fi
  duo_row "$side" "[exit status $status]"
  prog=duo_prog_$side
  tour_started "${!prog}" "$status"
}

# duo_cleanup: ends whatever still runs and removes the directory.
duo_cleanup() {
  local pid
  for pid in ${duo_pid_A:-} ${duo_pid_B:-}; do
    kill "$pid" 2>/dev/null
  done
  rm -rf "$duo_dir"
}

tour_title "The shared-memory pairs: ten integers in the object \"/vaxo\", in two terminals"
if [ -e /dev/shm/vaxo ]; then
  echo "    (skipped: an object \"/vaxo\" exists already; its owner may still need it)"
else
(
  # The semaphore outlives every program; a tour that made it removes it.
  [ -e /dev/shm/sem.vaxosem ] && shm_had_sem=1 || shm_had_sem=0
  shm_cleanup() {
    duo_cleanup
    rm -f /dev/shm/vaxo
    [ "$shm_had_sem" = 1 ] || rm -f /dev/shm/sem.vaxosem
  }
  trap shm_cleanup EXIT
  trap 'exit 1' INT TERM HUP PIPE
  duo_begin

  echo "guarded_writer and guarded_reader: every access under the semaphore \"/vaxosem\"."
  echo "The writer puts 1 to 10 in and waits for Enter; the reader prints, clears and removes the object;"
  echo "after Enter the writer reads back the reader's zeros: both mapped one memory."
  echo
  duo_header
  duo_start A guarded_writer
  duo_once B guarded_reader
  duo_type A "" "[Enter]"
  duo_end A
  echo

  echo "plain_writer and plain_reader: no lock; the writer ends before the reader starts."
  echo "The reader removes the object, so a second reader finds none."
  echo
  duo_header
  duo_once A plain_writer
  duo_once B plain_reader
  duo_once B plain_reader
  echo

  echo "turn_entry and turn_answer: element 0 is the signal between the two users."
  echo "Both run until interrupted (Ctrl-C); the object stays, and plain_reader shows what they left."
  echo
  duo_header
  duo_start A turn_entry
  duo_start B turn_answer
  duo_type A 1
  duo_type B "" "[Enter]"
  duo_type A 0
  duo_type B "" "[Enter]"
  duo_end A INT
  duo_end B INT
  duo_once B plain_reader
)
fi
echo
