"""The live page: a scene's terminals in the browser and its sequence
diagram growing as the learner types (tools/live.sh)."""
