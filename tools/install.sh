#!/bin/sh
# Installs the suite for every account of the machine, from the builds of
# this checkout (make install builds them first): the programs of the i386
# build (the tour's and the pairs') and of the x86_64 build (the trace's
# and the live page's, with its debug information), the stand-in that
# each preloads into rt_chardev, the sources the x86_64 build was built
# from (the trace and the live page show their lines), the show layer with
# the scripts it runs, programs.ini, the libraries that the setup fetched
# (Mermaid, xterm.js), the manual pages, and four commands on PATH:
# syslab-tour, syslab-trace, syslab-pair and syslab-live. doc/install.md
# gives the layout. Every file is readable by all (whatever the umask),
# and owned by root when root installs.
#   tools/install.sh --prefix DIR [--i386 BUILD] [--x86_64 BUILD]
#   tools/install.sh --uninstall --prefix DIR
# DIR: an absolute path (make install: PREFIX, default /usr/local). BUILD:
# a build tree (default: build/i386 and build/x86_64); --i386 none leaves
# the i386 programs out (a copy for the live server alone, as the class's
# test installs one: syslab-tour and syslab-pair have no programs there).
# DESTDIR, when set, goes in front of every path written (a staging tree)
# but never into what the files say: the commands find the copy beside
# them, wherever it lies.
# An install into a prefix that holds one already replaces it. The list of
# the files put in place, PREFIX/lib/syslab/install_manifest.txt, is what
# --uninstall removes (and what marks the copy as installed: show/suite.py).
set -eu
umask 022
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
cd "$top"

usage() {
  echo "usage: tools/install.sh --prefix DIR [--i386 BUILD] [--x86_64 BUILD] | --uninstall --prefix DIR" >&2
  exit 2
}
say() { echo "install: $*"; }
fail() { echo "install: $*" >&2; exit 1; }

prefix="" i386=build/i386 x86_64=build/x86_64 uninstall=""
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --i386) [ $# -ge 2 ] || usage; i386=$2; shift 2 ;;
    --x86_64) [ $# -ge 2 ] || usage; x86_64=$2; shift 2 ;;
    --uninstall) uninstall=yes; shift ;;
    *) usage ;;
  esac
done
[ -n "$prefix" ] || usage
case $prefix in /*) ;; *) fail "the prefix must be an absolute path: $prefix" ;; esac
prefix=${prefix%/}
dest=${DESTDIR:-}
dest=${dest%/}
# The installed copy, where it stays (lib) and where this writes it.
lib=$prefix/lib/syslab
at=$dest$lib
manifest=install_manifest.txt

# remove: the files of the install in the prefix, as its manifest lists
# them, then the copy's folders that this leaves empty. A line of the
# list outside the prefix is no file of the install: it stays.
remove() {
  [ -f "$at/$manifest" ] || return 1
  count=0
  while IFS= read -r path; do
    case $path in
      "$prefix"/*) rm -f -- "$dest$path"; count=$((count + 1)) ;;
      *) echo "install: $at/$manifest names $path, outside $prefix: left alone" >&2 ;;
    esac
  done <"$at/$manifest"
  rm -f -- "$at/$manifest"
  find "$at" -depth -type d -empty -delete
  if [ -d "$at" ]; then
    echo "install: left in $at, which the install did not put there:" >&2
    find "$at" ! -type d | sed 's/^/  /' >&2
  fi
}

if [ -n "$uninstall" ]; then
  remove || fail "no install in $dest$prefix (no $at/$manifest)"
  say "removed the $count files of the install in $dest$prefix"
  exit 0
fi

# The programs, by their records in programs.ini, and the folders of
# their sources (with common/, the console helpers they are built with).
programs=$(sed -n 's/^\[\([a-z_0-9]*\)\]$/\1/p' programs.ini)
folders="common $(sed -n 's/^folder *= *//p' programs.ini | sort -u)"

# What must be there before anything is written: each build's programs
# and stand-in, each of its own kind, and the fetched libraries.
presets=x86_64
[ "$i386" = none ] || presets="i386 x86_64"
for preset in $presets; do
  eval "build=\$$preset"
  for program in $programs; do
    [ -x "$build/bin/$program" ] || fail "$build/bin/$program is missing: build the programs first (make install does)"
  done
  [ -f "$build/lib/librt_standin.so" ] || fail "$build/lib/librt_standin.so is missing: build the programs first (make install does)"
done
# The ELF class, the byte after the magic: 1 for 32-bit, 2 for 64-bit.
class() { od -An -tx1 -j4 -N1 "$1" | tr -d ' '; }
[ "$i386" = none ] || [ "$(class "$i386/bin/hdrview")" = 01 ] || fail "$i386 is no i386 build"
[ "$(class "$x86_64/bin/hdrview")" = 02 ] || fail "$x86_64 is no x86_64 build"
for file in build/mermaid/mermaid.min.js build/xterm/xterm.js build/xterm/xterm.css build/xterm/addon-fit.js; do
  [ -f "$file" ] || fail "$file is missing: tools/setup.sh install fetches it"
done

if remove; then
  say "replaced the install in $dest$prefix"
fi

# put MODE FILE... DIR: the files into DIR under the copy (or, with a
# leading /, under the prefix), each listed in the manifest.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
put() {
  mode=$1
  shift
  eval "into=\${$#}"
  case $into in /*) into=$prefix$into ;; *) into=$lib/$into ;; esac
  install -d -m 755 "$dest$into"
  while [ $# -gt 1 ]; do
    # -p: a program keeps its time, which its table of call sites names.
    install -p -m "$mode" "$1" "$dest$into/"
    echo "$into/${1##*/}" >>"$list"
    shift
  done
}

for preset in $presets; do
  eval "build=\$$preset"
  for program in $programs; do
    put 755 "$build/bin/$program" "$preset/bin"
    # The table of its call sites, where the build made one (the trace
    # and the live page read it).
    [ ! -f "$build/bin/$program.sites" ] || put 644 "$build/bin/$program.sites" "$preset/bin"
  done
  put 644 "$build/lib/librt_standin.so" "$preset/lib"
done
for folder in $folders; do
  for source in "$folder"/*.cpp "$folder"/*.h; do
    [ ! -f "$source" ] || put 644 "$source" "src/$folder"
  done
done
put 644 programs.ini names.ini .
for script in show room tour trace pair live; do
  put 755 "tools/$script.sh" tools
done
find show -type f \( -name '*.py' -o -name '*.js' -o -name '*.css' -o -name '*.html' -o -name '*.tsv' -o -name '*.table' \) |
  sort | while IFS= read -r file; do
    put 644 "$file" "${file%/*}"
  done
put 644 build/mermaid/mermaid.min.js mermaid
put 644 build/xterm/xterm.js build/xterm/xterm.css build/xterm/addon-fit.js xterm
put 644 man/*.1 /share/man/man1

# The show layer compiled once, here: Python, run from the copy, reads
# these and writes nothing into it (tools/show.sh). Their source never
# changes but through another install, which compiles them again.
/usr/bin/python3 -m compileall -q --invalidation-mode unchecked-hash -d "$lib/show" "$at/show" >/dev/null
find "$at/show" -name '*.pyc' | sort | while IFS= read -r file; do
  echo "${file#"$dest"}" >>"$list"
done

# The commands: each runs its script of the copy that lies beside it
# (through any symbolic link to the command).
for tool in tour trace pair live; do
  command=$(mktemp)
  cat >"$command" <<EOF
#!/bin/sh
# syslab-$tool: tools/$tool.sh of the syslab copy installed beside this
# command in ../lib/syslab (make install; doc/install.md).
exec "\$(dirname "\$(readlink -f "\$0")")/../lib/syslab/tools/$tool.sh" "\$@"
EOF
  install -d -m 755 "$dest$prefix/bin"
  install -m 755 "$command" "$dest$prefix/bin/syslab-$tool"
  rm -f "$command"
  echo "$prefix/bin/syslab-$tool" >>"$list"
done

# Last, the manifest: its presence marks a whole install.
sort "$list" >"$at/$manifest"
chmod 644 "$at/$manifest"
say "installed in $dest$prefix: syslab-tour, syslab-trace, syslab-pair, syslab-live in bin/,"
say "the programs and the show layer in lib/syslab/, the manual pages in share/man/man1/;"
say "its files are listed in $lib/$manifest (make uninstall PREFIX=$prefix removes them)"
