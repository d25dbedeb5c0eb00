"""The lanes of a scene's diagram: the user at each terminal; each process
and each thread, named by its program and role; and between them the
kernel objects they meet through (show.record.objects). They are made as
the records that show them come, and named once more whenever asked,
since a later record may tell more (a role, a program run later)."""

from show.draw.mermaid import Lane


class Lanes:
    """The lanes met so far, in the order they were made (their ids say
    so: u, p3, o4)."""

    def __init__(self, runs, at):
        self.runs = runs           # number: its Run (show.record.recording), as the scene's runs come
        self.pair = False          # the scene has two terminals
        self.at = at               # the place of a record in the diagram
        self.lanes = {}            # key: Lane
        self.task_lane = {}        # (run, pid, tid): Lane
        self.alias = {}            # a file's key as its descriptors show it: as it was opened
        self.first_of = {}         # a lane's id: the place where it first shows
        self._tasks = {}           # (run, pid, tid): what its records told of it (role, programs)

    def all(self):
        return self.lanes.values()

    def user(self, terminal):
        terminal = terminal if self.pair else ""
        key = ("user", terminal)
        if key not in self.lanes:
            label = f"user (terminal {terminal})" if terminal else "user"
            self.lanes[key] = Lane("user" + terminal, label, "user", terminal)
        return self.lanes[key]

    def thing(self, thing, terminal, place):
        if thing.key == "terminal":
            return self.user(terminal)
        key = ("object", self.alias.get(thing.key, thing.key))
        if key not in self.lanes:
            self.lanes[key] = Lane(f"o{len(self.lanes)}", thing.label, "object")
            self.first_of[self.lanes[key].id] = place
        return self.lanes[key]

    def task(self, r):
        """The lane of a record's process or thread, made at its first
        record."""
        task = (r.run, r.pid, r.tid)
        info = self._tasks.get(task)
        if info is None:
            info = self._tasks[task] = {"role": "", "programs": []}
            run = self.runs.get(r.run)
            lane = Lane(f"p{len(self.lanes)}", "", "task", run.terminal if run is not None else "")
            self.first_of[lane.id] = self.at(r)
            self.lanes[("task",) + task] = lane
            self.task_lane[task] = lane
        if r.role and not info["role"]:
            info["role"] = r.role
        if r.program not in info["programs"]:
            info["programs"].append(r.program)
        return self.task_lane[task]

    def name(self):
        """Names each process's and thread's lane, by the run's program,
        its role, the programs it went on to run and its terminal; a later
        run of the same program in the same terminal adds its number (run
        2), and a second process or thread of the same name in one run its
        pid or tid. Marks those whose run has ended."""
        ordinal, count = {}, {}
        for number in sorted(self.runs):
            run = self.runs[number]
            key = (run.terminal, run.program)
            count[key] = count.get(key, 0) + 1
            ordinal[number] = count[key]
        labels = set()
        for task, info in self._tasks.items():
            lane = self.task_lane[task]
            run = self.runs.get(task[0])
            program = (run.program if run is not None else "") or info["programs"][0]
            terminal = run.terminal if run is not None else ""
            role = info["role"]
            later = tuple(p for p in info["programs"] if p != program)
            name = program + (f": {role}" if role else "") + (" → " + ", ".join(later) if later else "")
            extra = [f"terminal {terminal}"] if self.pair and terminal else []
            if ordinal.get(task[0], 1) > 1:
                extra.append(f"run {ordinal[task[0]]}")
            label = name + (f" ({', '.join(extra)})" if extra else "")
            if label in labels:
                extra.append(f"pid {task[1]}" if task[1] == task[2] else f"tid {task[2]}")
                label = f"{name} ({', '.join(extra)})"
            labels.add(label)
            lane.label = label
            status = run.status if run is not None else None
            lane.ended = isinstance(status, int) and status >= 0
