#!/bin/sh
# Every program in the given bin/ loads the C library and nothing else.
# The dynamic loader named in each program lists what it would load, as
# ldd does; for i386 programs on a host that runs them under emulation,
# that loader runs under the runner too (SUITE_I386_RUNNER, else
# SUITE_RUNNER).
bin=$1
runner=${SUITE_I386_RUNNER-${SUITE_RUNNER:-}}
status=0
count=0
for prog in "$bin"/*; do
  [ -x "$prog" ] || continue
  count=$((count + 1))
  interp=$(readelf -l "$prog" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  if [ -z "$interp" ]; then
    echo "$(basename "$prog") names no dynamic loader"
    status=1
    continue
  fi
  if [ "$(od -An -tx1 -j4 -N1 "$prog" | tr -d ' ')" = 01 ]; then run=$runner; else run=""; fi
  # shellcheck disable=SC2086  # the runner is a command and its arguments
  list=$($run "$interp" --list "$prog") || { echo "$(basename "$prog"): the loader failed"; status=1; continue; }
  extra=$(printf '%s\n' "$list" | grep -v -E 'linux-vdso|linux-gate|ld-linux|libc\.so\.6' || true)
  if [ -n "$extra" ]; then
    echo "$(basename "$prog") loads more than libc:"
    echo "$extra"
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "no programs in $bin"; exit 1; }
exit $status
