#!/bin/bash
# Times hdrview against readelf -S -W, side by side, on two 32-bit objects
# with many sections, and prints the ratios of their median wall times and
# of their peak memory (largest peak RSS of the runs):
#   - many.o: about 20,000 sections, one per function (-ffunction-sections
#     over generated code);
#   - sections.o: 70,005 section headers, from 70,000 .section directives
#     (as --32): more than 65,280, so the count and the name table's index
#     lie in section 0 (extended section numbering).
# hdrview holds only the section-name table, not the file or the table.
#   tools/bench-hdrview.sh [BIN...]  the programs' directories (default: those
#                                    of build/x86_64/bin and build/i386/bin
#                                    that are built)
#   RUNS=N                           runs of each tool on each object (default 11)
# The two tools take turns, so that a busy machine slows both alike. On a
# host that runs i386 programs only under emulation, the i386 hdrview runs
# under the emulator, and its times and memory are the emulator's too.
set -eu
cd "$(dirname "$0")/.."
runs=${RUNS:-11}
work=build/bench-hdrview
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time, Debian package time)"; exit 1; }
mkdir -p "$work"

if [ $# -eq 0 ]; then
  for dir in build/x86_64/bin build/i386/bin; do
    [ -x "$dir/hdrview" ] && set -- "$@" "$dir"
  done
  [ $# -gt 0 ] || { echo "no programs: build the x86_64 or i386 preset first" >&2; exit 1; }
fi

if [ ! -f "$work/many.o" ]; then
  echo "making a 32-bit object with 20,000 functions, one section each..."
  awk 'BEGIN { for (i = 0; i < 20000; i++)
    printf "int generated_function_number_%d(int x) { return x + %d; }\n", i, i }' > "$work/many.c"
  gcc -m32 -O0 -fno-pic -c -ffunction-sections -fno-asynchronous-unwind-tables -o "$work/many.o" "$work/many.c"
fi
if [ ! -f "$work/sections.o" ]; then
  echo "making a 32-bit object with 70,000 .section directives..."
  awk 'BEGIN { for (i = 0; i < 70000; i++) printf ".section .s%d\n", i }' > "$work/sections.s"
  as --32 -o "$work/sections.o" "$work/sections.s"
fi
objects=("$work/many.o" "$work/sections.o")
for obj in "${objects[@]}"; do
  echo "$obj: $(wc -c < "$obj") bytes; readelf: $(readelf -h "$obj" | sed -n 's/.*Number of section headers: *//p') section headers"
done

# run_once CMD...: wall time in ns into $ns, peak RSS in KiB into $kb.
run_once() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/rss" "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  ns=$((end - start))
  kb=$(cat "$work/rss")
}

# median N...: the middle value (the mean of the two middle ones for an
# even count).
median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '%-8s %-12s %12s %12s %8s %12s %12s %8s\n' build object "hdrview ms" "readelf ms" ratio \
  "hdrview KiB" "readelf KiB" ratio > "$work/table"
for dir in "$@"; do
  # How the programs run here (show/play/runner.py decides): natively, or
  # behind an emulator.
  runner=$(tools/show.sh play.runner --bin "$dir") || exit 1
  bin=$(cd "$dir" && pwd)
  # shellcheck disable=SC2206  # the runner is a command and its arguments
  CMD=($runner "$bin/hdrview")
  build=$(basename "$(dirname "$bin")")
  echo "$build: the programs in $bin run ${runner:+under $runner}${runner:-natively}"
  for obj in "${objects[@]}"; do
    h_ns=() r_ns=() h_kb=0 r_kb=0
    for ((n = 0; n < runs; n++)); do
      run_once readelf -S -W "$obj"
      r_ns+=("$ns"); [ "$kb" -gt "$r_kb" ] && r_kb=$kb
      run_once "${CMD[@]}" "$obj"
      h_ns+=("$ns"); [ "$kb" -gt "$h_kb" ] && h_kb=$kb
    done
    awk -v b="$build" -v o="$(basename "$obj")" -v h="$(median "${h_ns[@]}")" -v r="$(median "${r_ns[@]}")" \
        -v hk="$h_kb" -v rk="$r_kb" \
      'BEGIN { printf "%-8s %-12s %12.1f %12.1f %8.2f %12d %12d %8.2f\n", b, o, h / 1e6, r / 1e6, h / r, hk, rk, hk / rk }' \
      >> "$work/table"
  done
done
echo
echo "Median wall time of $runs runs and largest peak RSS; ratio = hdrview / readelf -S -W:"
cat "$work/table"
