#!/bin/sh
# Fetches the one npm package the page of diagrams needs, mermaid, pinned
# to one version: `npm pack` brings the package's tarball alone (its
# dependency tree stays out: dist/mermaid.min.js carries all it uses),
# into build/ when it is not there yet. The tarball must match the sha512
# in tools/mermaid.sha512; then its dist/mermaid.min.js goes to
# build/mermaid/, from where the trace copies it beside the page.
#   tools/mermaid.sh   (tools/setup.sh runs it)
set -eu
here=$(dirname "$0")
top=$(cd "$here/.." && pwd)
version=12.3.0
tarball=mermaid-$version.tgz
mkdir -p "$top/build/mermaid"
cd "$top/build"
if [ ! -f "$tarball" ]; then
  npm pack --silent "mermaid@$version" >/dev/null
fi
# The committed checksum names the tarball: sha512sum reads it from here.
if ! sha512sum --quiet -c "$top/tools/mermaid.sha512"; then
  echo "mermaid.sh: build/$tarball does not match tools/mermaid.sha512: remove it and run tools/setup.sh again" >&2
  exit 1
fi
if [ ! -f mermaid/mermaid.min.js ] || [ "$tarball" -nt mermaid/mermaid.min.js ]; then
  tar -xzf "$tarball" -O package/dist/mermaid.min.js >mermaid/mermaid.min.js.new
  mv mermaid/mermaid.min.js.new mermaid/mermaid.min.js
fi
