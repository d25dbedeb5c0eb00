# rt_chardev. The driver of /dev/myChar is not part of the suite: without
# it the opening fails and the program still runs to its end. Where the
# tests' stand-in for the driver has been built next to bin/, a second
# run uses it, and the requests it received are shown.
# shellcheck disable=SC2154  # BIN comes from tools/tour.sh
tour_title "rt_chardev: two threads at SCHED_RR priority 87 send their thread ids to /dev/myChar"
echo "Real-time scheduling needs root (CAP_SYS_NICE) or an RLIMIT_RTPRIO of 87 or more."
echo
tour_run '' rt_chardev

rt_standin="$BIN/../tests/librt_standin.so"
if [ -f "$rt_standin" ] && [ ! -e /dev/myChar ]; then
  rt_log=$(mktemp /tmp/syslab-tour-rt.XXXXXX)
  echo "With the tests' stand-in for the driver (LD_PRELOAD), which records each request:"
  echo
  echo "\$ LD_PRELOAD=librt_standin.so rt_chardev"
  echo "  printed:"
  program_cmd rt_chardev LD_PRELOAD="$rt_standin"
  rt_out=$(RT_STANDIN_LOG=$rt_log "${CMD[@]}" 2>&1; echo "[exit status $?]")
  printf '%s\n' "$rt_out" | sed 's/^/    │ /'
  echo
  echo "  the stand-in received (ioctl FD REQUEST ARGUMENT CALLING-THREAD):"
  sed 's/^/    │ /' "$rt_log"
  echo
  rm -f "$rt_log"
  unset rt_log rt_out
fi
unset rt_standin
