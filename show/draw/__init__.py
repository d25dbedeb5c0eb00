"""Drawing a scene: its transcript as text (layout), the trace's text
(text), its sequence diagram in parts (lanes, labels, the Mermaid text,
and diagram, which puts them together event by event in the order of
their causes), the page of diagrams with its step player, and the
headless browser that draws the page."""
