#!/bin/bash
# Start-up cost of each program, in instructions counted by callgrind,
# against an empty C program built the same way: prints the ratio for each.
# Each program runs with standard input at its end, so it stops at its
# first read (or at its first failure); programs that would wait for a
# peer are cut off by a timeout and skipped.
#   tools/bench-startup.sh [BIN_DIR] [CFLAGS...]    e.g. build/i386/bin -m32
# callgrind counts the instructions of a program that the kernel runs: on
# a host that runs i386 programs only under emulation it would count the
# emulator's work, so the i386 build is refused there.
set -u
bin=${1:-build/x86_64/bin}
# How the programs run here (show/play/runner.py decides): natively, or behind
# an emulator.
runner=$("$(dirname "$0")/show.sh" play.runner --bin "$bin") || exit 1
bin=$(cd "$bin" && pwd)
shift || true
cflags=${*:-}
if [ -n "$runner" ]; then
  echo "The programs in $bin run under $runner: callgrind would count the emulator's instructions, not the programs'."
  echo "Measure build/x86_64/bin here, or the i386 build on a host that runs 32-bit code."
  exit 1
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
# The shared-memory programs create their object and semaphore (names.ini
# names them; show/play/names.py says which files they are): a user's own
# objects are left alone (those programs are skipped), ours removed at the end.
mapfile -t shm_files < <("$(dirname "$0")/show.sh" play.names --files)
[ ${#shm_files[@]} -eq 2 ] || { echo "show/play/names.py did not name the shared-memory files"; exit 1; }
work=$(mktemp -d)
shm_busy=""
[ -e "${shm_files[0]}" ] || [ -e "${shm_files[1]}" ] && shm_busy=yes
cleanup() {
  rm -rf "$work"
  [ -n "$shm_busy" ] || rm -f "${shm_files[@]}"
}
trap cleanup EXIT

instructions() {   # instructions of one run of "$@" (stdin at its end)
  (cd "$work" && timeout 20 valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" \
     </dev/null >/dev/null 2>"$work/vg.log") || true
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/vg.log" | tail -n 1
}

printf 'int main(void) { return 0; }\n' > "$work/empty.c"
# shellcheck disable=SC2086
gcc $cflags -O2 "$work/empty.c" -o "$work/empty"
base=$(instructions "$work/empty")
printf '%-16s %14s %8s\n' program instructions ratio
printf '%-16s %14s %8s\n' "(empty C)" "$base" "1.00"
for prog in "$bin"/*; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog")
  case $name in
    chat_server) continue ;;   # waits for a client before it ends
    guarded_*|plain_*|turn_*) [ -z "$shm_busy" ] || continue ;;
  esac
  n=$(instructions "$prog")
  [ -n "$n" ] || { printf '%-16s %14s\n' "$name" "(no count)"; continue; }
  awk -v p="$name" -v n="$n" -v b="$base" 'BEGIN { printf "%-16s %14d %8.2f\n", p, n, n / b }'
done
