#!/bin/sh
# A class on one server: JupyterHub signs each member of a Unix group in
# and starts their own server as them (show/classroom/door.py). As root.
#   tools/class.sh [--group NAME] [--admin USER]... [--listen ADDR] [--port N]
#                  [--cert FILE --key FILE] [--state DIR] [--single-user CMD]
here=$(dirname "$0")
exec "$here/show.sh" classroom.door "$@"
