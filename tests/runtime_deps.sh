#!/bin/sh
# Every program in the given bin/ loads the C library and nothing else.
bin=$1
status=0
count=0
for prog in "$bin"/*; do
  [ -x "$prog" ] || continue
  count=$((count + 1))
  extra=$(ldd "$prog" | grep -v -E 'linux-vdso|linux-gate|ld-linux|libc\.so\.6|statically linked' || true)
  if [ -n "$extra" ]; then
    echo "$(basename "$prog") loads more than libc:"
    echo "$extra"
    status=1
  fi
done
[ "$count" -gt 0 ] || { echo "no programs in $bin"; exit 1; }
exit $status
