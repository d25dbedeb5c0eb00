#!/bin/sh
# Prints the command that runs the i386 programs on this host: an empty
# line when the kernel runs 32-bit x86 code itself, "qemu-i386" (user-mode
# emulation) when it does not.
#
# SUITE_I386_RUNNER, when set, is the answer: empty for native, or a
# command (with its arguments) to put in front of every i386 program.
# Otherwise the host is asked, by building a tiny -m32 program and running
# it. The finding is kept in build/i386-runner for this boot of the kernel
# (a kernel booted with other options may answer otherwise).
#   tools/i386-runner.sh            the runner, or an empty line
#   tools/i386-runner.sh --why      one line saying how the programs run
set -u
cd "$(dirname "$0")/.."

emulator=qemu-i386

finding() {
  if [ "${SUITE_I386_RUNNER+set}" = set ]; then
    printf '%s\n' "$SUITE_I386_RUNNER"
    return 0
  fi
  cache=build/i386-runner
  boot=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown)
  if [ -f "$cache" ] && [ "$(sed -n 1p "$cache")" = "$boot" ]; then
    sed -n 2p "$cache"
    return 0
  fi
  probe=$(mktemp -d /tmp/syslab-i386-probe.XXXXXX) || return 1
  printf 'int main(void) { return 42; }\n' >"$probe/probe.c"
  if ! gcc -m32 -o "$probe/probe" "$probe/probe.c" 2>"$probe/cc.log"; then
    echo "i386-runner: cannot build a 32-bit program (is g++-multilib installed? run tools/setup.sh):" >&2
    cat "$probe/cc.log" >&2
    rm -rf "$probe"
    return 1
  fi
  # A kernel without IA-32 emulation refuses the exec (ENOEXEC); only a
  # probe that ran and returned its own status counts as native.
  "$probe/probe" 2>/dev/null
  if [ $? -eq 42 ]; then runner=""; else runner=$emulator; fi
  rm -rf "$probe"
  mkdir -p build
  printf '%s\n%s\n' "$boot" "$runner" >"$cache.$$" && mv "$cache.$$" "$cache"
  printf '%s\n' "$runner"
}

runner=$(finding) || exit 1
if [ "${1:-}" = --why ]; then
  if [ -z "$runner" ]; then
    echo "The i386 programs run natively."
  elif [ "${SUITE_I386_RUNNER+set}" = set ]; then
    echo "The i386 programs run under $runner, as SUITE_I386_RUNNER asks."
  else
    echo "The i386 programs run under $runner, because this host's kernel runs no 32-bit x86 code."
  fi
  exit 0
fi
printf '%s\n' "$runner"
