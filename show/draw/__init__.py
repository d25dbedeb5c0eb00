"""Drawing a scene: its transcript as text, its sequence diagram, the page
of diagrams, and the headless browser that draws the page."""
