#!/bin/sh
# Installs the Debian packages that the suite needs and that are missing:
# with apt-get when run as root, otherwise prints the line to run.
# qemu-user is needed only where the i386 programs run under emulation
# (tools/i386-runner.sh finds out, once the compiler is in place).
set -eu
here=$(dirname "$0")

# missing PACKAGE...: those of the packages that are not installed.
missing() {
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      printf ' %s' "$pkg"
    fi
  done
}

# install PACKAGE...: installs them, or says how to.
install() {
  [ -n "$*" ] || return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: $*"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends "$@"
  else
    echo "missing packages; as root, run:"
    echo "  apt-get update && apt-get install -y $*"
    exit 1
  fi
}

# shellcheck disable=SC2046
install $(missing $(grep -v '^#' "$here/packages.txt"))

runner=$("$here/i386-runner.sh")
case $runner in
  qemu-*) command -v "${runner%% *}" >/dev/null 2>&1 || install $(missing qemu-user) ;;
esac
