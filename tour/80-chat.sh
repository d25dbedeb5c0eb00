# chat_server and chat_client: a short chat as two terminals side by side,
# each line shown in its terminal's column in the order it appeared. What
# the user typed stands after the prompt "me : ", as a terminal echoes it.
# shellcheck disable=SC2034,SC2317  # chat_*_A/B are used through ${!name}; chat_cleanup by the trap
tour_title "chat_server and chat_client: a chat over TCP port 6440, in two terminals"
echo "Start chat_server in terminal A, then chat_client in terminal B; the client writes first."
echo

duo_dir=$(mktemp -d /tmp/syslab-tour-chat.XXXXXX)
duo_seen_A=0 duo_seen_B=0 duo_partial_A="" duo_partial_B=""

# chat_wait_prompt SIDE N: waits (at most 10 s) until SIDE has prompted N
# times or has ended.
chat_wait_prompt() {
  local side=$1 n=$2 pid tries=0
  pid=chat_pid_$1
  while [ "$(grep -o 'me : ' "$duo_dir/$side.out" | wc -l)" -lt "$n" ] && kill -0 "${!pid}" 2>/dev/null &&
    [ $tries -lt 1000 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
}

# chat_end SIDE: waits (at most 5 s) for SIDE to end and shows its status.
chat_end() {
  local pid tries=0 status
  pid=chat_pid_$1
  while kill -0 "${!pid}" 2>/dev/null && [ $tries -lt 500 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  kill "${!pid}" 2>/dev/null   # still ours until reaped: a hung side ends here
  wait "${!pid}"
  status=$?
  printf -v "$pid" '%s' ""      # reaped: its number may now belong to another process
  duo_row "$1" "[exit status $status]"
  tour_started "$([ "$1" = A ] && echo chat_server || echo chat_client)" "$status"
}

# In a subshell of its own, so that whatever way it ends, it leaves no
# process and no file behind. The tour's chat stays on this host.
(
unset CHAT_HOST
chat_cleanup() {
  for chat_pid in ${chat_pid_A:-} ${chat_pid_B:-}; do
    kill "$chat_pid" 2>/dev/null
  done
  rm -rf "$duo_dir"
}
trap chat_cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

if grep -q ' 0100007F:1928 00000000:0000 0A ' /proc/net/tcp; then
  echo "    (skipped: something else already listens on port 6440)"
  exit 0
fi

mkfifo "$duo_dir/A.in" "$duo_dir/B.in"
duo_header "terminal A: \$ chat_server" "terminal B: \$ chat_client"

program_cmd chat_server
"${CMD[@]}" <"$duo_dir/A.in" >"$duo_dir/A.out" 2>&1 &
chat_pid_A=$!
exec {chat_in_A}>"$duo_dir/A.in"
# The server prints nothing until a client comes: wait until the kernel
# shows it listening on 127.0.0.1:6440 (0100007F:1928).
for chat_k in $(seq 500); do
  grep -q ' 0100007F:1928 00000000:0000 0A ' /proc/net/tcp && break
  sleep 0.01
done
program_cmd chat_client
"${CMD[@]}" <"$duo_dir/B.in" >"$duo_dir/B.out" 2>&1 &
chat_pid_B=$!
exec {chat_in_B}>"$duo_dir/B.in"

# Turns: the side that types and its line. The client writes first.
chat_turns=(
  B "hi, is anybody there?"
  A "yes, the server is listening"
  B "what does a turn look like?"
  A "one 100-byte block each way"
  B "bye"
  A "take care"
)
chat_prompts_A=0 chat_prompts_B=0
# chat_turn SIDE LINE: waits for SIDE's next prompt, shows what both
# terminals printed meanwhile, and types LINE in SIDE.
chat_turn() {
  local side=$1 line=$2 other count partial fd
  other=$([ "$side" = A ] && echo B || echo A)
  count=chat_prompts_$side partial=duo_partial_$side fd=chat_in_$side
  printf -v "$count" '%d' $((${!count} + 1))
  chat_wait_prompt "$side" "${!count}"
  duo_show "$other"
  duo_show "$side"
  duo_row "$side" "${!partial}$line"
  printf -v "$partial" '%s' ""
  printf '%s\n' "$line" >&"${!fd}"
}
for ((chat_k = 0; chat_k < ${#chat_turns[@]}; chat_k += 2)); do
  chat_turn "${chat_turns[chat_k]}" "${chat_turns[chat_k + 1]}"
done

# The client ends after the answer to its "bye"; the server then finds the
# connection closed.
chat_end B >"$duo_dir/B.status"
chat_end A >"$duo_dir/A.status"
duo_show B
duo_show A
cat "$duo_dir/B.status" "$duo_dir/A.status"
)
echo
