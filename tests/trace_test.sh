#!/bin/bash
# Tests of the trace (tools/trace.sh), run as a user runs it: programs
# named on its command line, its output read line by line.
#
#   tests/trace_test.sh SOURCE BIN LEFTOVERS CASE
#
# SOURCE is the suite's source tree, BIN a build's bin/, LEFTOVERS the
# helper that lists the kernel objects under the suite's fixed names
# (tests/trace_leftovers.cpp). CASE is a row of the table below, or
# no-strace. For each program of the row, the trace must show:
#   - its facility's key calls, in order, in its first run;
#   - threads and processes apart, where it has more than one;
#   - where the calls come with source lines (strace): a FILE:LINE for
#     every call, each a line of that file that calls the C function that
#     makes the call, or the C library's own calls at exit;
#   - none of the start-up's calls (the loader, the C library's set-up).
# And the trace must end with status 0, leaving no process, no file and
# no kernel object behind. no-strace: without strace, a clear message.
set -u
src=$1 bin=$2 leftovers=$3 case=$4

# CASE: the programs named to the trace (a pair's partner comes along).
declare -A programs_of=(
  [console]="hdrview bit_toggle rev_words rt_chardev"
  [alarm]="bell_loop alarm_thread"
  [ipc]="guarded_writer plain_reader turn_entry queue_host"
  [chat]="chat_server"
  [proc]="duoline duolinev pipeps"
)

# The key calls of a program, in order, in the process that was started
# (its threads included): NAME, or NAME~TEXT for a call NAME whose line
# holds TEXT. Names as on x86_64 (see base below).
declare -A key_calls=(
  [hdrview]="openat read close"
  [identview]="openat read close"
  [bit_toggle]="write read~5 write~00000000"
  [rev_words]="write read write write"
  [rt_chardev]="openat~/dev/myChar getpid sched_setscheduler clone gettid ioctl"
  [bell_loop]="write read clock_nanosleep write"
  [alarm_thread]="clone read clock_nanosleep write"
  [guarded_writer]="openat~/dev/shm/vaxo openat~/dev/shm/sem. ftruncate mmap~MAP_SHARED read close"
  [guarded_reader]="openat~/dev/shm/vaxo openat~/dev/shm/sem.vaxosem mmap~MAP_SHARED close unlink~/dev/shm/vaxo"
  [plain_writer]="openat~/dev/shm/vaxo ftruncate mmap~MAP_SHARED close"
  [plain_reader]="openat~/dev/shm/vaxo fstat mmap~MAP_SHARED close unlink~/dev/shm/vaxo"
  [turn_entry]="openat~/dev/shm/vaxo ftruncate mmap~MAP_SHARED read"
  [turn_answer]="openat~/dev/shm/vaxo mmap~MAP_SHARED read"
  [queue_host]="mq_open mq_timedsend mq_timedreceive mq_timedsend mq_unlink"
  [queue_chat]="mq_open mq_timedreceive mq_timedsend close"
  [chat_server]="socket setsockopt bind listen accept read write"
  [chat_client]="socket connect write read close"
  [duoline]="openat clone wait4 read write close"
  [duolinev]="openat vfork openat wait4 read write close"
  [pipeps]="pipe clone close dup2 execve"
)

# The key calls of the process it creates, in order. (Not its
# exit_group: strace may find the child gone before it can show where that
# call came from, and then the call has no line of the suite's to stand by.)
declare -A child_calls=(
  [duoline]="getpid read write close"
  [duolinev]="getpid read write close"
  [pipeps]="close dup2 execve"
)

# What must stand apart in a program's calls: its threads (a thread id
# other than the process id) or its processes (two process ids).
declare -A apart=(
  [alarm_thread]=thread
  [rt_chardev]=thread
  [duoline]=process
  [duolinev]=process
  [pipeps]=process
)

# The C library functions that may make each call: a cited line must call
# one of them.
declare -A makers=(
  [openat]="fopen open shm_open sem_open"
  [read]="read fgets fread getchar getc fgetc scanf fscanf"
  [write]="write fwrite fputs puts printf fprintf putchar putc fputc fflush fclose perror sem_open"
  [lseek]="lseek fseek fseeko ftell ftello rewind fclose"
  [close]="close fclose sem_open mq_close"
  [fstat]="fstat fopen fgets fread getchar scanf printf puts fputs fwrite putchar fflush sem_open"
  [ioctl]="ioctl isatty printf puts fputs fwrite putchar fflush"
  [mmap]="mmap sem_open pthread_create"
  [ftruncate]="ftruncate"
  [link]="sem_open link"
  [unlink]="sem_open shm_unlink sem_unlink unlink"
  [futex]="pthread_mutex_lock pthread_mutex_unlock pthread_cond_wait pthread_cond_signal sem_wait sem_post"
  [clock_nanosleep]="sleep nanosleep usleep clock_nanosleep"
  [clone]="fork pthread_create"
  [vfork]="vfork"
  [execve]="execlp execl execvp execv execve"
  [wait4]="wait waitpid wait4"
  [pipe]="pipe"
  [dup2]="dup2"
  [exit_group]="exit _exit"
  [getpid]="getpid"
  [gettid]="gettid syscall"
  [sched_setscheduler]="pthread_setschedparam sched_setscheduler"
  [mq_open]="mq_open"
  [mq_timedsend]="mq_send mq_timedsend"
  [mq_timedreceive]="mq_receive mq_timedreceive"
  [mq_getsetattr]="mq_getattr mq_setattr"
  [mq_unlink]="mq_unlink"
  [socket]="socket"
  [setsockopt]="setsockopt"
  [bind]="bind"
  [listen]="listen"
  [accept]="accept"
  [connect]="connect"
)

# Calls that belong to a process's start-up, never to a facility here.
startup_calls="brk mprotect munmap set_robust_list rseq set_tid_address arch_prctl prlimit64 getrandom access set_thread_area ugetrlimit"

# base NAME: sets b to the x86_64 name of a call shown under another name
# (i386, the emulator's log).
base() {
  b=${1,,}
  b=${b%_time64}
  case $b in
    mmap2) b=mmap ;;
    _llseek | llseek) b=lseek ;;
    newfstatat | fstatat64 | fstat64 | statx) b=fstat ;;
    clone3) b=clone ;;
    pipe2) b=pipe ;;
    dup3) b=dup2 ;;
    ftruncate64) b=ftruncate ;;
    nanosleep) b=clock_nanosleep ;;
  esac
}

# source_line FILE LINE: sets code to that line of the suite's source file
# named FILE (its last component), found is 0 when there is no such one
# file.
declare -A source_path
source_line() {
  local file=$1 paths
  if [ -z "${source_path[$file]+set}" ]; then
    paths=$(find "$src"/{elf,bits,strings,alarm,shm,mq,chat,proc,rt,common} -name "$file" 2>/dev/null)
    [ -n "$paths" ] && [ "$(wc -l <<<"$paths")" = 1 ] || paths=""
    source_path[$file]=$paths
    [ -z "$paths" ] || mapfile -t "lines_${#source_path[@]}" <"$paths"
    source_index[$file]=${#source_path[@]}
  fi
  found=0
  [ -n "${source_path[$file]}" ] || return
  local -n text="lines_${source_index[$file]}"
  code=${text[$2 - 1]-}
  found=1
}
declare -A source_index

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/syslab-trace-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"

# --------------------------------------------------------------- no-strace

if [ "$case" = no-strace ]; then
  # The system's commands, strace left out.
  mkdir "$work/path"
  find /usr/bin -maxdepth 1 ! -name strace ! -type d -exec ln -s -t "$work/path" {} +
  PATH=$work/path "$src/tools/trace.sh" --bin "$bin" hdrview >"$work/out" 2>"$work/err"
  status=$?
  expected="trace: strace is not installed: run tools/setup.sh as root (it installs the Debian package strace)"
  [ "$status" = 1 ] || fail "status $status without strace, expected 1"
  [ "$(cat "$work/err")" = "$expected" ] || fail "without strace it said: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "without strace it printed: $(head -c 300 "$work/out")"
  [ -z "$(ls -A "$work/tmp")" ] || fail "left behind: $(ls -A "$work/tmp")"
  [ "$failures" = 0 ] && echo "no-strace: passed"
  exit $((failures > 0))
fi

# -------------------------------------------------------------- the trace

[ -n "${programs_of[$case]:-}" ] || { echo "no case $case"; exit 2; }
read -r -a programs <<<"${programs_of[$case]}"

# The port's listener, as /proc/net/tcp shows it (6440 is 0x1928).
listening() { grep -q ':1928 00000000:0000 0A ' /proc/net/tcp; }
# Only the cases that hold the fixed names (ctest's locks) look at them:
# other tests may use them meanwhile.
objects_before=$("$leftovers")
listening && listened_before=1 || listened_before=0

TMPDIR=$work/tmp "$src/tools/trace.sh" --bin "$bin" "${programs[@]}" >"$work/out" 2>&1
status=$?
[ "$status" = 0 ] || fail "the trace ended with status $status"

# Nothing left behind: no process started for the trace (each carries
# SUITE_TRACE_DIR, under the private TMPDIR), no file, no kernel object
# that was not there before, no listener on the port.
left=$(grep -l -s -z "^SUITE_TRACE_DIR=$work/tmp/" /proc/[0-9]*/environ)
[ -z "$left" ] || fail "processes left behind: $(for f in $left; do tr '\0' ' ' <"${f%/environ}/cmdline"; echo; done)"
[ -z "$(ls -A "$work/tmp")" ] || fail "files left behind in TMPDIR: $(ls -A "$work/tmp")"
if [ "$case" = ipc ]; then
  objects_after=$("$leftovers")
  new_objects=$(comm -13 <(sort <<<"$objects_before") <(sort <<<"$objects_after"))
  [ -z "$new_objects" ] || fail "kernel objects left behind: $new_objects"
fi
if [ "$case" = chat ] && [ "$listened_before" = 0 ] && listening; then
  fail "something still listens on port 6440"
fi

# The calls, one line each: RUN PROGRAM PID TID NAME SITE CALL (SITE "-"
# where none is shown; NAME "-" for a signal or an end).
awk '
  /^  system calls of / {
    prog = $4; sub(/[:,]$/, "", prog); run++; inblock = 1; next
  }
  inblock && /^$/ { inblock = 0; next }
  inblock && /^    [0-9]+\/[0-9]+ / {
    split($1, who, "/")
    text = $0
    sub(/^    [0-9]+\/[0-9]+ +/, "", text)
    site = "-"
    if (match(text, /  ([^ ]+:[0-9]+ [^ ]+( \(via [^)]*\))?|\(the C library, at exit\)|\(its stack was not recorded\))$/)) {
      site = substr(text, RSTART + 2)
      text = substr(text, 1, RSTART - 1)
    }
    sub(/ +$/, "", text)
    call = text
    sub(/^<\.\.\. resumed> /, "", call)
    name = "-"
    if (call ~ /^[A-Za-z_0-9]+\(/) { name = call; sub(/\(.*/, "", name) }
    printf "%d\t%s\t%s\t%s\t%s\t%s\t%s\n", run, prog, who[1], who[2], name, site, text
  }
' "$work/out" >"$work/calls"

with_sites=0
sed -n 3p "$work/out" | grep -q 'the line of the suite.s source' && with_sites=1

# The programs to check: those named, and their partners in the same runs.
checked=$(cut -f2 "$work/calls" | sort -u)
for prog in "${programs[@]}"; do
  grep -qx "$prog" <<<"$checked" || fail "$prog: no system calls shown"
done

for prog in $checked; do
  [ -n "${key_calls[$prog]:-}" ] || continue
  first_run=$(awk -F'\t' -v p="$prog" '$2 == p { print $1; exit }' "$work/calls")
  first_pid=$(awk -F'\t' -v r="$first_run" '$1 == r && $5 != "-" { print $3; exit }' "$work/calls")
  for whose in started child; do
    if [ $whose = started ]; then
      read -r -a want <<<"${key_calls[$prog]}"
    else
      read -r -a want <<<"${child_calls[$prog]:-}"
    fi
    k=0
    while IFS=$'\t' read -r run _ pid _ name _ text; do
      [ "$run" = "$first_run" ] && [ "$name" != - ] || continue
      if [ $whose = started ]; then [ "$pid" = "$first_pid" ] || continue; else [ "$pid" != "$first_pid" ] || continue; fi
      [ $k -lt ${#want[@]} ] || break
      key=${want[$k]}
      base "$name"
      if [ "$b" = "${key%%~*}" ] && { [ "$key" = "${key%%~*}" ] || [[ $text == *"${key#*~}"* ]]; }; then
        k=$((k + 1))
      fi
    done <"$work/calls"
    [ $k = ${#want[@]} ] || fail "$prog: key calls of the $whose process \"${want[*]}\" not shown in order; found up to \"${want[*]:0:k}\""
  done
  # Threads and processes apart.
  case ${apart[$prog]:-} in
    thread)
      awk -F'\t' -v r="$first_run" '$1 == r && $5 != "-" && $3 != $4 { found = 1 } END { exit !found }' "$work/calls" ||
        fail "$prog: no call of a second thread (pid/tid with tid other than pid)"
      ;;
    process)
      [ "$(awk -F'\t' -v r="$first_run" '$1 == r && $5 != "-" { print $3 }' "$work/calls" | sort -u | wc -l)" -ge 2 ] ||
        fail "$prog: the calls of only one process"
      ;;
  esac
done

# No start-up noise: none of the start-up's calls, nothing of the loader.
while IFS=$'\t' read -r _ prog _ _ name _ text; do
  [ "$name" != - ] || continue
  base "$name"
  case " $startup_calls " in *" $b "*) fail "$prog: a start-up call: $text" ;; esac
  case $text in *ld.so* | *libc.so* | *locale*) fail "$prog: a call of the loader: $text" ;; esac
done <"$work/calls"

# The source lines.
if [ "$with_sites" = 1 ]; then
  while IFS=$'\t' read -r _ prog _ _ name site text; do
    [ "$name" != - ] || continue
    base "$name"
    if [ "$site" = - ]; then
      fail "$prog: no source line for $text"
      continue
    fi
    if [ "$site" = "(the C library, at exit)" ]; then
      case $b in write | lseek | close | exit_group) ;; *) fail "$prog: $b at exit: $text" ;; esac
      continue
    fi
    if [ "$site" = "(its stack was not recorded)" ]; then
      [ "$b" = exit_group ] || fail "$prog: $b shown without its stack: $text"
      continue
    fi
    place=${site%% *}
    source_line "${place%:*}" "${place##*:}"
    if [ "$found" = 0 ]; then
      fail "$prog: $place is not a line of one file of the suite"
      continue
    fi
    # A call made by a preloaded library (the tests' stand-in for a
    # device): the line calls a function that the library replaces.
    fns=${makers[$b]:-}
    if [[ $site == *"(via "* ]]; then
      lib=${site##*(via }
      lib=${lib%)}
      lib=$(find "$bin/.." -name "$lib" -print -quit)
      fns=$(nm -D --defined-only "$lib" 2>/dev/null | awk '$2 == "T" { print $3 }')
    fi
    made=0
    for fn in $fns; do
      if [[ $code =~ (^|[^A-Za-z0-9_])${fn}[[:space:]]*\( ]]; then
        made=1
        break
      fi
    done
    [ "$made" = 1 ] || fail "$prog: $place does not call what makes $b: \"$code\" for $text"
  done <"$work/calls"
fi

if [ "$failures" -gt 0 ]; then
  echo
  echo "The trace printed:"
  cat "$work/out"
  exit 1
fi
echo "$case: passed ($(cut -f1 "$work/calls" | sort -u | wc -l) runs, $(wc -l <"$work/calls") lines)"
