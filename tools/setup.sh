#!/bin/sh
# Installs the Debian packages that the suite needs and that are missing
# (tools/packages.txt): with apt-get when run as root, otherwise it prints
# the line to run. apt's and dpkg's own output goes to build/setup.log;
# the learner sees one line a step, and on a failure the log's last lines
# and the command to run by hand.
set -eu
here=$(dirname "$0")
top=$(cd "$here/.." && pwd)

# missing PACKAGE...: those of the packages that are not installed.
missing() {
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      printf ' %s' "$pkg"
    fi
  done
}

# shellcheck disable=SC2046
wanted=$(missing $(grep -v '^#' "$here/packages.txt"))
[ -n "$wanted" ] || exit 0
wanted=${wanted# }
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; as root, run:"
  echo "  apt-get update && apt-get install -y --no-install-recommends $wanted"
  exit 1
fi

mkdir -p "$top/build"
log=$top/build/setup.log
: >"$log"
# step TEXT COMMAND...: one line for the learner, the command's output to the log.
step() {
  text=$1
  shift
  echo "$text (log: build/setup.log)"
  echo "\$ $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: this failed; the end of build/setup.log:"
    tail -n 15 "$log" | sed 's/^/  /'
    echo "setup: to run it by hand, as root: $*"
    exit 1
  fi
}
export DEBIAN_FRONTEND=noninteractive
step "updating the package lists" apt-get update
# shellcheck disable=SC2086  # one word per package
step "installing: $wanted" apt-get install -y --no-install-recommends $wanted
