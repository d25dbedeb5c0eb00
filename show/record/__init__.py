"""Recording a scene: the tracer and its records, the calls of each
program's facility, the source lines that made them, the one rule for
calls alike, and the link of each transcript row to its write."""
