#!/bin/sh
# Installs the Debian packages that the suite needs and that are missing
# (tools/packages.txt, and npm where there is none): with apt-get when run
# as root, otherwise it prints the line to run. Then it fetches what the
# targets draw with: mermaid, the script that draws the trace's diagrams
# (tools/mermaid.sh), and xterm.js, the live page's terminal
# (tools/xterm.sh). apt's, dpkg's and npm's own output goes to
# build/setup.log; the learner sees one line a step, and on a failure the
# log's last lines and the command to run by hand.
#   tools/setup.sh [TARGET...]
# TARGET: the Makefile's targets that follow (tour, check, ...): a package
# that packages.txt marks for some targets only is wanted when one of them
# is given; with none given, every package is, and both libraries.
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

# listed TARGET...: the packages of packages.txt that the targets need.
listed() {
  grep -v '^#' "$here/packages.txt" | while read -r pkg targets; do
    [ -n "$pkg" ] || continue
    if [ -z "$targets" ] || [ $# -eq 0 ]; then
      echo "$pkg"
      continue
    fi
    for target in "$@"; do
      case " $targets " in *" $target "*) echo "$pkg"; break ;; esac
    done
  done
}

# shellcheck disable=SC2046
wanted=$(missing $(listed "$@"))

# wants LIBRARY TARGET...: true when the targets given need the library
# (all do when none is given). mermaid: the trace's page and the live
# page's diagram; xterm: the live page's terminals. The tests use both
# (make check and its passes, a whole build and its tests), and make
# install installs both; the tour and the pairs need neither.
wants() {
  library=$1
  shift
  [ $# -gt 0 ] || return 0
  for target in "$@"; do
    case $library:$target in
      mermaid:trace | mermaid:live | xterm:live) return 0 ;;
      *:check | *:*-check | *:build-* | *:test-* | *:install) return 0 ;;
    esac
  done
  return 1
}
# npm fetches them: Debian's, unless a Node installation brings its own.
if wants mermaid "$@" || wants xterm "$@"; then
  command -v npm >/dev/null 2>&1 || wanted="$wanted$(missing npm)"
fi
wanted=${wanted# }
if [ -n "$wanted" ] && [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; as root, run:"
  echo "  apt-get update && apt-get install -y --no-install-recommends $wanted"
  exit 1
fi

mkdir -p "$top/build"
log=$top/build/setup.log
: >"$log"
# step TEXT COMMAND...: one line for the learner (none for an empty TEXT),
# the command's output to the log.
step() {
  text=$1
  shift
  [ -z "$text" ] || echo "$text (log: build/setup.log)"
  echo "\$ $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: this failed; the end of build/setup.log:"
    tail -n 15 "$log" | sed 's/^/  /'
    case $1 in apt-get) who=", as root" ;; *) who="" ;; esac
    echo "setup: to run it by hand$who: $*"
    exit 1
  fi
}
if [ -n "$wanted" ]; then
  export DEBIAN_FRONTEND=noninteractive
  step "updating the package lists" apt-get update
  # shellcheck disable=SC2086  # one word per package
  step "installing: $wanted" apt-get install -y --no-install-recommends $wanted
fi
# Once fetched, only its checksum is checked again, without a word.
if wants mermaid "$@"; then
  fetch="fetching mermaid, which draws the trace's diagrams, with npm pack"
  [ ! -f "$top/build/mermaid/mermaid.min.js" ] || fetch=""
  step "$fetch" "$here/mermaid.sh"
fi
if wants xterm "$@"; then
  fetch="fetching xterm.js, the live page's terminal, with npm pack"
  [ ! -f "$top/build/xterm/xterm.js" ] || fetch=""
  step "$fetch" "$here/xterm.sh"
fi
