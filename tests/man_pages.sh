#!/bin/sh
# The manual pages of a build: every program of the suite has a source
# man/NAME.1.md and a page NAME.1, every page names a program, and each
# page passes mandoc's lint without a warning and renders with man-db's
# man without a complaint.
#
#   man_pages.sh SOURCE_DIR PAGE_DIR PROGRAM...
set -u
src=$1 pages=$2
shift 2
status=0
fail() {
  echo "$*"
  status=1
}
err=$(mktemp /tmp/syslab-man.XXXXXX)
trap 'rm -f "$err"' EXIT

for prog in "$@"; do
  [ -f "$src/$prog.1.md" ] || fail "$prog has no manual page: man/$prog.1.md is missing"
done

for source in "$src"/*.1.md; do
  name=$(basename "$source" .1.md)
  case " $* " in
    *" $name "*) ;;
    *) fail "man/$name.1.md: no program of the suite is called $name" ;;
  esac
  page=$pages/$name.1
  if [ ! -f "$page" ]; then
    fail "$name.1 was not made from man/$name.1.md (in $pages)"
    continue
  fi
  # The page names its program.
  grep -qx "\.Nm $name" "$page" || fail "$name.1 does not name $name in its NAME section"

  # mandoc's lint, warnings and worse; its exit status counts too.
  if ! lint=$(mandoc -T lint -W warning "$page" 2>&1) || [ -n "$lint" ]; then
    fail "mandoc -T lint -W warning $name.1:"
    fail "$lint"
  fi

  # man-db's man renders it (through groff) without a word on standard
  # error, and shows its name and every section.
  if ! shown=$(LC_ALL=C MANWIDTH=80 man -l "$page" 2>"$err") || [ -s "$err" ]; then
    fail "man -l $name.1:"
    fail "$(cat "$err")"
  fi
  headings=$(printf '%s\n' "$shown" | grep -cx -e NAME -e SYNOPSIS -e DESCRIPTION -e 'EXIT STATUS' \
    -e EXAMPLES -e 'SEE ALSO')
  [ "$headings" -eq 6 ] || fail "man -l $name.1 shows $headings of the sections NAME, SYNOPSIS," \
    "DESCRIPTION, EXIT STATUS, EXAMPLES and SEE ALSO"
done
exit $status
