#!/bin/sh
# Fuzzes hdrview's report (elf/hdrview.cpp without its main) with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer for about a minute, from
# a seed corpus made now: real ELF files from gcc -m32, gcc and the MIPS
# cross assembler, and the small files the tests make byte by byte.
# Exits non-zero on any finding; the crashing input is left in
# build/fuzz-hdrview/. Everything it writes lies under that directory.
#   FUZZ_SECONDS=N  run for N seconds instead of 60
set -eu
cd "$(dirname "$0")/.."
work=build/fuzz-hdrview
seconds=${FUZZ_SECONDS:-60}

rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus"

echo "fuzz: building the hdrview fuzz target"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -D_FILE_OFFSET_BITS=64 -DHDRVIEW_NO_MAIN \
  -Icommon elf/hdrview.cpp common/put_safe_text.cpp tests/fuzz/hdrview_fuzz.cpp -o "$work/hdrview_fuzz"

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
echo "fuzz: $(ls "$work/seeds" | wc -l) seeds; fuzzing for ${seconds}s"

# The target's own output (the report) is closed off; libFuzzer and the
# sanitizers still report on standard error.
status=0
"$work/hdrview_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/" \
  "$work/corpus" "$work/seeds" > "$work/fuzz.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/fuzz.log"
  echo "fuzz: FAILED (status $status); the input is in $work/"
  exit 1
fi
grep -E '^stat::number_of_executed_units|^Done' "$work/fuzz.log" || true
echo "fuzz: no finding"
