#!/bin/bash
# The two programs of a pair side by side, as two terminals: a tmux session
# "syslab-NAME" with terminal A on the left (the program that starts first)
# and terminal B on the right. Each pane shows the command it runs, then
# the program's live dialogue; the second program starts once the first is
# ready. The status line says what to type where. When both programs have
# ended the panes stay readable; closing the session (or --stop) ends the
# programs and removes what the pair left: the shared-memory object, the
# semaphore if the pair made it, the queue, the listening port.
#
#   tools/pair.sh [--detach] [--bin DIR] NAME   NAME: guarded, plain, turn, queue or chat
#   tools/pair.sh --stop NAME
#
# From a terminal it attaches to the session (or switches to it inside
# tmux); with --detach, or without a terminal, it only makes the session.
# DIR is the build whose programs run (default build/i386/bin, the tour's),
# through the same runner as the tour. SYSLAB_TMUX, when set, names the
# tmux server to use, for tests and scripts: a socket name (tmux -L) or a
# socket's path (tmux -S).
set -u
cd "$(dirname "$0")/.."
top=$(pwd)
# shellcheck source=tools/programs.sh
. tools/programs.sh

say() { echo "pair: $*" >&2; }

usage() {
  echo "usage: tools/pair.sh [--detach] [--bin DIR] NAME | --stop NAME" >&2
  echo "       NAME: guarded, plain, turn, queue or chat" >&2
  exit 2
}

# SYSLAB_TMUX is a socket name (tmux -L) or, with a slash, its path (-S).
tmux_cmd() {
  case ${SYSLAB_TMUX:-} in
    "") tmux "$@" ;;
    */*) tmux -S "$SYSLAB_TMUX" "$@" ;;
    *) tmux -L "$SYSLAB_TMUX" "$@" ;;
  esac
}

# pair_of NAME: sets A and B (the programs of terminals A and B), READY
# (what B waits for besides the end of A: input, queue, port or nothing)
# and HINT (the status line).
pair_of() {
  case $1 in
    guarded)
      A=guarded_writer B=guarded_reader READY=input
      HINT="B read A's 1..10 and cleared them: press Enter in A. Ctrl-b o: other pane" ;;
    plain)
      A=plain_writer B=plain_reader READY=end
      HINT="A wrote 1..10 and ended; B printed them and removed the object. Nothing to type." ;;
    turn)
      A=turn_entry B=turn_answer READY=input
      HINT="Type 1 or 0 in A, then Enter in B; Ctrl-C ends each. Ctrl-b o: other pane" ;;
    queue)
      A=queue_host B=queue_chat READY=queue
      HINT="tom (A) speaks first, then jerry (B); bye ends each. Ctrl-b o: other pane" ;;
    chat)
      A=chat_server B=chat_client READY=port
      HINT="The client (B) writes first, then the server (A). Ctrl-b o: other pane" ;;
    *) return 1 ;;
  esac
}

# waits_for_input PID: true while PID is blocked reading its standard input
# (system call read, 0 on x86_64 and under the emulator, 3 for a native
# i386 program, on descriptor 0).
waits_for_input() {
  local nr fd
  # (Read through descriptor 9: a read on 0 would look like waiting.)
  read -r -u 9 nr fd _ 9<"/proc/$1/syscall" 2>/dev/null || return 1
  [ "$fd" = 0x0 ] && { [ "$nr" = 0 ] || [ "$nr" = 3 ]; }
}

# holds_queue PID: true while PID holds the message queue "/vaxo" open
# (the host makes it before its first prompt).
holds_queue() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = /vaxo ] && return 0
  done
  return 1
}

# listening: true while something listens on 127.0.0.1:6440.
listening() { grep -q ' 0100007F:1928 00000000:0000 0A ' /proc/net/tcp; }

# pid_in FILE: the pid written in FILE, once it is there.
pid_in() { [ -s "$1" ] && cat "$1"; }

# ---- The pair's end: what it leaves is removed ----

# end_program STATE SIDE: ends the program of terminal SIDE if it still
# runs (SIGTERM: queue_host then removes its queue), waiting up to 5 s.
end_program() {
  local pid tries=0
  pid=$(pid_in "$1/$2.pid") || return 0
  kill -TERM "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null && [ $tries -lt 500 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  kill -KILL "$pid" 2>/dev/null
  return 0
}

# remove_names NAME STATE: removes the shared-memory object and, if the
# pair made it, the semaphore; then the pair's state. (The queue's name
# goes with queue_host; the port closes with chat_server.)
remove_names() {
  case $1 in
    guarded | plain | turn)
      rm -f /dev/shm/vaxo
      [ -e "$2/made-semaphore" ] && rm -f /dev/shm/sem.vaxosem
      ;;
  esac
  rm -rf "$2"
}

# ---- One pane: runs one program of the pair ----

# pane NAME SIDE STATE BIN: what runs in terminal SIDE.
pane() {
  local name=$1 side=$2 state=$3 prog status pid
  # The pane's process stays after the program so that its dialogue stays
  # on the screen; closing the pane or the session (SIGHUP) ends it, at
  # any moment from here on. The last pane to close removes what the pair
  # left.
  trap 'pane_closed "$name" "$state" "$side"; exit 0' HUP TERM
  # Ctrl-C typed in the pane is for the program, not for this shell.
  trap ':' INT
  pair_of "$name" || exit 2
  # The programs and the runner that start() checked and passed on.
  BIN=$4
  RUNNER=()
  is_i386 "$BIN/hdrview" && read -r -a RUNNER <<<"${SUITE_I386_RUNNER:-}"
  # The pair's chat stays on this host.
  unset CHAT_HOST
  prog=$A
  [ "$side" = B ] && prog=$B
  if [ "$side" = B ]; then
    # Terminal B starts once A is ready: waiting for its user, holding the
    # queue, listening, or ended (then B shows what A left, or what it
    # makes of nothing there).
    until pid=$(pid_in "$state/A.pid"); do sleep 0.02; done
    until ! kill -0 "$pid" 2>/dev/null; do
      case $READY in
        input) waits_for_input "$pid" && break ;;
        queue) holds_queue "$pid" && break ;;
        port) listening && break ;;
      esac
      sleep 0.02
    done
  fi
  program_cmd "$prog"
  CMD[${#CMD[@]} - 1]=./$prog
  echo "\$ ${CMD[*]}"
  # The program reads the pane's terminal and takes Ctrl-C as in any shell
  # (a script's background job would ignore it, hence the trap). Its pid is
  # known from the subshell that becomes it. This shell waits for it with
  # wait, which a closing pane (SIGHUP) interrupts at once.
  (
    trap - INT
    echo "$BASHPID" >"$state/$side.pid.new" && mv "$state/$side.pid.new" "$state/$side.pid"
    cd "$BIN" && exec "${CMD[@]}"
  ) <&0 &
  local child=$!
  wait "$child"
  status=$?
  # Ctrl-C interrupts the wait too: wait again until the program is gone.
  while kill -0 "$child" 2>/dev/null; do
    wait "$child"
    status=$?
  done
  # Ended by a signal (Ctrl-C), it may have been in the middle of a line:
  # a shell starts a new one, and so does this.
  [ $status -gt 128 ] && echo
  echo "[exit status $status]"
  while :; do
    sleep 3600 &
    idle=$!
    wait $idle
  done
}

# pane_closed NAME STATE SIDE: the pane of SIDE is closing.
pane_closed() {
  [ -n "${idle:-}" ] && kill "$idle" 2>/dev/null
  end_program "$2" "$3"
  touch "$2/$3.closed" 2>/dev/null
  local other=B
  [ "$3" = B ] && other=A
  [ -e "$2/$other.closed" ] && remove_names "$1" "$2"
  return 0
}

# ---- The session ----

stop() {
  local name=$1 session=syslab-$1 state
  state=$(tmux_cmd show-options -v -t "$session" @syslab_state 2>/dev/null)
  if ! tmux_cmd kill-session -t "$session" 2>/dev/null; then
    say "no session $session"
    return 1
  fi
  # The panes clean up as they close; this makes sure of it before
  # returning.
  if [ -n "$state" ] && [ -d "$state" ]; then
    end_program "$state" A
    end_program "$state" B
    remove_names "$name" "$state"
  fi
  return 0
}

start() {
  local name=$1 detach=$2 dir=$3 session=syslab-$1 state width pane_a pane_b attach=yes
  if ! command -v tmux >/dev/null 2>&1; then
    say "tmux is not installed: run tools/setup.sh as root (Debian package tmux)"
    return 1
  fi
  programs_use "$dir" || return 1
  if tmux_cmd has-session -t "=$session" 2>/dev/null; then
    say "$session is open already: attach with tmux attach -t $session, or end it with tools/pair.sh --stop $name"
    return 1
  fi
  # The names the pairs share: another open pair would meet this one.
  local other
  for other in guarded plain turn queue chat; do
    [ "$other" = "$name" ] && continue
    case $name$other in
      chat* | *chat) continue ;;
    esac
    if tmux_cmd has-session -t "=syslab-$other" 2>/dev/null; then
      say "syslab-$other is open and uses \"/vaxo\" too: end it first with tools/pair.sh --stop $other"
      return 1
    fi
  done
  if [ "$name" = chat ] && listening; then
    say "something already listens on port 6440: end it first"
    return 1
  fi

  [ "$detach" = yes ] || [ ! -t 1 ] && attach=no
  # Inside tmux (and on its server) the session is switched to; from
  # another terminal it is attached. Either must hold two panes of 40.
  local inside=no
  [ -n "${TMUX:-}" ] && [ -z "${SYSLAB_TMUX:-}" ] && inside=yes
  if [ "$attach" = yes ]; then
    if [ "$inside" = yes ]; then
      width=$(tmux display-message -p '#{client_width}')
    else
      width=$(stty size </dev/tty 2>/dev/null)
      width=${width#* }
    fi
    if [ "${width:-0}" -lt 81 ]; then
      say "the terminal is ${width:-0} columns wide; two panes need 81"
      return 1
    fi
  fi

  state=$(mktemp -d "${TMPDIR:-/tmp}/syslab-pair-$name.XXXXXX") || return 1
  [ -e /dev/shm/sem.vaxosem ] || touch "$state/made-semaphore"

  # Each pane runs this script in its pane mode, with the runner the tour
  # would use (tmux gives panes its own environment, not ours).
  local runner=${RUNNER[*]} cmd_a cmd_b
  printf -v cmd_a 'SUITE_I386_RUNNER=%q exec bash %q --pane %q A %q %q' \
    "$runner" "$top/tools/pair.sh" "$name" "$state" "$BIN"
  printf -v cmd_b 'SUITE_I386_RUNNER=%q exec bash %q --pane %q B %q %q' \
    "$runner" "$top/tools/pair.sh" "$name" "$state" "$BIN"
  pane_a=$(tmux_cmd new-session -d -P -F '#{pane_id}' -s "$session" -x 164 -y 40 "$cmd_a") ||
    { rm -rf "$state"; return 1; }
  pane_b=$(tmux_cmd split-window -h -P -F '#{pane_id}' -t "$pane_a" "$cmd_b")
  tmux_cmd set-option -t "$session" @syslab_state "$state" \; \
    set-option -t "$session" status on \; \
    set-option -t "$session" status-left " $HINT" \; \
    set-option -t "$session" status-left-length 200 \; \
    set-option -t "$session" status-right "" \; \
    set-option -w -t "$session" window-status-format "" \; \
    set-option -w -t "$session" window-status-current-format "" \; \
    set-option -w -t "$session" pane-border-status top \; \
    set-option -w -t "$session" pane-border-format " #{?#{==:#{pane_id},$pane_a},terminal A: $A,terminal B: $B} " \; \
    select-pane -t "$pane_a" >/dev/null

  if [ "$attach" = no ]; then
    if [ "$detach" = no ]; then
      case ${SYSLAB_TMUX:-} in
        "") echo "pair: session $session is open: tmux attach -t $session" ;;
        */*) echo "pair: session $session is open: tmux -S $SYSLAB_TMUX attach -t $session" ;;
        *) echo "pair: session $session is open: tmux -L $SYSLAB_TMUX attach -t $session" ;;
      esac
    fi
    return 0
  fi
  if [ "$inside" = yes ]; then
    tmux switch-client -t "$session"
  else
    TMUX='' tmux_cmd attach-session -t "$session"
  fi
}

detach=no
dir=build/i386/bin
case ${1:-} in
  --pane)
    [ $# -eq 5 ] || usage
    pane "$2" "$3" "$4" "$5"
    ;;
  --stop)
    [ $# -eq 2 ] || usage
    pair_of "$2" || usage
    stop "$2"
    exit $?
    ;;
esac
while [ $# -gt 0 ]; do
  case $1 in
    --detach) detach=yes ;;
    --bin) [ $# -ge 2 ] || usage; dir=$2; shift ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] || usage
pair_of "$1" || usage
start "$1" "$detach" "$dir"
