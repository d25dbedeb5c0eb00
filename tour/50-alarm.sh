tour_title "bell_loop: one alarm at a time, each served after its sleep"
tour_run $'1 tea\n0x\n\n-2 served at once\n5\n' bell_loop

# alarm_thread: lines typed with pauses, the input held open while the
# worker serves them (the end of input ends the program at once).
tour_alarm_thread() {
  echo "\$ alarm_thread"
  echo "  typed: 2 tea; half a second later: 1 wake up, 0 now; 4 seconds later: the end of input"
  echo "  printed:"
  local out CMD
  program_cmd alarm_thread
  out=$( { printf '2 tea\n'; sleep 0.5; printf '1 wake up\n0 now\n'; sleep 4; } |
         "${CMD[@]}" 2>&1; echo "[exit status $?]")
  printf '%s\n' "$out" | sed 's/^/    │ /'
  tour_started_by alarm_thread "$out"
  echo
}
tour_title "alarm_thread: a worker thread serves requests sorted by their seconds"
tour_alarm_thread
tour_run $'3 never served\n' alarm_thread
