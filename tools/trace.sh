#!/bin/bash
# The trace: the tour's scenarios once more, each program under a tracer of
# system calls. After each program's dialogue it shows the calls of the
# facility the program demonstrates (tools/trace-calls.txt), in order, each
# with its decoded arguments and result, and with the line of the suite's
# source that made it. The start-up of each process (the loader, the C
# library's set-up before main) and the calls that only serve the console
# are left out, except where the console is the facility.
#
#   tools/trace.sh [--bin DIR] [PROGRAM...]
#
# DIR is a build's bin/ (default build/x86_64/bin: strace records the
# stacks of 64-bit processes on any x86_64 host).
# Without PROGRAM every program is traced; a program named brings the
# partner it runs with in the tour. The tour's scenarios are its own
# (tour/*.sh), run by tools/tour.sh with a hook in program_cmd
# (tools/programs.sh) that puts the tracer in front of each program, so
# the pairs run at the same time as there.
#
# Natively, the tracer is strace -f -k: every thread and child with its
# id, and for each call the stack, whose innermost frame in the program
# gives FILE:LINE and the function (llvm-symbolizer reads the debug
# information). Under emulation (qemu-i386) the tracer is the emulator's
# own log of system calls, which knows no stacks: the calls come without
# source lines.
set -u

usage() {
  echo "usage: tools/trace.sh [--bin DIR] [PROGRAM...]"
}

bin=""
while [ $# -gt 0 ]; do
  case $1 in
    --bin)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      bin=$2
      shift 2
      ;;
    --bin=*) bin=${1#--bin=}; shift ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) usage >&2; exit 2 ;;
    *) break ;;
  esac
done
# DIR is taken from where the trace was started.
if [ -n "$bin" ] && [ -d "$bin" ]; then
  bin=$(cd "$bin" && pwd)
fi
cd "$(dirname "$0")/.." || exit 1
top=$PWD
bin=${bin:-build/x86_64/bin}

# shellcheck source=tools/programs.sh
. tools/programs.sh

# The table of each program's folder and calls.
table=tools/trace-calls.txt

# Names that stand for the same call elsewhere: on i386, in the emulator's
# log, or through another C library function. BASE:OTHER,OTHER...
trace_aliases="mmap:mmap2 lseek:_llseek,llseek fstat:newfstatat,fstatat64,fstat64,statx,stat,stat64
  clone:clone3 ftruncate:ftruncate64 fcntl:fcntl64 pipe:pipe2 dup2:dup3 wait4:waitpid
  openat:open clock_nanosleep:nanosleep"

# row[PROGRAM]: the program's line of the table, without its name.
declare -A row
while read -r prog rest; do
  case $prog in '' | '#'*) continue ;; esac
  row[$prog]=$rest
done <"$table"

# ------------------------------------------------------------------ setup

programs_use "$bin" || exit 1

# The programs asked for, each checked against the suite's list.
wanted=()
for prog in "$@"; do
  case " ${PROGRAMS[*]} " in
    *" $prog "*) wanted+=("$prog") ;;
    *)
      echo "trace: $prog is not a program of the suite; they are: ${PROGRAMS[*]}" >&2
      exit 2
      ;;
  esac
done
for prog in "${PROGRAMS[@]}"; do
  if [ -z "${row[$prog]:-}" ]; then
    echo "trace: $prog has no line in $table" >&2
    exit 1
  fi
done

# strace records the stack of a call (-k) only for the processes whose
# architecture its unwinder knows: Debian's strace, for 64-bit ones alone.
# For a native i386 build it prints no frame, and every call would be
# dropped as not the suite's. A program of this very build tells: where
# its stack is missing, the i386 programs run under the emulator, whose
# own log records their calls (without source lines).
stack_recorded() {
  local probe
  probe=$(mktemp "${TMPDIR:-/tmp}/syslab-trace-probe.XXXXXX") || return 1
  strace -f -k -e trace=openat -o "$probe" "$BIN/identview" /nonexistent </dev/null >/dev/null 2>&1
  grep -q -F " > $(realpath "$BIN/identview")(" "$probe"
  local found=$?
  rm -f "$probe"
  return $found
}
if [ ${#RUNNER[@]} -eq 0 ] && is_i386 "$BIN/hdrview" && command -v strace >/dev/null 2>&1 && ! stack_recorded; then
  if ! command -v qemu-i386 >/dev/null 2>&1; then
    echo "trace: strace records no stack for the 32-bit programs in $BIN, and qemu-i386 is not installed: trace build/x86_64/bin, or run tools/setup.sh as root (Debian package qemu-user)" >&2
    exit 1
  fi
  RUNNER=(qemu-i386)
  export SUITE_I386_RUNNER=qemu-i386   # for the tour that runs the scenes
  PROGRAMS_HOW="The i386 programs run under qemu-i386 for the trace: strace records no stack for a 32-bit process."
fi

# How the calls are recorded: strace natively, the emulator's log under
# emulation.
if [ ${#RUNNER[@]} -gt 0 ]; then
  traced_by=emulator
  case ${RUNNER[0]##*/} in
    qemu-*) ;;
    *)
      echo "trace: the programs in $BIN run through ${RUNNER[*]}, whose system calls cannot be recorded; only qemu-user's emulators keep a log of them" >&2
      exit 1
      ;;
  esac
else
  traced_by=strace
  if ! command -v strace >/dev/null 2>&1; then
    echo "trace: strace is not installed: run tools/setup.sh as root (it installs the Debian package strace)" >&2
    exit 1
  fi
  if ! strace -k -o /dev/null true 2>/dev/null; then
    echo "trace: this strace cannot show the stack of a call (-k): Debian's package strace can" >&2
    exit 1
  fi
  symbolizer=""
  for candidate in llvm-symbolizer llvm-symbolizer-14 /usr/lib/llvm-*/bin/llvm-symbolizer; do
    if command -v "$candidate" >/dev/null 2>&1; then
      symbolizer=$candidate
      break
    fi
  done
  if [ -z "$symbolizer" ]; then
    echo "trace: llvm-symbolizer is not installed: run tools/setup.sh as root (it installs the Debian package llvm-14)" >&2
    exit 1
  fi
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/syslab-trace.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 1' INT TERM HUP PIPE

# Programs that the emulator cannot log: qemu-user (7.2) aborts a program
# while it writes the log line of its accept() (an assertion fails in the
# emulator), so chat_server would end before its client came. They run
# without the log; unlogged.PROGRAM holds the reason (tools/programs.sh
# looks for the file).
if [ "$traced_by" = emulator ]; then
  echo "${RUNNER[0]##*/} $("${RUNNER[0]}" --version | sed -n '1s/.*version \([0-9.]*\).*/\1/p') ends a program while it logs its accept(): it runs without the log" >"$dir/unlogged.chat_server"
fi

# For each program: its calls for the show (calls.PROGRAM: NAME<TAB>REGEX
# lines, and raw<TAB>NAME) and, for strace, the calls to record
# (options.PROGRAM, read by tools/trace-run.sh): the facility's calls in
# all their forms, and those that tell processes and threads apart
# (clone and the like; rt_sigprocmask follows clone3 in pthread_create
# and gives it its line). A regular expression, since strace refuses a
# name that no architecture knows.
for prog in "${PROGRAMS[@]}"; do
  read -r -a words <<<"${row[$prog]}"
  : >"$dir/calls.$prog"
  record="clone|clone3|fork|vfork|execve|exit|exit_group|rt_sigprocmask"
  rawset=none
  for call in "${words[@]:1}"; do
    case $call in
      raw:*)
        printf 'raw\t%s\n' "${call#raw:}" >>"$dir/calls.$prog"
        rawset=${call#raw:}
        continue
        ;;
      *~*) printf '%s\t%s\n' "${call%%~*}" "${call#*~}" >>"$dir/calls.$prog" ;;
      *) printf '%s\t\n' "$call" >>"$dir/calls.$prog" ;;
    esac
    name=${call%%~*}
    record="$record|$name|${name}_time64"
    for pair in $trace_aliases; do
      [ "${pair%%:*}" = "$name" ] && record="$record|${pair#*:}"
    done
  done
  printf '%s\n' -e "trace=/^(${record//,/|})\$" -e "raw=$rawset" >"$dir/options.$prog"
done

# The tour's parts that run the programs asked for (all when none is). A
# part may use helpers that another part defines (tour/70-mq.sh those of
# tour/60-shm.sh): that part runs as well, its scenes unseen.
declare -A needed
for part in tour/*.sh; do
  folder=${part##*/}
  folder=${folder#*-}
  folder=${folder%.sh}
  [ ${#wanted[@]} -eq 0 ] && needed[$part]=1
  for prog in "${wanted[@]}"; do
    [ "${row[$prog]%% *}" = "$folder" ] && needed[$part]=1
  done
done
for part in "${!needed[@]}"; do
  for other in tour/*.sh; do
    [ -z "${needed[$other]:-}" ] || continue
    for helper in $(sed -n 's/^\([a-z_][a-z0-9_]*\)() {.*/\1/p' "$other"); do
      if grep -qw "$helper" "$part"; then
        needed[$other]=1
        break
      fi
    done
  done
done
parts=()
for part in tour/*.sh; do
  [ -z "${needed[$part]:-}" ] || parts+=("$part")
done

# ------------------------------------------------------------------- run

: >"$dir/runs"
: >"$dir/dialogue"
SUITE_TRACE_DIR=$dir SUITE_TOUR_PARTS="${parts[*]}" tools/tour.sh "$BIN" >"$dir/dialogue" 2>&1
status=$?

# Every process the tour started carries SUITE_TRACE_DIR: the trace waits
# (at most 30 s) until the last of them, a tracer or a child that outlived
# its parent (grep, for pipeps), has ended and its record is complete.
for ((tries = 0; tries < 600; tries++)); do
  grep -q -s -l -z -x -F "SUITE_TRACE_DIR=$dir" /proc/[0-9]*/environ || break
  sleep 0.05
done

# ------------------------------------------------------------------ show

# show_run NUMBER PROGRAM: the calls of one run of PROGRAM.
show_run() {
  local n=$1 prog=$2 records=$dir/$1.records sites=$dir/$1.sites logs
  if [ "$traced_by" = strace ]; then
    if [ ! -s "$dir/$n" ]; then
      echo "  system calls of $prog: none recorded ($(cat "$dir/$n.err" 2>/dev/null))"
      echo
      return
    fi
    LC_ALL=C awk -v mode=strace -v prog="$(realpath "$BIN/$prog")" -f tools/trace.awk "$dir/$n" >"$records"
    # Each return address (one past its call) made FILE:LINE FUNCTION: the
    # innermost inlined function whose source lies in the suite.
    cut -f10 "$records" | grep -v '^-$' | sort -u >"$dir/$n.addresses"
    while read -r address; do
      printf '0x%x\n' $((address - 1))
    done <"$dir/$n.addresses" |
      "$symbolizer" --obj="$BIN/$prog" --inlining --functions=short --demangle |
      LC_ALL=C awk -v top="$top/" '
        NR == FNR { address[NR] = $0; next }
        # One block per address: FUNCTION and FILE:LINE:COLUMN lines,
        # innermost first, and an empty line.
        $0 == "" {
          k++
          if (site != "") print address[k] "\t" site
          site = ""; odd = 0
          next
        }
        { odd = !odd }
        odd { function_name = $0; next }
        site == "" && index($0, top) == 1 {
          place = $0
          sub(/:[0-9]+$/, "", place)
          line = place; sub(/.*:/, "", line)
          file = place; sub(/:[0-9]+$/, "", file); sub(/.*\//, "", file)
          site = file ":" line " " function_name
        }
      ' "$dir/$n.addresses" - >"$sites"
    echo "  system calls of $prog:"
    LC_ALL=C awk -v mode=show -v sites_file="$sites" -v calls_file="$dir/calls.$prog" \
      -v aliases="$trace_aliases" -F '\t' -f tools/trace.awk "$sites" "$dir/calls.$prog" "$records"
  elif [ -e "$dir/unlogged.$prog" ]; then
    echo "  system calls of $prog: none recorded ($(cat "$dir/unlogged.$prog"))"
    echo
    return
  else
    # The logs by thread id, the main thread's first.
    logs=$(for log in "$dir/$n".q.*; do
      [ -e "$log" ] && echo "${log##*.q.} $log"
    done | sort -n | cut -d' ' -f2-)
    if [ -z "$logs" ]; then
      echo "  system calls of $prog: none recorded"
      echo
      return
    fi
    # shellcheck disable=SC2086  # one word per log file
    LC_ALL=C awk -v mode=qemu -f tools/trace.awk $logs >"$records"
    echo "  system calls of $prog, from ${RUNNER[0]##*/}'s log:"
    LC_ALL=C awk -v mode=show -v sites_file="" -v calls_file="$dir/calls.$prog" \
      -v aliases="$trace_aliases" -F '\t' -f tools/trace.awk "$dir/calls.$prog" "$records"
  fi
  echo
}

echo "The trace: the tour's programs and the system calls of each one's facility."
echo "$PROGRAMS_HOW"
if [ "$traced_by" = strace ]; then
  echo "Each runs under strace -f -k; each call is shown with the line of the suite's source that made it."
else
  echo "Each runs with ${RUNNER[0]##*/}'s own log of system calls (-d strace), which has no stacks: no source lines; the calls of each thread in order, one thread after another."
fi
echo

# Scenes: the dialogue cut where a new paragraph or heading starts after a
# program has run, so that each program's calls come right after its own
# dialogue. One line per scene: FIRST LAST TITLE RUN... (line numbers in
# the dialogue; TITLE is the line of the heading above the scene; RUN the
# numbers of the runs it holds).
LC_ALL=C awk '
  NR == FNR { nruns++; run[nruns] = $1; offset[nruns] = $3; next }
  {
    at = pos; pos += length($0) + 1
    # Runs that started before this line belong to the scene so far.
    while (r < nruns && offset[r + 1] < at) { r++; runs = runs " " run[r] }
  }
  FNR == 1 { next }   # how the programs run: said by the trace itself
  FNR == 2 { first = 2 }
  /^======== .* ========$/ { if (runs == "") title = FNR }
  $0 != "" && $0 !~ /^ / && previous == "" && runs != "" {
    print first, FNR - 1, title + 0 runs
    first = FNR; runs = ""
    if ($0 ~ /^======== .* ========$/) title = FNR
  }
  { previous = $0 }
  END {
    while (r < nruns) { r++; runs = runs " " run[r] }
    if (first) print first, FNR, title + 0 runs
  }
' "$dir/runs" "$dir/dialogue" >"$dir/scenes"

shown_title=0
while read -r first last title runs; do
  show=1
  if [ ${#wanted[@]} -gt 0 ] && [ -n "$runs" ]; then
    show=0
    for n in $runs; do
      prog=$(awk -v n="$n" '$1 == n { print $2 }' "$dir/runs")
      case " ${wanted[*]} " in *" $prog "*) show=1 ;; esac
    done
  fi
  [ "$show" = 1 ] || continue
  if [ "$title" -gt 0 ] && [ "$title" -lt "$first" ] && [ "$title" != "$shown_title" ]; then
    printf '%s\n\n' "$(sed -n "${title}p" "$dir/dialogue")"
  fi
  [ "$title" -gt 0 ] && shown_title=$title
  # The scene without blank lines around it, then each run's calls.
  sed -n "${first},${last}p" "$dir/dialogue" |
    awk '{ line[NR] = $0 } END {
      n = NR; while (n > 0 && line[n] == "") n--
      i = 1; while (i <= n && line[i] == "") i++
      for (; i <= n; i++) print line[i]
    }'
  echo
  for n in $runs; do
    show_run "$n" "$(awk -v n="$n" '$1 == n { print $2 }' "$dir/runs")"
  done
done <"$dir/scenes"

exit $status
