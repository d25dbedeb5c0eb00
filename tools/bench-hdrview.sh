#!/bin/bash
# Times hdrview against readelf -S -W on a 32-bit object with about 20,000
# sections (one per function, -ffunction-sections over generated code),
# over several runs, and prints the ratio of their times and of their peak
# memory. hdrview holds only the section-name table, not the file.
#   tools/bench-hdrview.sh [BIN]   (BIN: the programs' directory, default build/i386/bin)
#   RUNS=N                         runs of each tool (default 10)
# On a host that runs i386 programs only under emulation, hdrview runs
# under the emulator, and its times and memory are the emulator's too.
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=tools/programs.sh
. tools/programs.sh
programs_use "${1:-build/i386/bin}" || exit 1
echo "$PROGRAMS_HOW"
program_cmd hdrview
runs=${RUNS:-10}
work=build/bench-hdrview
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package time)"; exit 1; }
mkdir -p "$work"

if [ ! -f "$work/many.o" ]; then
  echo "making a 32-bit object with 20,000 functions, one section each..."
  i=0
  while [ $i -lt 20000 ]; do
    echo "int generated_function_number_$i(int x) { return x + $i; }"
    i=$((i + 1))
  done > "$work/many.c"
  gcc -m32 -O0 -fno-pic -c -ffunction-sections -fno-asynchronous-unwind-tables -o "$work/many.o" "$work/many.c"
fi
obj=$work/many.o
sections=$(readelf -h "$obj" | sed -n 's/.*Number of section headers: *//p')
names=$(readelf -S -W "$obj" | sed -n 's/.*\.shstrtab *STRTAB *[0-9a-f]* [0-9a-f]* \([0-9a-f]*\).*/\1/p')
echo "$obj: $(wc -c < "$obj") bytes, $sections sections, name table $((0x$names)) bytes"

# measure NAME CMD...: the fastest and the mean of $runs runs (ns), and the
# largest peak RSS (KiB). The two tools take turns, so that a busy machine
# slows both alike.
measure() {
  name=$1
  shift
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/rss" "$@" > /dev/null 2>&1
  end=$(date +%s%N)
  eval "ns=\$${name}_ns min=\$${name}_min kb=\$${name}_kb"
  t=$((end - start))
  rss=$(cat "$work/rss")
  [ "$min" -eq 0 ] || [ "$t" -lt "$min" ] && min=$t
  [ "$rss" -gt "$kb" ] && kb=$rss
  eval "${name}_ns=$((ns + t)) ${name}_min=$min ${name}_kb=$kb"
}

hdrview_ns=0 hdrview_min=0 hdrview_kb=0 readelf_ns=0 readelf_min=0 readelf_kb=0
n=0
while [ $n -lt "$runs" ]; do
  measure readelf readelf -S -W "$obj"
  measure hdrview "${CMD[@]}" "$obj"
  n=$((n + 1))
done

awk -v runs="$runs" -v hn="$hdrview_ns" -v rn="$readelf_ns" -v hm="$hdrview_min" -v rm="$readelf_min" \
    -v hk="$hdrview_kb" -v rk="$readelf_kb" 'BEGIN {
  printf "%-10s %14s %14s %14s\n", "", "fastest ms", "mean ms", "peak RSS KiB"
  printf "%-10s %14.1f %14.1f %14d\n", "hdrview", hm / 1e6, hn / runs / 1e6, hk
  printf "%-10s %14.1f %14.1f %14d\n", "readelf", rm / 1e6, rn / runs / 1e6, rk
  printf "time ratio hdrview/readelf:   %.2f (fastest runs), %.2f (means)\n", hm / rm, hn / rn
  printf "memory ratio hdrview/readelf: %.2f\n", hk / rk
}'
/usr/bin/time -f %M -o "$work/rss" "${CMD[@]}" "$BIN/hdrview" > /dev/null 2>&1
echo "hdrview on a small file (itself), for scale: $(cat "$work/rss") KiB peak RSS"
