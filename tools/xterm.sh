#!/bin/sh
# Fetches the terminal of the live page, xterm.js, and its fit addon, each
# pinned to one version: `npm pack` brings each package's tarball alone into
# build/ when it is not there yet. Each tarball must match its sha512 in
# tools/xterm.sha512; then their plain-script builds (lib/xterm.js,
# lib/addon-fit.js: UMD, which a page loads without a bundler) and
# css/xterm.css go to build/xterm/, from where the live server serves them.
#   tools/xterm.sh   (tools/setup.sh live runs it)
set -eu
here=$(dirname "$0")
top=$(cd "$here/.." && pwd)
mkdir -p "$top/build/xterm"
cd "$top/build"
for package in @xterm/xterm@6.0.0 @xterm/addon-fit@0.11.0; do
  # npm names the tarball after the scope and the name: xterm-xterm-6.0.0.tgz
  name=${package#@}
  tarball=$(echo "${name%@*}" | tr / -)-${name##*@}.tgz
  if [ ! -f "$tarball" ]; then
    npm pack --silent "$package" >/dev/null
  fi
done
# The committed checksums name the tarballs: sha512sum reads them from here.
if ! sha512sum --quiet -c "$top/tools/xterm.sha512"; then
  echo "xterm.sh: a tarball in build/ does not match tools/xterm.sha512: remove it and run tools/setup.sh live again" >&2
  exit 1
fi
# extract TARBALL MEMBER FILE: the member into build/xterm/FILE, when the
# tarball is newer than it.
extract() {
  if [ ! -f "xterm/$3" ] || [ "$1" -nt "xterm/$3" ]; then
    tar -xzf "$1" -O "package/$2" >"xterm/$3.new"
    mv "xterm/$3.new" "xterm/$3"
  fi
}
extract xterm-xterm-6.0.0.tgz lib/xterm.js xterm.js
extract xterm-xterm-6.0.0.tgz css/xterm.css xterm.css
extract xterm-addon-fit-0.11.0.tgz lib/addon-fit.js addon-fit.js
