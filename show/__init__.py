"""The show layer: plays the suite's scenes and shows them.

A scene flows through the sub-packages in order:

    play/     programs on terminals of their own, the stage that plays a
              scene step by step, where a process stands (/proc), how the
              programs of a build are started
    record/   the tracer's records of each system call, the calls that
              carry each program's facility, the source lines that made them
    draw/     what is shown: the transcript laid out as text, the sequence
              diagrams and their page, the browser that draws it

The front ends stand at the top: tour, trace and pair, each run as
`python3 -m show.NAME` behind tools/NAME.sh. scenes.py is the one list of
scenes that they all play; suite.py holds the facts about the checkout."""
