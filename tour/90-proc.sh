# duoline, duolinev and pipeps. The line writers run in a directory of
# their own, and the file they leave is shown after each run.
# shellcheck disable=SC2154  # BIN comes from tools/tour.sh
proc_dir=$(mktemp -d /tmp/syslab-tour-proc.XXXXXX)

# proc_file NAME: what the run left in the file NAME.
proc_file() {
  echo "  $1 holds (od -c):"
  od -c "$proc_dir/$1" | sed 's/^/    │ /'
  echo
}

tour_title "duoline: after fork, the child and its parent write one line each to one file"
echo "The child's line comes first; the parent's lands behind it (one shared file position)."
echo
TOUR_DIR=$proc_dir tour_run $'abcdefg\nxyz\n' duoline
proc_file duoline.text

tour_title "duolinev: after vfork, the parent opens the file again and writes over the child's line"
echo "Same lines: the parent's xyz and newline overwrite the first four bytes of the child's line."
echo
TOUR_DIR=$proc_dir tour_run $'abcdefg\nxyz\n' duolinev
proc_file duolinev.text
echo "A line longer than 31 characters: only its first 31 go into the file."
echo
TOUR_DIR=$proc_dir tour_run $'child\nthis parent line is longer than thirty-one characters\n' duolinev
proc_file duolinev.text

rm -rf "$proc_dir"
unset proc_dir

tour_title "pipeps: ps -ef | grep ./pipeps, built by hand with pipe, fork, dup2 and execlp"
echo "Started as ./pipeps from its own directory; its child shows as ./pipeps or as grep ./pipeps."
echo "The shell waits for ps only, so what grep prints may come after the exit status."
echo
TOUR_DIR=$BIN tour_run '' ./pipeps
