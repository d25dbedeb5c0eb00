"""The scenes: the one list that the tour, the trace, the pairs and the
page of diagrams all read. A new scene is one entry.

A scene runs programs in one terminal, or in two side by side (A and B,
the pairs). Its steps, in order:

    Run(side, program, *args)   start a program in a terminal
    Type(side, text)            type a line (Enter included) once the
                                terminal's program waits for its user
    Key(side, "^C" or "^D")     the interrupt character, or the end of input
    Pause(seconds)              let the programs work meanwhile
    Show(file, what)            what a run left in a file (its bytes as od -c
                                shows them, or its text with dump=False)

Before each step every running program of the scene must have settled:
ended, or waiting for something outside it (its user, the other side,
its child, the end of a sleep). A step may ask more with when=, e.g. that
terminal B starts once A waits for its user:

    ("waits", side)      the program of the side waits for its user
    ("receives", side)   it waits in mq_receive for the other side
    ("queue", side)      it holds the message queue (names.ini) open
    ("listens", None)    something listens on the chat's port
    ("ended", side)      it has ended
    ("shows", side, text) its terminal shows the text
"""

from dataclasses import dataclass

from show.play.names import DEVICE, PORT, QUEUE, SEMAPHORE, SHM_OBJECT


@dataclass(frozen=True)
class Run:
    side: str
    program: str
    args: tuple = ()
    when: tuple = ()
    cwd: str = "scene"       # "scene": the scene's own directory; "bin": the programs'
    shown: str = ""          # how the command line names the program ("" : by its name)
    preload: str = ""        # a library built with the programs (lib/) put in front (LD_PRELOAD)
    env: tuple = ()          # (NAME, value) pairs for the program; {scene} is the scene's directory


@dataclass(frozen=True)
class Type:
    side: str
    text: str
    when: tuple = None       # None: the side waits for its user
    shown: str = ""          # what the transcript shows for an empty line ("" : nothing)


@dataclass(frozen=True)
class Key:
    side: str
    key: str
    when: tuple = None


@dataclass(frozen=True)
class Pause:
    seconds: float


@dataclass(frozen=True)
class Show:
    file: str
    what: str
    dump: bool = True        # its bytes as od -c shows them; False: as text


@dataclass(frozen=True)
class Make:
    """A file the scene makes in its directory before it starts: source
    text, and the command that makes the file from it."""
    file: str
    source: str
    command: tuple


@dataclass(frozen=True)
class Scene:
    name: str
    title: str
    intro: str
    steps: tuple
    sides: tuple = ("",)      # ("",): one terminal; ("A", "B"): two side by side
    uses: tuple = ()          # fixed names it needs free: "shm", "mq", "port"
    hint: str = ""            # the status line of its pair
    trace_note: str = ""      # one line that the trace adds to what the calls show
    make: tuple = ()          # Make entries
    preload_needed: str = ""  # the stand-in's file: the steps that preload it are left out without it

    def programs(self):
        return [s.program for s in self.steps if isinstance(s, Run)]


# A small 32-bit object for the ELF scenes, the same in every build.
TINY_SOURCE = """\
\t.text
\t.globl\tstart
start:
\tmovl\t$1, %eax
\tret
\t.data
counter:
\t.long\t42
\t.bss
\t.lcomm\tbuffer, 64
\t.section\t.note.tour, "a"
\t.ascii\t"syslab"
"""

SCENES = (
    Scene(
        name="hdrview",
        title="hdrview: the ELF header and the section header table of a 32-bit object",
        intro="The tour assembles a small 32-bit object, tiny32.o, with as --32. "
              "Its header and its eight sections read as a 32-bit file should.",
        make=(Make("tiny32.o", TINY_SOURCE, ("as", "--32", "-o", "tiny32.o", "tiny.s")),),
        steps=(Run("", "hdrview", ("tiny32.o",)),),
    ),
    Scene(
        name="identview",
        title="identview: the 16 identification bytes of a 32-bit and of a 64-bit file",
        intro="First tiny32.o, a 32-bit object: its class byte, the fifth, is 1. "
              "Then /bin/ls, a 64-bit program: its class byte is 2.",
        make=(Make("tiny32.o", TINY_SOURCE, ("as", "--32", "-o", "tiny32.o", "tiny.s")),),
        steps=(Run("", "identview", ("tiny32.o",)), Run("", "identview", ("/bin/ls",))),
    ),
    Scene(
        name="bit_ops",
        title="bit_ops: nine bit manipulations of a, b and num",
        intro="",
        steps=(Run("", "bit_ops"), Type("", "3"), Type("", "7"), Type("", "12")),
    ),
    Scene(
        name="bit_toggle",
        title="bit_toggle: a number and the same with bit 0 inverted",
        intro="",
        steps=(Run("", "bit_toggle"), Type("", "5"),
               Run("", "bit_toggle"), Type("", "-2147483648")),
    ),
    Scene(
        name="rot_check",
        title="rot_check: is the second string a rotation of the first?",
        intro="",
        steps=(Run("", "rot_check"), Type("", "10"), Type("", "10"), Type("", "abc"), Type("", "cab"),
               Run("", "rot_check"), Type("", "10"), Type("", "10"), Type("", "abc"), Type("", "ab")),
    ),
    Scene(
        name="rev_words",
        title="rev_words: the words of a line in reverse order",
        intro="",
        steps=(Run("", "rev_words"), Type("", "20"), Type("", "ab cd ef")),
    ),
    Scene(
        name="bell_loop",
        title="bell_loop: one alarm at a time, each served after its sleep",
        intro="0 now is typed while 1 tea sleeps: it waits in the input until the program reads it, "
              "and is served after tea. An empty line asks for nothing: Alarm again. 5 has no message: "
              "Bad command. Ctrl-D, the end of input, ends bell_loop with status 0.",
        steps=(Run("", "bell_loop"), Type("", "1 tea"), Type("", "0 now", when=()),
               Type("", ""), Type("", "-2 served at once"), Type("", "5"), Key("", "^D")),
    ),
    Scene(
        name="alarm_thread",
        title="alarm_thread: a worker thread serves requests sorted by their seconds",
        intro="2 tea, then half a second later 1 wake up and 0 now, while the worker sleeps on tea; "
              "the worker ends that sleep first, then serves 0 now before 1 wake up, each message kept "
              "to its first 4 characters (wake up: wake). The end of input (Ctrl-D) ends the program: fgets "
              "fails, status 1. A second run ends so before its alarm is served.",
        steps=(Run("", "alarm_thread"), Type("", "2 tea"), Pause(0.5), Type("", "1 wake up"),
               Type("", "0 now"), Key("", "^D", when=(("waits", ""), ("shows", "", "(1) : wake"))),
               Run("", "alarm_thread"), Type("", "3 never served"), Key("", "^D")),
        trace_note="The reader wakes the worker through a condition variable: a futex call "
                   "only when the other thread sleeps on it.",
    ),
    Scene(
        name="guarded",
        title=f'guarded_writer and guarded_reader: ten integers in "{SHM_OBJECT}", under the semaphore "{SEMAPHORE}"',
        intro="The writer puts 1 to 10 in and waits for Enter; the reader prints, clears and removes "
              "the object; after Enter the writer reads back the reader's zeros: both mapped one memory.",
        sides=("A", "B"), uses=("shm",),
        steps=(Run("A", "guarded_writer"), Run("B", "guarded_reader", when=(("waits", "A"),)),
               Type("A", "", when=(("waits", "A"), ("ended", "B")), shown="[Enter]")),
        hint="B read A's 1..10 and cleared them: press Enter in A. Ctrl-b o: other pane",
        trace_note="sem_wait and sem_post make no system call when nobody has to wait, "
                   "so the semaphore shows only in sem_open's calls.",
    ),
    Scene(
        name="plain",
        title=f'plain_writer and plain_reader: ten integers in "{SHM_OBJECT}", without a lock',
        intro="The writer ends before the reader starts. The reader removes the object, "
              "so a second reader finds none.",
        sides=("A", "B"), uses=("shm",),
        steps=(Run("A", "plain_writer"), Run("B", "plain_reader", when=(("ended", "A"),)),
               Run("B", "plain_reader", when=(("ended", "B"),))),
        hint="A wrote 1..10 and ended; B printed them and removed the object. Nothing to type.",
    ),
    Scene(
        name="turn",
        title="turn_entry and turn_answer: two users take turns on one shared block",
        intro="Element 0 is the signal between the two users. Both run until interrupted (Ctrl-C); "
              "the object stays, and plain_reader shows what they left.",
        sides=("A", "B"), uses=("shm",),
        steps=(Run("A", "turn_entry"), Run("B", "turn_answer", when=(("waits", "A"),)),
               Type("A", "1"), Type("B", "", shown="[Enter]"), Type("A", "0"),
               Type("B", "", shown="[Enter]"), Key("A", "^C"), Key("B", "^C"),
               Run("B", "plain_reader", when=(("ended", "A"), ("ended", "B")))),
        hint="Type 1 or 0 in A, then Enter in B; Ctrl-C ends each. Ctrl-b o: other pane",
    ),
    Scene(
        name="queue",
        title=f'queue_host and queue_chat: a chat over the message queue "{QUEUE}"',
        intro="queue_host (tom) in terminal A makes the queue and speaks first; queue_chat (jerry) "
              'in terminal B answers. They take turns until each types "bye".',
        sides=("A", "B"), uses=("mq",),
        steps=(Run("A", "queue_host"), Run("B", "queue_chat", when=(("queue", "A"),)),
               Type("A", "hello jerry"),
               # One queue carries both ways: jerry answers once tom waits
               # for the answer, as a person would.
               Type("B", "hi tom, the queue works", when=(("waits", "B"), ("receives", "A"))),
               Type("A", "one queue carries both ways"),
               Type("B", "so we take turns", when=(("waits", "B"), ("receives", "A"))),
               Type("A", "bye"), Type("B", "bye", when=(("waits", "B"), ("ended", "A")))),
        hint="tom (A) speaks first, then jerry (B). tom's bye ends tom, then jerry's bye ends jerry; "
             "jerry's bye ends jerry alone and tom waits on (Ctrl-C). Ctrl-b o: other pane",
    ),
    Scene(
        name="chat",
        title=f"chat_server and chat_client: a chat over TCP port {PORT}",
        intro="chat_server in terminal A listens; chat_client in terminal B connects and writes first. "
              "After bye the client ends once the server has answered, and the server reports "
              "that the client closed the connection.",
        sides=("A", "B"), uses=("port",),
        steps=(Run("A", "chat_server"), Run("B", "chat_client", when=(("listens", None),)),
               Type("B", "hi, is anybody there?"), Type("A", "yes, the server is listening"),
               Type("B", "what does a turn look like?"), Type("A", "one 100-byte block each way"),
               Type("B", "bye"), Type("A", "take care")),
        hint="The client (B) writes first, then the server (A). The client's bye ends both once the "
             "server answers; the server's bye ends the server alone. Ctrl-b o: other pane",
    ),
    Scene(
        name="duoline",
        title="duoline: after fork, the child and its parent write one line each to one file",
        intro="The child's line comes first; the parent's lands behind it (one shared file position).",
        steps=(Run("", "duoline"), Type("", "abcdefg"), Type("", "xyz"),
               Show("duoline.text", "duoline.text holds (od -c):")),
    ),
    Scene(
        name="duolinev",
        title="duolinev: after vfork, the parent opens the file again and writes over the child's line",
        intro="Same lines: the parent's xyz and newline overwrite the first four bytes of the child's line. "
              "Then a parent's line longer than 31 characters: only its first 31 go into the file.",
        steps=(Run("", "duolinev"), Type("", "abcdefg"), Type("", "xyz"),
               Show("duolinev.text", "duolinev.text holds (od -c):"),
               Run("", "duolinev"), Type("", "child"),
               Type("", "this parent line is longer than thirty-one characters"),
               Show("duolinev.text", "duolinev.text holds (od -c):")),
    ),
    Scene(
        name="pipeps",
        title="pipeps: ps -ef | grep ./pipeps, built by hand with pipe, fork, dup2 and execlp",
        intro="Started as ./pipeps from its own directory, its child shows as ./pipeps or as grep ./pipeps. "
              "A shell would wait for ps only; the tour waits for grep too. ps may read the child's "
              "command line while the child is between the two programs, when it holds neither: "
              "then no row shows.",
        steps=(Run("", "pipeps", cwd="bin", shown="./pipeps"),),
    ),
    Scene(
        name="rt_chardev",
        title=f"rt_chardev: two threads at SCHED_RR priority 87 send their thread ids to {DEVICE}",
        intro="Real-time scheduling needs root (CAP_SYS_NICE) or an RLIMIT_RTPRIO of 87 or more. "
              f"Without the driver of {DEVICE} the opening fails; the second run preloads the tests' "
              "stand-in for it, which records each request.",
        preload_needed="librt_standin.so",
        steps=(Run("", "rt_chardev"),
               Run("", "rt_chardev", preload="librt_standin.so",
                   env=(("RT_STANDIN_LOG", "{scene}/standin.log"),)),
               Show("standin.log", "the stand-in received (ioctl FD REQUEST ARGUMENT CALLING-THREAD):",
                    dump=False)),
    ),
)

BY_NAME = {s.name: s for s in SCENES}
PAIRS = tuple(s.name for s in SCENES if s.sides == ("A", "B"))


def scenes_of(programs):
    """The scenes that run any of the programs (all scenes for none)."""
    if not programs:
        return list(SCENES)
    return [s for s in SCENES if set(s.programs()) & set(programs)]
