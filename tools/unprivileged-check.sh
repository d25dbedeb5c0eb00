#!/bin/sh
# The tests whose outcome depends on rights, once more as a normal user
# (those of real-time scheduling, the trace, the terminal, the manual
# pages, the ELF files of the system, the tour and its page, the live
# page's server under attack):
# run as root, make check copies the checkout into a directory of its own
# that the account nobody owns (the clone's own path may not be readable
# to others), builds the x86_64 preset there and runs those tests through
# setpriv as nobody, with a HOME of its own (Chromium needs a writable
# one). Run as another user, make check has been that user's pass already.
#   tools/unprivileged-check.sh
# UNPRIVILEGED_LABELS: the labels of the tests to run (ctest -L).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
labels=${UNPRIVILEGED_LABELS:-threads|trace|terminal|man|files|show|page|attack}

if [ "$(id -u)" -ne 0 ]; then
  echo "unprivileged pass: make check ran as $(id -un) (uid $(id -u)) already"
  exit 0
fi
user=nobody
group=$(id -gn "$user")
work=$(mktemp -d /tmp/syslab-unprivileged.XXXXXX)
trap 'rm -rf "$work"' EXIT
chown "$user:$group" "$work"

# The builds' ccache, copied for nobody: the test harness compiles the
# same there, and the copy takes it from the cache.
cache=""
if command -v ccache >/dev/null 2>&1 && [ -d "$(ccache -k cache_dir)" ]; then
  cache=$work/ccache
  cp -a "$(ccache -k cache_dir)" "$cache"
  chown -R "$user:$group" "$cache"
fi

# as_user COMMAND...: runs the command as nobody, in a clean environment.
as_user() {
  setpriv --reuid="$user" --regid="$group" --clear-groups \
    env -i HOME="$work/home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin \
    LANG=C.UTF-8 ${cache:+CCACHE_DIR="$cache"} "$@"
}

echo "unprivileged pass: the tests labelled $labels, as $user, from a copy in $work"
as_user mkdir "$work/home" "$work/src"
# The checkout as it stands (committed or not), and the libraries that the
# setup fetched for the trace's page and the live page.
(
  cd "$top"
  { git ls-files -z --cached --others --exclude-standard; [ -d build/mermaid ] && printf 'build/mermaid\0'
    [ -d build/xterm ] && printf 'build/xterm\0'; } |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null
) | as_user tar -xf - -C "$work/src"
cd "$work/src"
as_user cmake --preset x86_64 >/dev/null
as_user cmake --build --preset x86_64 -- --quiet
as_user ctest --preset x86_64 -L "$labels"
