#!/bin/bash
# The cost of make check, phase by phase, against a peer: another commit of
# this repository, named on the command line. Each side is a fresh clone with an empty
# ccache, its phases run one after another under /usr/bin/time, as make
# check runs them: the set-up, each preset's build and tests, the pass as a
# normal user, the fuzzer's minute, the emulated pass. Prints for each
# phase the wall and CPU seconds (user + system, of the phase and the
# processes it waited for) of both sides, and their ratio. (make check runs
# the pass as a normal user and the fuzzer side by side; here they run one
# after the other, so that each is measured alone.)
#   tools/bench-check.sh PEER [REV]     e.g. tools/bench-check.sh 30c043a
# REV: what is measured (default HEAD). Run it on a quiet machine, as root
# as CI does: the phases use both cores, and another load lengthens them.
set -u
[ $# -ge 1 ] || { echo "usage: tools/bench-check.sh PEER [REV]" >&2; exit 2; }
peer=$1
rev=${2:-HEAD}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/syslab-bench-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
phases="setup build-x86_64 test-x86_64 build-i386 test-i386 build-asan test-asan build-tsan test-tsan unprivileged-check fuzz emulated-check"

# measure NAME COMMIT: each phase of make check in a fresh clone of COMMIT,
# into $work/NAME.times, a line per phase: PHASE WALL CPU STATUS.
measure() {
  name=$1
  commit=$2
  git clone -q "$top" "$work/$name" && git -C "$work/$name" checkout -q "$commit" || return 1
  # The fetched libraries are not what is measured: copied in, as a
  # machine that ran the set-up once has them.
  [ ! -d "$top/build/mermaid" ] || { mkdir -p "$work/$name/build"; cp -a "$top/build/mermaid" "$top/build/xterm" "$work/$name/build/" 2>/dev/null; }
  export CCACHE_DIR="$work/$name.ccache"
  : >"$work/$name.times"
  for phase in $phases; do
    # Each target's prerequisites are made by the phases before it: -o
    # keeps make from running them again inside this phase's time.
    skip=""
    for before in $phases; do
      [ "$before" = "$phase" ] && break
      skip="$skip -o $before"
    done
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %U %S %x" -o "$work/$name.time" \
      make -C "$work/$name" --no-print-directory $skip "$phase" >"$work/$name.$phase.log" 2>&1
    read -r wall user sys status <"$work/$name.time"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    echo "$phase $wall $cpu $status" >>"$work/$name.times"
    echo "  $name: $phase: $wall s, $cpu s CPU, status $status" >&2
  done
}

echo "bench-check: $rev against $peer, each from a fresh clone with an empty ccache (load now: $(cut -d' ' -f1-3 /proc/loadavg))" >&2
measure peer "$peer" || exit 1
measure this "$rev" || exit 1
# The two sides' phases in their order, side by side, and the sum.
paste -d' ' "$work/peer.times" "$work/this.times" | awk -v peer="$peer" -v rev="$rev" '
  function row(name, pw, pc, tw, tc, note) {
    printf "%-20s %8.0f / %6.0f s %8.0f / %6.0f s %6.2f / %5.2f%s\n", name, pw, pc, tw, tc,
      tw / (pw + 0.01), tc / (pc + 0.01), note
  }
  BEGIN { printf "%-20s %18s %18s %14s\n", "phase", peer " (wall/CPU)", rev " (wall/CPU)", "ratio wall/CPU" }
  {
    row($1, $2, $3, $6, $7, ($4 $8 == "00") ? "" : "   (status " $4 ", " $8 ")")
    pw += $2; pc += $3; tw += $6; tc += $7
  }
  END { row("all", pw, pc, tw, tc, "") }'

