#!/bin/sh
# The live page: a scene's programs in terminals in the browser, and its
# sequence diagram growing as the learner types (show/live/server.py).
#   tools/live.sh NAME [--port N] [--open] [--bin DIR] [--listen ADDR] [--max N] [--allow-root [--account NAME]]
here=$(dirname "$0")
exec "$here/show.sh" live.server "$@"
