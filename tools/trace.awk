# How tools/trace.sh reads the records of system calls and shows those of
# a program's facility. One awk program (POSIX awk; Debian's mawk runs it)
# with three modes, chosen with -v mode=...:
#
#   strace  reads the output of strace -f -k -yy for one run and prints one
#           record per call, signal and end of a thread. -v prog=PATH names
#           the program's file: the innermost frame of a call in that file
#           is the code of the suite that made the call.
#   qemu    reads the emulator's logs for one run (-d strace,tid: one file
#           per thread, the first the main thread's) and prints the same
#           records, without frames.
#   show    reads the sites (ADDRESS<TAB>FILE:LINE FUNCTION), the calls of
#           the program's facility (NAME<TAB>REGEX, or raw<TAB>NAME) and
#           the records, and prints the calls to show, one line each.
#
# A record is one line of tab-separated fields:
#   SEQ START TID PID KIND NAME PRE TEXT RESULT ADDRESS VIA EXIT
# SEQ orders the records (the position of the line that completed it);
# START is the position where the call began (an unfinished call that
# other threads' calls interrupted); PID is "-" when only the thread id is
# known; KIND is call, signal or end; PRE is the text of a call up to where
# it waited (else "-"); RESULT is what follows " = " ("?" when the call never
# returned); ADDRESS is the return address in the program's file of its
# innermost frame there ("-": none); VIA names the other libraries between
# that frame and the call ("-": none); EXIT is 1 when the C library's exit()
# is on the stack.

BEGIN {
    FS = "\n"
    nrec = 0
    if (mode == "show")
        FS = "\t"
}

# ---------------------------------------------------------------- records

# new_record(SEQ, START, TID, PID, KIND, NAME, PRE, TEXT): the index of a
# new record.
function new_record(seq, start, tid, pid, kind, name, pre, text) {
    nrec++
    r_seq[nrec] = seq
    r_start[nrec] = start
    r_tid[nrec] = tid
    r_pid[nrec] = pid
    r_kind[nrec] = kind
    r_name[nrec] = name
    r_pre[nrec] = pre == "" ? "-" : pre
    r_text[nrec] = text
    r_result[nrec] = ""
    r_addr[nrec] = "-"
    r_via[nrec] = "-"
    r_exit[nrec] = 0
    return nrec
}

function print_records(   i) {
    for (i = 1; i <= nrec; i++)
        printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", r_seq[i], r_start[i], r_tid[i],
            r_pid[i], r_kind[i], r_name[i], r_pre[i], r_text[i], r_result[i] == "" ? "?" : r_result[i],
            r_addr[i], r_via[i], r_exit[i]
}

# last_of(S, T): the position in S of the last occurrence of T (0: none).
function last_of(s, t,    at, i) {
    at = 0
    while ((i = index(s, t)) > 0) {
        at += i
        s = substr(s, i + 1)
    }
    return at
}

# result_of(TEXT): what follows the last ") = " of a call's text ("" if none).
function result_of(text,    at) {
    at = last_of(text, ") = ")
    return at ? substr(text, at + 4) : ""
}

# ----------------------------------------------------------------- strace

# tidy(TEXT): a call as strace wrote it, made easier to read: no padding
# before the result, no directory after AT_FDCWD, and of clone3's
# structure only the flags.
function tidy(text) {
    sub(/\)  +=/, ") =", text)
    gsub(/AT_FDCWD<[^>]*>/, "AT_FDCWD", text)
    if (text ~ /^clone3\(/)
        sub(/, child_tid=[^}]*[}]( => [{][^}]*[}])?/, ", ...}", text)
    return text
}

# signal_text(TEXT): "--- SIGNAL {...} ---" with the sender's and the
# child's details only.
function signal_text(text) {
    gsub(/si_signo=[A-Z0-9]+, |, si_uid=[0-9]+|, si_utime=[0-9]+|, si_stime=[0-9]+/, "", text)
    return text
}

function strace_line(line,    tid, rest, name, text, r, start, pre) {
    seq++
    if (line ~ /^ > /) {
        strace_frame(line)
        return
    }
    if (!match(line, /^[0-9]+ +/))
        return   # strace's own notes ("[ Process PID=... runs in 32 bit mode. ]")
    tid = substr(line, 1, RLENGTH)
    sub(/ +$/, "", tid)
    rest = substr(line, RLENGTH + 1)
    if (rest ~ /^--- /) {
        new_record(seq, seq, tid, "-", "signal", "-", "", signal_text(rest))
        stackable = 0   # a signal's frames show where it arrived: not needed
        return
    }
    if (rest ~ /^\+\+\+ /) {
        # The frames of an exit_group() may still follow.
        new_record(seq, seq, tid, "-", "end", "-", "", rest)
        return
    }
    if (rest ~ / <unfinished \.\.\.>$/) {
        sub(/ <unfinished \.\.\.>$/, "", rest)
        pend_text[tid] = rest
        pend_seq[tid] = seq
        return
    }
    if (rest ~ /^<\.\.\. [A-Za-z0-9_]+ resumed>/) {
        name = rest
        sub(/^<\.\.\. /, "", name)
        sub(/ resumed>.*/, "", name)
        sub(/^<\.\.\. [A-Za-z0-9_]+ resumed>/, "", rest)
        if (tid in pend_text) {
            pre = pend_text[tid]
            start = pend_seq[tid]
            delete pend_text[tid]
            delete pend_seq[tid]
        } else {
            pre = name "("   # begun before the tracer came
            start = seq
        }
        text = tidy(pre rest)
        r = new_record(seq, start, tid, "-", "call", name, tidy(pre), text)
    } else {
        name = rest
        sub(/\(.*/, "", name)
        text = tidy(rest)
        r = new_record(seq, seq, tid, "-", "call", name, "", text)
    }
    r_result[r] = result_of(text)
    # The frames that follow belong to this call, unless it never returned
    # (a thread ended while it waited); those of exit() and exit_group(),
    # taken as they began, come after the calls that ended with them.
    if (r_result[r] != "?" || name ~ /^exit/)
        stackable = r
}

# strace_frame(LINE): one frame of the last call's stack, innermost first:
#   " > MODULE(SYMBOL+OFFSET) [0xADDRESS]"
function strace_frame(line,    module, addr, base) {
    if (!stackable || !match(line, /\[0x[0-9a-f]+\]$/))
        return
    addr = substr(line, RSTART + 1, RLENGTH - 2)
    module = substr(line, 4)
    sub(/\(.*/, "", module)
    sub(/ \[0x[0-9a-f]+\]$/, "", module)
    if (line ~ /libc\.so[^(]*\(exit\+/)
        r_exit[stackable] = 1
    if (r_addr[stackable] != "-")
        return
    if (module == prog) {
        r_addr[stackable] = addr
    } else if (module ~ /^\// && module !~ /\/(libc\.so|ld-linux|libgcc_s\.so)[^\/]*$/) {
        base = module
        sub(/.*\//, "", base)
        if (index("," r_via[stackable] ",", "," base ",") == 0)
            r_via[stackable] = r_via[stackable] == "-" ? base : r_via[stackable] "," base
    }
}

mode == "strace" {
    strace_line($0)
    next
}

# ------------------------------------------------------------------- qemu

# The emulator writes a call in pieces: "PID NAME(" and the arguments as
# the call begins, " = RESULT" and the line's end as it returns. A forked
# child writes to its parent's file, so the pieces of two processes mix:
# a call of one can stand inside or right behind the arguments of the
# other's, and a result can land behind another process's call. So each
# line is taken apart: the calls it holds, in the order they began, then
# its result, which goes to the latest call still waiting for one. The
# exception is the zero that a child gets back from fork or vfork: it
# comes before anything else the child writes.

function q_push(r) { q_stack[++q_depth] = r }

# q_fork(R): true when record R is a fork, a vfork or a clone of a process.
function q_fork(r) {
    return r_name[r] ~ /^(fork|vfork)$/ || (r_name[r] ~ /^clone/ && r_text[r] !~ /CLONE_THREAD/)
}

# q_end(S, AT): the position in S of the parenthesis that closes the one
# at AT (0: not on this line); quoted strings are skipped.
function q_end(s, at,    depth, c, i, quoted) {
    depth = 0
    quoted = 0
    for (i = at; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (quoted) {
            if (c == "\\")
                i++
            else if (c == "\"")
                quoted = 0
        } else if (c == "\"")
            quoted = 1
        else if (c == "(")
            depth++
        else if (c == ")" && --depth == 0)
            return i
    }
    return 0
}

# q_call(PIECE): a call as it began, "PID NAME(ARGS)".
function q_call(piece,    pid, text, name, r) {
    match(piece, /^[0-9]+ /)
    pid = substr(piece, 1, RLENGTH - 1)
    text = substr(piece, RLENGTH + 1)
    if (q_owner == "")
        q_owner = pid
    if (!(pid in q_seen)) {
        q_seen[pid] = 1
        # A new process: its zero from fork came before, maybe behind a
        # call of its parent, which then still waits for its own result.
        if (pid != q_owner && q_births > 0 && q_maybe) {
            r_result[q_maybe] = ""
            q_push(q_maybe)
            q_births--
        }
        q_maybe = 0
    }
    if (text ~ /^Unknown syscall/)
        return 0
    name = tolower(text)
    sub(/\(.*/, "", name)
    r = new_record(seq, seq, pid == q_owner ? q_tid : pid, pid, "call", name, "", text)
    if (q_fork(r))
        q_births++
    if (name ~ /^exit/)
        r_result[r] = "?"   # no return
    else
        q_push(r)
    return r
}

# q_result(B, OWN): a result; OWN is the call it directly follows on its
# line, if that call is the line's only one (else 0).
function q_result(b, own,    r) {
    if (b == "0" && q_births > 0 && (own == 0 || q_fork(own))) {
        if (own == 0) {
            q_births--   # a child's zero from fork
            return
        }
    }
    if (q_depth == 0)
        return
    r = q_stack[q_depth--]
    r_result[r] = b
    if (own && r == own && b == "0" && q_births > 0)
        q_maybe = r   # may be a child's zero instead
    if (q_fork(r) && b ~ /^-/)
        q_births--   # no child came
}

function qemu_line(line,    rest, host, n, i, at, end, calls, own, b) {
    seq++
    if (FILENAME != q_filename) {
        q_filename = FILENAME
        q_file++
        q_tid = FILENAME
        sub(/.*\.q\./, "", q_tid)
        q_owner = ""
        q_depth = 0
        q_births = 0
        q_maybe = 0
        q_dangling = 0
        # The main thread's file begins with the loader's and the C
        # library's start-up, which ends when the loader gives back the
        # cache of library names (munmap) after asking for the stack limit.
        q_startup = q_file == 1
        q_limit = 0
    }
    if (q_startup) {
        if (line ~ /^[0-9]+ (ugetrlimit|prlimit64|getrlimit)\(/)
            q_limit = 1
        else if (q_limit && line ~ /^[0-9]+ munmap\(/)
            q_startup = 0
        return
    }
    if (line ~ /^(--- |\+\+\+ )/) {
        new_record(seq, seq, q_tid, q_owner == "" ? "-" : q_owner, line ~ /^---/ ? "signal" : "end", "-", "", signal_text(line))
        return
    }
    # The calls on the line: the one it starts with, then any other
    # process's that stands inside it.
    n = 0
    host = ""
    rest = line
    if (match(rest, /^[0-9]+ [A-Za-z_][A-Za-z0-9_]*\(/)) {
        host = substr(rest, 1, RLENGTH)
        rest = substr(rest, RLENGTH + 1)
    } else if (rest ~ /^-?[0-9]/ && q_dangling > 0) {
        # The value of a result whose " = " stood on an earlier line.
        q_dangling--
        q_result(rest, 0)
        return
    } else if (rest !~ /^ = /)
        return   # not a line of the log
    while (host != "" && match(rest, /[0-9]+ [A-Za-z_][A-Za-z0-9_]*\(/)) {
        at = RSTART
        end = q_end(rest, at + RLENGTH - 1)
        if (end == 0 || (at > 1 && substr(rest, at - 1, 1) ~ /[A-Za-z0-9_]/)) {
            host = host substr(rest, 1, at + RLENGTH - 1)
            rest = substr(rest, at + RLENGTH)
            continue
        }
        calls[++n] = substr(rest, at, end - at + 1)
        host = host substr(rest, 1, at - 1)
        rest = substr(rest, end + 1)
    }
    host = host rest
    b = ""
    if (host != "") {
        at = last_of(host, ") = ")
        if (at == 0 && host ~ /^ = /) {
            b = substr(host, 4)
            host = ""
        } else if (at) {
            b = substr(host, at + 4)
            host = substr(host, 1, at)
        }
    }
    # The emulator writes " = " and the value apart: another process's
    # " = " can stand before a call's closing parenthesis or before its
    # own " = ", its value then on a line of its own.
    if (host ~ / = \)$/) {
        host = substr(host, 1, length(host) - 4) ")"
        q_dangling++
    }
    if (b ~ /^ = /) {
        b = substr(b, 4)
        q_dangling++
    }
    own = host != "" ? q_call(host) : 0
    for (i = 1; i <= n; i++)
        q_call(calls[i])
    if (b != "")
        q_result(b, n == 0 ? own : 0)
}

mode == "qemu" {
    qemu_line($0)
    next
}

# ------------------------------------------------------------------- show

mode == "show" && FILENAME == sites_file {
    site[$1] = $2
    next
}

mode == "show" && FILENAME == calls_file {
    if ($1 == "raw")
        raw[$2] = 1
    else {
        ncalls++
        c_name[ncalls] = $1
        c_regex[ncalls] = $2
    }
    next
}

mode == "show" {
    nrec++
    r_seq[nrec] = $1 + 0
    r_start[nrec] = $2 + 0
    r_tid[nrec] = $3
    r_pid[nrec] = $4
    r_kind[nrec] = $5
    r_name[nrec] = $6
    r_pre[nrec] = $7
    r_text[nrec] = $8
    r_result[nrec] = $9
    r_addr[nrec] = $10
    r_via[nrec] = $11
    r_exit[nrec] = $12
    next
}

# base(NAME): the x86_64 name of a call (see trace_aliases in trace.sh).
function base(name) {
    name = tolower(name)
    sub(/_time64$/, "", name)
    return name in alias ? alias[name] : name
}

# inherit(PARENT, CHILD): a new process starts with its parent's
# descriptors.
function inherit(parent, child,    key, part) {
    for (key in fds) {
        split(key, part, SUBSEP)
        if (part[1] == parent)
            fds[child, part[2]] = fds[key]
    }
}

# decorated(R): the text of record R with each descriptor followed by its
# file, for the calls' regular expressions; the emulator's log shows bare
# numbers, so its descriptors are followed from the calls that made them.
function decorated(r,    text, fd, rest, b) {
    text = r_text[r]
    if (mode_of_records != "qemu")
        return text
    b = base(r_name[r])
    if (match(text, /^[A-Za-z0-9_]+\(-?[0-9]+/)) {
        fd = substr(text, RSTART, RLENGTH)
        sub(/^[A-Za-z0-9_]+\(/, "", fd)
        rest = substr(text, RLENGTH + 1)
        if ((r_pid[r], fd) in fds)
            text = substr(text, 1, RLENGTH) "<" fds[r_pid[r], fd] ">" rest
    }
    # What the call does to the table of descriptors.
    if (r_result[r] ~ /^[0-9]+$/) {
        if (b == "openat" && match(r_text[r], /"[^"]*"/))
            fds[r_pid[r], r_result[r]] = substr(r_text[r], RSTART + 1, RLENGTH - 2)
        else if (b == "mq_open" && match(r_text[r], /"[^"]*"/))
            fds[r_pid[r], r_result[r]] = "/" substr(r_text[r], RSTART + 1, RLENGTH - 2)
        else if (b ~ /^(socket|accept|accept4)$/)
            fds[r_pid[r], r_result[r]] = "TCP"
        else if (b ~ /^(dup|dup2|fcntl)$/ && (r_pid[r], fd) in fds)
            fds[r_pid[r], r_result[r]] = fds[r_pid[r], fd]
        else if (b ~ /^(clone|fork|vfork)$/ && r_text[r] !~ /CLONE_THREAD/)
            inherit(r_pid[r], r_result[r])
    }
    if (b == "close" && (r_pid[r], fd) in fds)
        delete fds[r_pid[r], fd]
    return text
}

# wanted(R): true when call R is one of the facility's.
function wanted(r,    b, i, text) {
    b = base(r_name[r])
    text = decorated(r)
    for (i = 1; i <= ncalls; i++)
        if (c_name[i] == b && (c_regex[i] == "" || text ~ c_regex[i]))
            return 1
    return 0
}

# number(HEX): the value of a hexadecimal number, read as a 32-bit signed
# one where it has 8 digits (a descriptor of -1 is 0xffffffff).
function number(hex,    i, v) {
    v = 0
    hex = tolower(substr(hex, 3))
    for (i = 1; i <= length(hex); i++)
        v = v * 16 + index("0123456789abcdef", substr(hex, i, 1)) - 1
    if (length(hex) == 8 && v >= 2147483648)
        v -= 4294967296
    return sprintf("%d", v)
}

# plain(TEXT): TEXT with each hexadecimal argument as a decimal number.
function plain(text,    out, tok) {
    out = ""
    while (match(text, /[(, ]0x[0-9a-fA-F]+[,)]/)) {
        tok = substr(text, RSTART + 1, RLENGTH - 2)
        out = out substr(text, 1, RSTART) number(tok)
        text = substr(text, RSTART + RLENGTH - 1)
    }
    return out text
}

# data(TEXT): the bytes that a read() or write() moved, as strace quoted
# them (the second argument).
function data(text) {
    if (!match(text, /, "([^"\\]|\\.)*"/))
        return ""
    return substr(text, RSTART + 3, RLENGTH - 4)
}

# shown(R): the text of call R as it is shown.
function shown(r,    text) {
    text = r_text[r]
    if (mode_of_records == "qemu" && r_result[r] != "?")
        text = text " = " r_result[r]
    if (base(r_name[r]) in raw)
        text = plain(text)
    if (g_count[r] > 1) {
        text = text "   [" g_count[r] " calls"
        if (g_data[r] != "")
            text = text ": \"" g_data[r] "\""
        text = text "]"
    }
    return text
}

# short(TEXT): TEXT with each long file name that strace shows behind a
# descriptor cut to its last component (the call that opened it shows it
# whole).
function short(text,    out, name) {
    out = ""
    while (match(text, /<\/[^<>]*>/)) {
        name = substr(text, RSTART + 1, RLENGTH - 2)
        if (length(name) > 24) {
            sub(/.*\//, "", name)
            name = ".../" name
        }
        out = out substr(text, 1, RSTART) name ">"
        text = substr(text, RSTART + RLENGTH)
    }
    return out text
}

function pad(s, n) {
    while (length(s) < n)
        s = s " "
    return s
}

function show(   i, j, r, t, key, b, n, ev, pos, text, width, line, who, has_site, via) {
    mode_of_records = sites_file == "" ? "qemu" : "strace"
    # Processes and threads: the first thread is the process that was
    # started; a clone with CLONE_THREAD adds a thread to its caller's
    # process, any other clone, fork or vfork a new process.
    for (i = 1; i <= nrec; i++) {
        t = r_tid[i]
        if (r_pid[i] != "-")
            tgid[t] = r_pid[i]
        if (!(t in tgid))
            tgid[t] = t
        b = base(r_name[i])
        if (r_kind[i] == "call" && b ~ /^(clone|fork|vfork)$/ && r_result[i] ~ /^[0-9]+$/)
            tgid[r_result[i]] = r_text[i] ~ /CLONE_THREAD/ ? tgid[t] : r_result[i]
    }
    # The source line of each call. Calls with no frame in the suite's
    # code are the loader's, the C library's start-up, a thread's start,
    # or another program's after an exec: left out. Two exceptions: the
    # unwinder stops inside clone3() (its stack is new), so a clone takes
    # the line of its thread's next call, which is in the same
    # pthread_create(); and the C library's own calls at exit() are shown
    # as such.
    for (i = 1; i <= nrec; i++) {
        r_site[i] = ""
        if (r_kind[i] != "call" || tgid[r_tid[i]] in execd)
            continue
        if (r_addr[i] in site) {
            r_site[i] = site[r_addr[i]]
            if (r_via[i] != "-")
                r_site[i] = r_site[i] " (via " r_via[i] ")"
        } else if (base(r_name[i]) == "clone") {
            for (j = i + 1; j <= nrec; j++)
                if (r_tid[j] == r_tid[i] && r_addr[j] in site) {
                    r_site[i] = site[r_addr[j]]
                    break
                }
        }
        if (r_site[i] == "" && r_exit[i])
            r_site[i] = "(the C library, at exit)"
        # strace now and then records a process's last call without its
        # stack (a vfork child's exit, as its parent resumes). It still ends
        # the process, and nothing of the start-up looks like it.
        if (r_site[i] == "" && base(r_name[i]) == "exit_group" && r_addr[i] == "-")
            r_site[i] = "(its stack was not recorded)"
        # After an exec that the program made, the process runs another.
        if (r_site[i] != "" && base(r_name[i]) == "execve" && r_result[i] == "0")
            execd[tgid[r_tid[i]]] = 1
    }
    # The calls to show: those of the facility, with a line of the suite's
    # code (every call, from the emulator, after the start-up). A thread's
    # consecutive calls alike (same call, line and result) show as one,
    # with their number and, for reads and writes, all the bytes.
    n = 0
    for (i = 1; i <= nrec; i++) {
        keep[i] = 0
        g_count[i] = 1
        g_data[i] = ""
        if (r_kind[i] == "call") {
            has_site = mode_of_records == "qemu" || r_site[i] != ""
            if (!has_site || !wanted(i))
                continue
            started[tgid[r_tid[i]]] = 1
            key = base(r_name[i]) SUBSEP r_site[i] SUBSEP r_result[i]
            j = last_kept[r_tid[i]]
            if (j && g_key[j] == key) {
                g_count[j]++
                if (base(r_name[i]) ~ /^(read|write)$/) {
                    if (g_count[j] == 2)
                        g_data[j] = data(r_text[j])
                    g_data[j] = g_data[j] data(r_text[i])
                }
                continue
            }
            g_key[i] = key
            last_kept[r_tid[i]] = i
        } else {
            # A signal or an end, once its process has shown a call.
            if (!(tgid[r_tid[i]] in started))
                continue
            last_kept[r_tid[i]] = 0
        }
        keep[i] = 1
        order[++n] = i
    }
    # A call during which other calls are shown is shown twice: where it
    # began, waiting, and where it returned.
    for (i = 1; i <= n; i++) {
        r = order[i]
        split_at[r] = 0
        if (r_start[r] == r_seq[r] || r_pre[r] == "-")
            continue
        for (j = 1; j <= n; j++)
            if (order[j] != r && r_seq[order[j]] > r_start[r] && r_seq[order[j]] < r_seq[r]) {
                split_at[r] = 1
                break
            }
    }
    # The lines in the order they happened: each record at its end, and
    # the beginning of each split call at its start (insertion sort: a
    # program makes few such calls).
    ne = 0
    for (i = 1; i <= n; i++) {
        r = order[i]
        ev_pos[++ne] = r_seq[r]
        ev_rec[ne] = r
        ev_begin[ne] = 0
        if (split_at[r]) {
            ev_pos[++ne] = r_start[r]
            ev_rec[ne] = r
            ev_begin[ne] = 1
            for (j = ne; j > 1 && ev_pos[j - 1] > ev_pos[j]; j--) {
                pos = ev_pos[j]; ev_pos[j] = ev_pos[j - 1]; ev_pos[j - 1] = pos
                r = ev_rec[j]; ev_rec[j] = ev_rec[j - 1]; ev_rec[j - 1] = r
                b = ev_begin[j]; ev_begin[j] = ev_begin[j - 1]; ev_begin[j - 1] = b
            }
        }
    }
    width = 0
    for (i = 1; i <= ne; i++) {
        r = ev_rec[i]
        if (r_kind[r] != "call")
            text = r_text[r]
        else if (ev_begin[i]) {
            text = r_pre[r]
            sub(/ +$/, "", text)
            text = text " <unfinished ...>"
        }
        else if (split_at[r])
            text = "<... resumed> " shown(r)
        else
            text = shown(r)
        ev_text[i] = short(text)
    }
    # The column of source lines stands right of most calls (four in five,
    # at most 100 characters wide); the longest go past it.
    for (i = 1; i <= ne; i++) {
        len[i] = length(ev_text[i])
        for (j = i; j > 1 && len[j - 1] > len[j]; j--) {
            t = len[j]; len[j] = len[j - 1]; len[j - 1] = t
        }
    }
    width = len[int((ne * 4 + 4) / 5)]
    if (width > 100)
        width = 100
    if (ne == 0) {
        print "    (none of its facility's calls)"
        return
    }
    for (i = 1; i <= ne; i++)
        if (r_kind[ev_rec[i]] == "call" && r_via[ev_rec[i]] != "-")
            via = r_via[ev_rec[i]]
    who = "pid/tid"
    printf "    %-12s %s%s\n", who, mode_of_records == "qemu" ? "call" : pad("call", width), mode_of_records == "qemu" ? "" : "  made by"
    for (i = 1; i <= ne; i++) {
        r = ev_rec[i]
        who = tgid[r_tid[r]] "/" r_tid[r]
        line = sprintf("    %-12s %s", who, ev_text[i])
        if (mode_of_records != "qemu" && r_kind[r] == "call")
            line = sprintf("    %-12s %s  %s", who, pad(ev_text[i], width), r_site[r])
        print line
    }
    if (via != "")
        print "    (via " via ": a library preloaded in front of the C library made the call, for the program's own call on that line)"
}

END {
    if (mode == "strace") {
        # Calls that never returned and had no "resumed" line.
        for (t in pend_text) {
            i = new_record(pend_seq[t], pend_seq[t], t, "-", "call", pend_text[t], "", tidy(pend_text[t]))
            sub(/\(.*/, "", r_name[i])
            r_result[i] = "?"
        }
        print_records()
    } else if (mode == "qemu") {
        print_records()
    } else if (mode == "show") {
        n = split(aliases, pairs, " ")
        for (i = 1; i <= n; i++) {
            split(pairs[i], kv, ":")
            m = split(kv[2], names, ",")
            for (j = 1; j <= m; j++)
                alias[names[j]] = kv[1]
        }
        show()
    }
}
