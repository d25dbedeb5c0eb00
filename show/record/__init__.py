"""Recording a scene: the tracer's records, the calls of each program's
facility, and the source lines that made them."""
