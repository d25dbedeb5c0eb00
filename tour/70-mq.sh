# queue_chat and its partner queue_host: a chat over the message queue
# "/vaxo" as two terminals side by side (the duo_* helpers of
# tour/60-shm.sh).
# shellcheck disable=SC2317  # mq_cleanup is called by the trap

# mq_wait_receive SIDE: waits (at most 5 s) until SIDE sleeps in
# mq_receive (system call 243 on x86_64; 280, or 419 with 64-bit time, on
# i386): one queue carries both ways, so the host must be waiting there
# before jerry's line goes out, as it would be for any typing human.
mq_wait_receive() {
  local pid=duo_pid_$1 tries=0 nr
  while [ $tries -lt 500 ]; do
    nr=$(cut -d' ' -f1 "/proc/${!pid}/syscall" 2>/dev/null)
    case $nr in 243 | 280 | 419) return 0 ;; esac
    sleep 0.01
    tries=$((tries + 1))
  done
}

tour_title "queue_chat and queue_host: a chat over the message queue \"/vaxo\", in two terminals"
echo "Start queue_host (tom) in terminal A: it makes the queue and speaks first."
echo "Then queue_chat (jerry) in terminal B; they take turns until each types \"bye\"."
echo
(
  mq_cleanup() { duo_cleanup; }
  trap mq_cleanup EXIT
  trap 'exit 1' INT TERM HUP PIPE
  duo_begin
  duo_header
  duo_start A queue_host
  duo_start B queue_chat
  duo_type A "hello jerry"
  mq_wait_receive A
  duo_type B "hi tom, the queue works"
  duo_type A "one queue carries both ways"
  mq_wait_receive A
  duo_type B "so we take turns"
  duo_type A "bye"
  duo_end A
  duo_type B "bye"
  duo_end B
)
echo
