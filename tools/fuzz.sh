#!/bin/sh
# Fuzzes hdrview's report (elf/hdrview.cpp without its main) with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, from a seed corpus made
# now: real ELF files from gcc -m32, gcc and the MIPS cross assembler, and
# the small files the tests make byte by byte. The target
# (tests/fuzz/hdrview_fuzz.cpp) reads each input from a file, as the
# program does.
#
# Two builds of the target: x86_64, and i386 (clang++ -m32), the suite's
# declared target, where size_t is 32 bits wide and an offset plus a size
# can wrap. Where the host runs 32-bit x86 code natively, the two share
# the time, x86_64 first. Where i386 programs run only under an emulator
# (show/play/runner.py), the i386 build is not fuzzed and the script says
# why, and x86_64 has the whole time. Under qemu-user: LeakSanitizer hangs
# (it cannot stop the process's threads there); the 64-bit kernel hands
# ext4's 64-bit directory cookies to 32-bit code, whose readdir then fails
# with EOVERFLOW, so libFuzzer finds no corpus; and qemu places the guest's
# libraries and stack just below 0x40000000, which leaves AddressSanitizer
# a few hundred MB of heap before a mapping lands outside its shadow (a CHECK
# failure in the allocator once its quarantine has filled); and qemu 7.2
# does not keep the x87 registers across a signal handler, which breaks
# libFuzzer's own floating-point arithmetic when its timeout alarm fires
# (a division by zero in its choice of the next input).
#
# Exits non-zero on any finding; the crashing input is left in
# build/fuzz-hdrview/, named after the build. Everything it writes lies
# under that directory.
#   FUZZ_SECONDS=N  fuzz for N seconds in all (default 60, as make check
#                   runs it). A longer run finds what a minute cannot,
#                   e.g. nightly for 30 minutes: FUZZ_SECONDS=1800 tools/fuzz.sh
set -eu
cd "$(dirname "$0")/.."
work=build/fuzz-hdrview
seconds=${FUZZ_SECONDS:-60}

rm -rf "$work"
mkdir -p "$work/seeds"

# The i386 build is fuzzed only where it runs natively.
builds=x86_64
if runner=$(tools/show.sh play.runner 2>"$work/runner.log"); then
  if [ -z "$runner" ]; then
    builds="x86_64 i386"
  else
    echo "fuzz: $(tools/show.sh play.runner --why)"
    echo "fuzz: so the i386 build is not fuzzed: under qemu-user, LeakSanitizer hangs, 32-bit code"
    echo "fuzz: cannot list a directory on ext4 (EOVERFLOW), AddressSanitizer's heap ends after a few"
    echo "fuzz: hundred MB, and x87 registers do not survive a signal handler (libFuzzer's alarm)."
    echo "fuzz: The x86_64 build has the whole ${seconds}s."
  fi
else
  echo "fuzz: the i386 build is not fuzzed: no 32-bit program can be built here:"
  cat "$work/runner.log"
fi

for build in $builds; do
  echo "fuzz: building the hdrview fuzz target ($build)"
  m32=""
  [ "$build" = i386 ] && m32=-m32
  # shellcheck disable=SC2086  # $m32 is no word or one
  clang++ $m32 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -D_FILE_OFFSET_BITS=64 -DHDRVIEW_NO_MAIN \
    -Icommon elf/hdrview.cpp common/put_safe_text.cpp tests/fuzz/hdrview_fuzz.cpp -o "$work/hdrview_fuzz_$build"
done

# Seeds: each tool that is missing only costs its seed.
cat > "$work/prog.c" <<'SRC'
#include <stdio.h>
int counter = 3;
int twice(int x) { return 2 * x; }
int main(void) { printf("%d\n", twice(counter)); return 0; }
SRC
printf '\t.text\n\tnop\n\t.data\n\t.word 0x11223344\n' > "$work/prog.s"
seed() { "$@" 2>/dev/null || echo "fuzz: no seed from: $*"; }
seed gcc -m32 -O1 -o "$work/seeds/exe32" "$work/prog.c"
seed gcc -m32 -O1 -c -ffunction-sections -o "$work/seeds/obj32.o" "$work/prog.c"
seed gcc -O1 -c -o "$work/seeds/obj64.o" "$work/prog.c"
seed mips-linux-gnu-as -o "$work/seeds/mips.o" "$work/prog.s"
g++ -std=c++20 -O1 -Itests -o "$work/elf_seeds" tests/elf_seeds.cpp
"$work/elf_seeds" "$work/seeds"

# The time is shared out; the last build takes what is left.
# shellcheck disable=SC2086  # one word per build
set -- $builds
status=0
while [ $# -gt 0 ]; do
  build=$1
  share=$((seconds / $#))
  [ "$share" -ge 1 ] || share=1
  seconds=$((seconds - share))
  shift
  echo "fuzz: $(ls "$work/seeds" | wc -l) seeds; fuzzing the $build build for ${share}s"
  mkdir -p "$work/corpus-$build"
  # The target's own output (the report) is closed off; libFuzzer and the
  # sanitizers still report on standard error. Memory is capped: in all,
  # and for any one allocation (hdrview takes no more than the file's size).
  "$work/hdrview_fuzz_$build" -max_total_time="$share" -timeout=10 -rss_limit_mb=1024 \
    -malloc_limit_mb=64 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/$build-" \
    "$work/corpus-$build" "$work/seeds" > "$work/fuzz-$build.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/fuzz-$build.log"
    echo "fuzz: FAILED in the $build build (status $status); the input is in $work/"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^Done' "$work/fuzz-$build.log" || true
done
echo "fuzz: no finding"
