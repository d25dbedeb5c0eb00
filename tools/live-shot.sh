#!/bin/sh
# The picture of a scene's live page after a short dialogue (make live
# NAME=... SHOT=1): python3 -m show.live.shot.
#   tools/live-shot.sh NAME [--bin DIR] [--lines N]
exec "$(dirname "$0")/show.sh" live.shot "$@"
