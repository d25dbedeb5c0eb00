"""A helper process that ends with the process that started it: the kernel
sends it SIGKILL once its parent is gone (prctl PR_SET_PDEATHSIG), so that
a server ended by SIGKILL, which can clean up nothing, leaves no helper
running (the live page's drawing process).

The kernel sends the signal when the parent *thread* ends, not the parent
process: a helper is tied only where the main thread starts it, whose end
is the process's. A helper started by another thread stays untied."""

import ctypes
import os
import signal
import threading

PR_SET_PDEATHSIG = 1

# Looked up once, here: a child between fork and exec calls it without
# loading anything.
_prctl = ctypes.CDLL(None, use_errno=True).prctl
_prctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong)
_prctl.restype = ctypes.c_int


def tie(parent):
    """In a child of the process `parent` (its pid), made by that process's
    main thread: SIGKILL for the child when the parent ends. Where the
    parent has ended already, before the call, no signal would come: the
    child ends at once."""
    if _prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGKILL)


def preexec():
    """The preexec_fn of a subprocess that ties it to this process, or None
    (untied) where the caller is not the main thread."""
    if threading.current_thread() is not threading.main_thread():
        return None
    parent = os.getpid()
    return lambda: tie(parent)
