#!/bin/sh
# A room: COMMAND (or the user's shell) in private Linux namespaces, so that
# the fixed names of the programs ("/vaxo", "/vaxosem", the message queue
# "/vaxo", TCP port 6440) belong to this room alone and nobody else on the
# machine sees or blocks them.
#   tools/room.sh [COMMAND...]     COMMAND in a new room (no COMMAND: the
#                                  shell); exit status: the command's
#   tools/room.sh --probe          whether rooms work here: status 0, or 1
#                                  and the reason on one line
#   tools/room.sh --hold           opens a room and keeps it open until its
#                                  standard input ends; first line of
#                                  output: "room PID" (PID: its first
#                                  process, as the host sees it), or
#                                  "room -" where rooms do not work
#   tools/room.sh --enter PID [--foreground] COMMAND...
#                                  COMMAND in the held room PID ("-": on the
#                                  shared names); --foreground: COMMAND
#                                  gets a process group of its own, the
#                                  terminal's foreground one, so that the
#                                  terminal's Ctrl-C and Ctrl-\ reach it
#                                  alone, as a shell's job
#   tools/room.sh --keeper FD [--processes N] [--address-space BYTES]
#                                  a room whose first process is its keeper
#                                  (show/play/keeper.py), which starts the
#                                  room's programs on the requests of the
#                                  socket FD and ends the room when that
#                                  closes; where rooms do not work, the
#                                  keeper runs on the shared names. The
#                                  limits are set on the keeper, and its
#                                  programs inherit them
#
# A room has its own IPC namespace (message queues, System V objects), its
# own network namespace (only the loopback, brought up with ip), its own
# mount namespace with a fresh size-limited tmpfs on /dev/shm (POSIX shared
# memory and named semaphores), a fresh /dev/mqueue where the host has that
# directory, and its own PID namespace with its own /proc: when the room's
# first process ends, the kernel ends every process in the room, and the
# namespaces, mounts and objects go with them.
#
# Run as root, no user namespace is made: the command keeps root's rights
# (real-time scheduling, devices) and no more. Run as another user, the
# room's setup runs as the mapped root of a user namespace of the room,
# and the command runs in a nested user namespace at the user's own uid
# and gid with no capabilities. A room gives nothing that its user did not
# have: no setuid helper, and every capability it holds is confined to its
# own namespaces.
#
# Where rooms do not work (unprivileged user namespaces switched off, or
# unshare or ip missing), one line on standard error says why and what an
# administrator can change, and the command runs on the machine's shared
# names. SYSLAB_ROOMS=off forces that. The command sees SYSLAB_ROOM=1 in
# a room. SYSLAB_ROOMS=on skips the probe that comes before each room (for
# callers that made it already, as the tests' configuration does).
set -eu

# The user's uid and gid (the effective ones, as id -u and id -g say), and
# where this script lies, without a command of their own: the show layer
# makes a room for each scene.
while read -r key _ effective _; do
  case $key in
    Uid:) uid=$effective ;;
    Gid:) gid=$effective ;;
  esac
done </proc/self/status
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
# The room's namespaces; as a normal user, in a user namespace of its own.
# --kill-child: when unshare is killed, so is the room's first process, and
# with it the room.
room_ns="--ipc --net --mount --pid --fork --kill-child --propagation private"
[ "$uid" -eq 0 ] || room_ns="--user --map-root-user $room_ns"
# What runs the command at the user's own uid, once the setup is done.
as_user=""
[ "$uid" -eq 0 ] || as_user="unshare --user --map-user=$uid --map-group=$gid --"

# The room's first process: the setup, then MODE (run: the command, and its
# status; hold: the host's pid on one line, then wait for the end of
# standard input; keep: the keeper, in place of the shell, as the room's
# first process). The host's pid is read before the room's /proc covers
# the host's. A keeper keeps the room's own user namespace open on
# descriptor 9: as a normal user it runs in the nested one, which --enter
# cannot enter the other namespaces from.
# shellcheck disable=SC2016  # expanded by the room's own shell
setup='
set -e
read -r host_pid _ </proc/self/stat
ip link set lo up
mount -t tmpfs -o size=16m,mode=1777,nosuid,nodev tmpfs /dev/shm
if [ -d /dev/mqueue ]; then mount -t mqueue -o nosuid,nodev,noexec mqueue /dev/mqueue; fi
mount -t proc -o nosuid,nodev,noexec proc /proc
set +e
export SYSLAB_ROOM=1
[ "${SYSLAB_ROOMS:-}" != on ] || unset SYSLAB_ROOMS
mode=$1
shift
case $mode in
  hold) echo "room $host_pid"; cat >/dev/null ;;
  run) "$@" ;;
  keep) exec 9</proc/self/ns/user; exec "$@" ;;
esac
'

# What gives a command a process group of its own in the terminal's
# foreground, from inside a room, and then runs it.
# shellcheck disable=SC2016
foreground='
import os, signal, sys
if os.isatty(0):
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])'

# why_not: the reason rooms fail here, from the sysctls that switch
# unprivileged user namespaces off, or from unshare's own words.
why_not() {
  case ${SYSLAB_ROOMS:-} in
    off) echo "SYSLAB_ROOMS=off"; return ;;
    on) return ;;
  esac
  for tool in unshare nsenter ip; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      case $tool in ip) pkg=iproute2 ;; *) pkg=util-linux ;; esac
      echo "$tool is not installed (an administrator can install the Debian package $pkg)"
      return
    fi
  done
  # shellcheck disable=SC2086  # one word per option
  if said=$(unshare $room_ns sh -c "$setup" room run $as_user true 2>&1 >/dev/null); then
    return
  fi
  said=$(printf '%s\n' "$said" | tail -n 1)
  if [ "$uid" -ne 0 ]; then
    if [ "$(cat /proc/sys/kernel/unprivileged_userns_clone 2>/dev/null || echo 1)" = 0 ]; then
      echo "unprivileged user namespaces are off (an administrator can set the sysctl kernel.unprivileged_userns_clone=1)"
      return
    fi
    max=$(cat /proc/sys/user/max_user_namespaces 2>/dev/null || echo 1)
    if [ "$max" = 0 ] || [ "${said%No space left on device}" != "$said" ]; then
      echo "no more user namespaces may be made here (an administrator can raise the sysctl user.max_user_namespaces, e.g. to 15000)"
      return
    fi
    if [ "$(cat /proc/sys/kernel/apparmor_restrict_unprivileged_userns 2>/dev/null || echo 0)" = 1 ]; then
      echo "AppArmor keeps unprivileged user namespaces from their rights (an administrator can set the sysctl kernel.apparmor_restrict_unprivileged_userns=0)"
      return
    fi
  fi
  echo "the namespaces could not be made: ${said:-unshare failed}"
}

# is_room PID: PID is the first process of a PID namespace other than this
# one's, with IPC, network and mount namespaces other than this one's, as
# a room's first process is (--hold's shell, or a keeper); one that this
# user may look into.
is_room() {
  case $1 in ''|*[!0-9]*) return 1 ;; esac
  nspid=$(sed -n 's/^NSpid:.*[[:space:]]//p' "/proc/$1/status" 2>/dev/null)
  [ "$nspid" = 1 ] || return 1
  for ns in pid ipc net mnt; do
    there=$(readlink "/proc/$1/ns/$ns" 2>/dev/null) || return 1
    [ "$there" != "$(readlink "/proc/self/ns/$ns")" ] || return 1
  done
}

# fallback REASON: the one line that says the names are the machine's.
fallback() {
  echo "room: no private room here: $1; the programs use the machine's shared names" >&2
}

case ${1:-} in
  --probe)
    reason=$(why_not)
    [ -z "$reason" ] || { echo "$reason"; exit 1; }
    exit 0
    ;;
  --hold)
    reason=$(why_not)
    if [ -n "$reason" ]; then
      fallback "$reason"
      echo "room -"
      exec cat >/dev/null
    fi
    # shellcheck disable=SC2086
    exec unshare $room_ns sh -c "$setup" room hold
    ;;
  --enter)
    usage="usage: tools/room.sh --enter PID [--foreground] COMMAND..."
    [ $# -ge 3 ] || { echo "$usage" >&2; exit 2; }
    target=$2
    shift 2
    in_front=no
    [ "$1" != --foreground ] || { in_front=yes; shift; }
    [ "${1:-}" != -- ] || shift
    [ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
    # nsenter stays outside the command's process group: a signal from the
    # terminal ends the command, whose end nsenter then passes on.
    [ "$in_front" = no ] || set -- /usr/bin/python3 -I -S -c "$foreground" "$@"
    [ "$target" != - ] || exec "$@"
    if ! is_room "$target"; then
      echo "room: $target is not the first process of a room of yours" >&2
      exit 2
    fi
    enter="--ipc --net --mount --pid"
    if [ "$uid" -ne 0 ]; then
      # The room's own user namespace: a keeper holds it on descriptor 9.
      userns=/proc/$target/ns/user
      case $(readlink "/proc/$target/fd/9" 2>/dev/null) in user:*) userns=/proc/$target/fd/9 ;; esac
      enter="--user=$userns --preserve-credentials $enter"
    fi
    # shellcheck disable=SC2086
    exec nsenter --target "$target" $enter --wd="$PWD" -- env SYSLAB_ROOM=1 $as_user "$@"
    ;;
  --keeper)
    usage="usage: tools/room.sh --keeper FD [--processes N] [--address-space BYTES]"
    case ${2:-} in ''|*[!0-9]*) echo "$usage" >&2; exit 2 ;; esac
    [ -S "/proc/$$/fd/$2" ] || { echo "room: descriptor $2 is not a socket" >&2; exit 2; }
    fd=$2
    shift 2
    # Descriptor 9 is the room's user namespace's (the setup's keep).
    if [ "$fd" = 9 ]; then
      exec 8<&9 9<&-
      fd=8
    fi
    set -- /usr/bin/python3 -I -S "$here/../show/play/keeper.py" "$fd" "$@"
    reason=""
    [ "${SYSLAB_ROOMS:-}" = on ] || reason=$(why_not)
    if [ -n "$reason" ]; then
      fallback "$reason"
      exec "$@"
    fi
    # shellcheck disable=SC2086
    exec unshare $room_ns sh -c "$setup" room keep $as_user "$@"
    ;;
esac
[ "${1:-}" != -- ] || shift

reason=$(why_not)
if [ -n "$reason" ]; then
  fallback "$reason"
  [ $# -gt 0 ] || exec "${SHELL:-/bin/sh}"
  exec "$@"
fi
if [ $# -eq 0 ]; then
  echo "room: a private room (its own /dev/shm, message queues, loopback and processes); exit the shell to end it" >&2
  set -- "${SHELL:-/bin/sh}"
  # The terminal's process group lies outside the room's PID namespace,
  # where the shell cannot see it, nor give the terminal back to it: the
  # shell gets a process group of its own in the room, in the foreground.
  if [ -t 0 ]; then
    set -- /usr/bin/python3 -I -S -c "$foreground" "$@"
  fi
fi
# shellcheck disable=SC2086
exec unshare $room_ns sh -c "$setup" room run $as_user "$@"
