# JupyterHub's configuration for a class (tools/class.sh): the hub loads
# it with -f, and reads the class's settings from the JSON file that
# door.py writes into the state directory (SYSLAB_CLASS_SETTINGS), so that
# this file holds every choice and the tool every value.
# pylint: disable=undefined-variable  (c and __file__ are given by the hub's loader)
import json
import os
import sys

from jupyterhub.spawner import LocalProcessSpawner

settings = json.loads(open(os.environ["SYSLAB_CLASS_SETTINGS"], encoding="utf-8").read())
state = settings["state"]

# The show layer this file is part of (the checkout, or the installed copy).
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from show.classroom import limits  # noqa: E402


# Sign-in: PAM, for the members of one group. allowed_groups reads the
# group's member list (supplementary members), and the hub asks it before
# it looks at who is an admin: an admin must be a member too.
c.JupyterHub.authenticator_class = "pam"
c.PAMAuthenticator.allowed_groups = {settings["group"]}
# The admins, exactly as listed: named in the admin role, which the hub
# then makes its only members (a name left out since the last start is no
# longer an admin), where admin_users would only add.
c.JupyterHub.load_roles = [{"name": "admin", "users": settings["admins"], "services": []}]

# The address the class opens (the proxy's), with TLS where given; the
# hub's own and the proxy's API on free ports of the loopback.
c.JupyterHub.bind_url = settings["public_url"]
if settings["cert"]:
    c.JupyterHub.ssl_cert = settings["cert"]
    c.JupyterHub.ssl_key = settings["key"]
c.JupyterHub.hub_bind_url = f"http://127.0.0.1:{settings['hub_port']}"
c.ConfigurableHTTPProxy.api_url = f"http://127.0.0.1:{settings['proxy_api_port']}"

# The state, in a directory only root reads.
c.JupyterHub.db_url = f"sqlite:///{state}/jupyterhub.sqlite"
c.JupyterHub.cookie_secret_file = f"{state}/jupyterhub_cookie_secret"
c.ConfigurableHTTPProxy.auth_token = open(f"{state}/proxy_token", encoding="ascii").read().strip()
c.ConfigurableHTTPProxy.pid_file = f"{state}/jupyterhub-proxy.pid"

# Each student's server: the command, started as the student by the
# local spawner; what it is given is in its environment (the spawner adds
# the JUPYTERHUB_ variables, HOME, USER and SHELL). It ends itself when no
# page of it has been open for a while.
c.Spawner.cmd = settings["single_user"]
c.Spawner.args = ["--quit-after", f"{settings['quit_after']:g}"]

# Each student's server and all it starts, held to limits as a whole: in
# a cgroup of the student's own that the hub (root) makes and moves the
# server into before it takes the student's uid, or a systemd scope whose
# command takes it (limits.py says which, and the tool said so).
plan = limits.Plan.from_json(settings["limits"])


class HeldSpawner(LocalProcessSpawner):
    """The local spawner, each server in its student's cgroup or scope."""

    def make_preexec_fn(self, name):
        take_uid = super().make_preexec_fn(name)
        if plan.drops_uid_itself():
            home = self.user_env({}).get("HOME", "/")

            def preexec():
                try:
                    os.chdir(home)
                except OSError:
                    pass
            return preexec

        def preexec():
            plan.in_cgroup(name)
            take_uid()
        return preexec

    async def start(self):
        self.cmd = plan.command(self.user.name, settings["single_user"])
        plan.prepare(self.user.name)
        return await super().start()

    async def stop(self, now=False):
        await super().stop(now=now)
        plan.remove(self.user.name)


c.JupyterHub.spawner_class = HeldSpawner
# Thirty servers starting at once on a small machine, each a Python
# process that imports its web server: generous times before the hub
# gives up on one.
c.Spawner.start_timeout = 120
c.Spawner.http_timeout = 120
# A server ends by itself when no page has been open for a while; the hub
# sees it within this many seconds and takes its route away, and the
# student's next visit starts it again without a Launch button.
c.Spawner.poll_interval = 10
c.JupyterHub.implicit_spawn_seconds = 1
# Signing out ends the hub's session and revokes its tokens; the server
# goes on until it is idle.
c.JupyterHub.shutdown_on_logout = False
# The hub's end ends the proxy and every server (the default, relied on).
c.JupyterHub.cleanup_servers = True
c.JupyterHub.cleanup_proxy = True
