#!/bin/sh
# Runs a module of the show layer as python3 -m show.MODULE, from whatever
# directory it is called in: the checkout comes first in Python's path,
# and the current directory not at all (-P), so that a folder named show
# there changes nothing.
#   tools/show.sh MODULE [ARGS...]     e.g. tools/show.sh play.runner --why
top=$(cd "$(dirname "$0")/.." && pwd)
module=$1
shift
# An installed copy (make install: its list of files marks it) holds the
# compiled modules already: Python writes none into it, even for root.
bytecode=""
[ ! -f "$top/install_manifest.txt" ] || bytecode=-B
PYTHONPATH=$top${PYTHONPATH:+:$PYTHONPATH} exec /usr/bin/python3 $bytecode -P -m "show.$module" "$@"
