"""A class on one server: JupyterHub signs each student in (PAM, the
members of one Unix group) and starts each one's own server as that
student (tools/class.sh, door.py, with the hub's configuration in
jupyterhub_config.py)."""
