"""A student's server for the class's test (tests/class_test.py), in place
of the live server: the hub starts it as the student, it lets in whom the
hub's sign-in lets in (show/live/hub.py, copied beside it) and answers
"hello NAME uid=UID" as the student. Like the live server it keeps a
temporary directory while it runs, which goes when SIGINT or SIGTERM ends
it, and it ends by itself, as the live server does once it is idle, when
whoever it lets in asks for PREFIX/end.

    /usr/bin/python3 class_server.py     (with the spawner's environment)"""

import os
import shutil
import signal
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The copy of the show package sits beside this file.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from show.live import hub  # noqa: E402


def serve(door, host, port):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            verdict = door.check(self.command, self.path, self.headers.items())
            if isinstance(verdict, hub.Answer):
                status, headers, body = verdict.status, verdict.headers, verdict.body
            elif self.path == door.settings.prefix + "end":
                status, body = 200, b"ending\n"
                headers = [("Content-Type", "text/plain; charset=utf-8"), ("Cache-Control", "no-store")]
                os.kill(os.getpid(), signal.SIGTERM)
            else:
                status, body = 200, f"hello {verdict.user} uid={os.getuid()}\n".encode()
                headers = [("Content-Type", "text/plain; charset=utf-8"), ("Cache-Control", "no-store")]
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_HEAD = do_GET

        def log_message(self, *args):
            pass

    return ThreadingHTTPServer((host, port), Handler)


def main():
    try:
        settings = hub.Settings.from_environ()
    except hub.SettingsMissing as e:
        print(f"class_server: {e}", file=sys.stderr)
        return 2
    # The signals wait for sigwait below, whatever thread they come to.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    work = tempfile.mkdtemp(prefix="syslab-class-server.")
    try:
        server = serve(hub.Door(settings), *settings.listen())
        threading.Thread(target=server.serve_forever, daemon=True).start()
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
        server.shutdown()
        server.server_close()
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
