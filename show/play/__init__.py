"""Playing a scene: terminals, the stage, where a process stands, and how
the programs of a build are started."""
