"""Recording a scene: the tracer and its records, the annotation that
gives each its process, role and source line, the calls of each
program's facility, the one rule for calls alike, the order of a scene's
events by their causes, the link of each transcript row to its write,
and the Recording that holds a played scene for the drawing."""
