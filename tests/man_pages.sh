#!/bin/sh
# The manual pages: every program of the suite has a page man/NAME.1,
# every page names a program, and each page passes mandoc's lint without
# a warning and renders with man-db's man without a complaint.
#
#   man_pages.sh MAN_DIR PROGRAM...
set -u
dir=$1
shift
status=0
fail() {
  echo "$*"
  status=1
}
err=$(mktemp /tmp/syslab-man.XXXXXX)
trap 'rm -f "$err"' EXIT

for prog in "$@"; do
  [ -f "$dir/$prog.1" ] || fail "$prog has no manual page: man/$prog.1 is missing"
done

for page in "$dir"/*.1; do
  name=$(basename "$page" .1)
  case " $* " in
    *" $name "*) ;;
    *) fail "man/$name.1: no program of the suite is called $name" ;;
  esac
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
