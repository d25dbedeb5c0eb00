"""The show layer: plays the suite's scenes and shows them.

A scene flows through the sub-packages in order:

    play/     programs on terminals of their own, the stage that plays a
              scene step by step, where a process stands (/proc), how the
              programs of a build are started, the fixed names they meet
              through, the rooms that give each scene its own, and
              the helpers that end with the process that started them
    record/   the tracer and its records of each system call, the calls
              that carry each program's facility, the source lines that
              made them, the rule for calls alike, the link of each
              transcript row to the write that printed it
    draw/     what is shown: the transcript laid out as text, the trace's
              text, the sequence diagrams (lanes, labels, Mermaid text),
              their page with its step player, the browser that draws it

The front ends stand at the top: tour, trace and pair, each run as
`python3 -m show.NAME` behind tools/NAME.sh, the live page in live/
(tools/live.sh), and in classroom/ the door a class signs in through,
JupyterHub (tools/class.sh), whose students' servers sign their visitors
in with live/hub.py. scenes.py is the one list of scenes that they all play;
programs.py reads the one record of each program (programs.ini);
syscalls.py the one table of the system calls the layer knows
(syscalls.table); screen.py the screen a terminal shows for its output,
which the stage draws and the trace makes again from the recorded bytes;
suite.py holds the facts about the checkout."""
