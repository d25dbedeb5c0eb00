"""Signing in through JupyterHub, for a server that the hub starts for one
person: the hub's OAuth, written as the three HTTP calls it is, with the
standard library only and no web framework.

    door = Door(Settings.from_environ())
    verdict = door.check(method, target, header_pairs)   # every request
    if isinstance(verdict, Answer): send it as it is
    else: serve verdict.user; on a WebSocket, ask door.still_allowed(verdict)
          again every RECHECK_SECONDS and close it when that is False

A browser without the server's cookie is sent to the hub's
oauth2/authorize with a random state (kept in a cookie of its own); the
hub, once its user is signed in and may use this server, sends it back to
the callback under the server's prefix, where the code is exchanged at
oauth2/token for a token that goes into the server's cookie (HttpOnly,
SameSite=Lax, Secure behind TLS, its path the prefix). Each request's
token, from that cookie or an "Authorization: token ..." header, is shown
to the hub's api/user, whose answer says who it is and which scopes it
holds: the server lets in whoever holds one of the scopes that the hub
named for access to it (JUPYTERHUB_OAUTH_ACCESS_SCOPES), that is its
owner, and the admins that the hub lets in (in JupyterHub 3.0 the admin
role holds access:servers). The answer is taken as true for
CACHE_SECONDS, so a token that the hub revokes (its user signed out) is
refused at most that long after.

Why not jupyterhub.services.auth.HubOAuth: its cookie helpers need a
tornado handler, and importing it beside the live server's own modules
(asyncio, websockets) adds about 35 MB of resident memory and seconds of
start-up to every student's server; this module adds about 1.5 MB, and
needs no JupyterHub where the server runs.

The calls block (http.client): an asyncio server runs check() and
still_allowed() in a thread (asyncio.to_thread); the Door is safe to share
between threads."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import secrets
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

# How long the hub's word about a token is taken as true: a token revoked
# at sign-out is refused within that time, and an open WebSocket within
# that time and RECHECK_SECONDS more.
CACHE_SECONDS = 15.0
# How often a server asks still_allowed() about each open WebSocket: an
# answer kept in the cache costs nothing, and a page whose sign-in was
# revoked ends within 20 s, well inside the 30 s promised at sign-out.
RECHECK_SECONDS = 5.0
# How long a sign-in may take between leaving for the hub and coming back.
STATE_SECONDS = 600
# The server's cookies, on its prefix alone.
TOKEN_COOKIE = "syslab-token"
STATE_COOKIE = "syslab-state-"
# How long to wait for the hub's API.
HUB_TIMEOUT = 10.0


class SettingsMissing(Exception):
    """The environment lacks what the spawner sets (one line says which)."""


@dataclass(frozen=True)
class Settings:
    """What the hub's spawner tells the server, from its environment."""
    user: str             # JUPYTERHUB_USER: the server's owner
    api_url: str          # JUPYTERHUB_API_URL: the hub's API, as the server reaches it
    api_token: str        # JUPYTERHUB_API_TOKEN: the server's own token, and its OAuth client secret
    client_id: str        # JUPYTERHUB_CLIENT_ID: the server's OAuth client
    callback_url: str     # JUPYTERHUB_OAUTH_CALLBACK_URL: where the hub sends the browser back
    prefix: str           # JUPYTERHUB_SERVICE_PREFIX: the server's path under the hub, /user/NAME/
    service_url: str      # JUPYTERHUB_SERVICE_URL: where the server listens, with its prefix
    access_scopes: frozenset  # JUPYTERHUB_OAUTH_ACCESS_SCOPES: any one of them lets a token in
    authorize_url: str    # the hub's oauth2/authorize, as the browser reaches it

    @classmethod
    def from_environ(cls, environ=None):
        env = os.environ if environ is None else environ
        names = ("JUPYTERHUB_USER", "JUPYTERHUB_API_URL", "JUPYTERHUB_API_TOKEN", "JUPYTERHUB_CLIENT_ID",
                 "JUPYTERHUB_OAUTH_CALLBACK_URL", "JUPYTERHUB_SERVICE_PREFIX", "JUPYTERHUB_SERVICE_URL")
        missing = [n for n in names if not env.get(n)]
        if missing:
            raise SettingsMissing("not started by JupyterHub's spawner: no " + ", ".join(missing))
        user = env["JUPYTERHUB_USER"]
        # Named before 3.0 JUPYTERHUB_OAUTH_SCOPES; without either, the
        # owner's own scopes, as the hub names them.
        scopes = env.get("JUPYTERHUB_OAUTH_ACCESS_SCOPES") or env.get("JUPYTERHUB_OAUTH_SCOPES")
        try:
            access = frozenset(json.loads(scopes)) if scopes else frozenset()
        except ValueError:
            raise SettingsMissing("JUPYTERHUB_OAUTH_ACCESS_SCOPES is not a JSON list") from None
        if not access:
            server = env.get("JUPYTERHUB_SERVER_NAME", "")
            access = frozenset({f"access:servers!server={user}/{server}", f"access:servers!user={user}"})
        base = env.get("JUPYTERHUB_BASE_URL") or "/"
        authorize = env.get("JUPYTERHUB_HOST", "") + _join(base, "hub/api/oauth2/authorize")
        prefix = env["JUPYTERHUB_SERVICE_PREFIX"]
        if not prefix.endswith("/"):
            prefix += "/"
        return cls(user=user, api_url=env["JUPYTERHUB_API_URL"].rstrip("/"), api_token=env["JUPYTERHUB_API_TOKEN"],
                   client_id=env["JUPYTERHUB_CLIENT_ID"], callback_url=env["JUPYTERHUB_OAUTH_CALLBACK_URL"],
                   prefix=prefix, service_url=env["JUPYTERHUB_SERVICE_URL"], access_scopes=access,
                   authorize_url=authorize)

    def listen(self):
        """The (host, port) to listen on: the spawner's choice."""
        url = urllib.parse.urlsplit(self.service_url)
        return url.hostname or "127.0.0.1", url.port or (443 if url.scheme == "https" else 80)

    @property
    def callback_path(self):
        return urllib.parse.urlsplit(self.callback_url).path


def _join(base, rest):
    return base.rstrip("/") + "/" + rest.lstrip("/")


@dataclass(frozen=True)
class Allowed:
    """The request may go on, as user (the owner, or an admin)."""
    user: str
    token: str = field(repr=False)


@dataclass(frozen=True)
class Answer:
    """The request ends here: send this as the whole response."""
    status: int
    headers: list
    body: bytes


class HubError(Exception):
    """The hub did not answer, or not as its API does."""


class HubAPI:
    """The two calls the server makes to the hub's API."""

    def __init__(self, settings):
        self.settings = settings
        url = urllib.parse.urlsplit(settings.api_url)
        self.scheme, self.host, self.port, self.path = url.scheme, url.hostname, url.port, url.path

    def _call(self, method, path, headers, body=None):
        """(status, the JSON answer or None)."""
        kind = http.client.HTTPSConnection if self.scheme == "https" else http.client.HTTPConnection
        conn = kind(self.host, self.port, timeout=HUB_TIMEOUT)
        # JupyterHub 3.0 answers 500 to a request without Accept.
        headers = dict(headers, Accept="application/json")
        try:
            conn.request(method, self.path + path, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException) as e:
            raise HubError(f"the hub's API at {self.settings.api_url} did not answer: {e}") from None
        finally:
            conn.close()
        if response.status >= 500:
            raise HubError(f"the hub's API answered {response.status}")
        try:
            return response.status, json.loads(data) if response.status < 300 else None
        except ValueError:
            raise HubError("the hub's API answered something other than JSON") from None

    def token_for_code(self, code):
        """The token that the hub gives for an OAuth code, or None when it
        refuses the code."""
        s = self.settings
        body = urllib.parse.urlencode({"client_id": s.client_id, "client_secret": s.api_token,
                                       "grant_type": "authorization_code", "code": code,
                                       "redirect_uri": s.callback_url})
        status, data = self._call("POST", "/oauth2/token", {"Content-Type": "application/x-www-form-urlencoded"},
                                  body)
        if status != 200 or not isinstance(data, dict) or not isinstance(data.get("access_token"), str):
            return None
        return data["access_token"]

    def user_for_token(self, token):
        """The hub's model of the token's owner (its name, its scopes), or
        None when the hub knows no such token (never issued, expired or
        revoked)."""
        status, data = self._call("GET", "/user", {"Authorization": f"token {token}"})
        if status != 200 or not isinstance(data, dict) or not isinstance(data.get("name"), str):
            return None
        return data


def scope_allows(held, required):
    """True when one held scope grants one of the required ones: the same
    scope, the same without a filter, or a user's filter over one of that
    user's servers (access:servers!user=NAME grants
    access:servers!server=NAME/...)."""
    for need in required:
        base, _, want = need.partition("!")
        for have in held:
            hbase, _, filt = have.partition("!")
            if hbase != base:
                continue
            if not filt or filt == want:
                return True
            if filt.startswith("user=") and want.startswith("server=") \
                    and want[len("server="):].split("/", 1)[0] == filt[len("user="):]:
                return True
    return False


@dataclass
class _Request:
    method: str
    path: str
    query: dict
    target: str
    headers: dict
    cookies: dict

    @classmethod
    def parse(cls, method, target, header_pairs):
        headers = {}
        for name, value in header_pairs:
            name = name.lower()
            sep = "; " if name == "cookie" else ", "
            headers[name] = headers[name] + sep + value if name in headers else value
        cookies = {}
        for part in headers.get("cookie", "").split(";"):
            name, eq, value = part.strip().partition("=")
            if eq and name not in cookies:
                cookies[name] = value
        url = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(url.query))
        return cls(method.upper(), url.path, query, target, headers, cookies)

    @property
    def websocket(self):
        return self.headers.get("upgrade", "").lower() == "websocket"

    @property
    def page(self):
        """A browser's plain visit, which may be sent to sign in."""
        return self.method in ("GET", "HEAD") and not self.websocket

    @property
    def scheme(self):
        """http or https, as the browser reached the hub. The proxy appends
        the scheme it was reached with to X-Forwarded-Proto (ws and wss
        for a WebSocket); a proxy in front of it comes first. The first
        word is the one the browser used."""
        first = self.headers.get("x-forwarded-proto", "").split(",")[0].strip().lower()
        return "https" if first in ("https", "wss") else "http"

    @property
    def host(self):
        """The host and port the browser asked for: Host, which the proxy
        passes on as the browser sent it, or the first X-Forwarded-Host
        where a proxy in front of it rewrote Host."""
        forwarded = self.headers.get("x-forwarded-host", "").split(",")[0].strip()
        return forwarded or self.headers.get("host", "")


def _text(status, text, headers=()):
    return Answer(status, [("Content-Type", "text/plain; charset=utf-8"), ("Cache-Control", "no-store"),
                           *headers], (text + "\n").encode())


def _b64(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def _unb64(text):
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode()
    except ValueError:
        return ""


STATE_ID = re.compile(r"^[A-Za-z0-9_-]{16,64}$")


class Door:
    """Decides each request of one server's users (see the module's
    docstring)."""

    def __init__(self, settings, hub=None, clock=time.monotonic):
        self.settings = settings
        self.hub = hub or HubAPI(settings)
        self.clock = clock
        self.lock = threading.Lock()
        # sha256 of a token: (when the hub answered, its model or None).
        self.cache = {}

    # ---- the verdict

    def check(self, method, target, headers):
        """Allowed(user) or the Answer to send, for one request: method,
        the request's target (path and query) and its header pairs, such
        as (name, value) for each line (a WebSocket's handshake too)."""
        req = _Request.parse(method, target, headers)
        if req.path == self.settings.callback_path:
            return self._callback(req)
        if req.websocket:
            origin = req.headers.get("origin", "")
            if not hmac.compare_digest(origin.encode(), f"{req.scheme}://{req.host}".encode()):
                return _text(403, "403: not from this server's page")
        token, from_cookie = self._token(req)
        if not token:
            if req.page:
                return self._sign_in(req)
            return _text(403, "403: sign in through the hub first")
        try:
            model = self._user(token)
        except HubError as e:
            return _text(502, f"502: {e}")
        if model is None:
            if from_cookie and req.page:
                return self._sign_in(req, clear=True)
            clear = [self._cookie(req, TOKEN_COOKIE, "", 0)] if from_cookie else []
            return _text(403, "403: the hub no longer knows this sign-in: sign in again", clear)
        if not scope_allows(model.get("scopes", ()), self.settings.access_scopes):
            return _text(403, f"403: {model['name']} may not use {self.settings.user}'s server")
        return Allowed(model["name"], token)

    def still_allowed(self, allowed):
        """True while the hub still lets the token of allowed in (asked
        again once its answer is CACHE_SECONDS old); False once it is
        revoked, or the hub does not answer."""
        try:
            model = self._user(allowed.token)
        except HubError:
            return False
        return model is not None and model["name"] == allowed.user \
            and scope_allows(model.get("scopes", ()), self.settings.access_scopes)

    # ---- the token and the hub's word on it

    @staticmethod
    def _token(req):
        """(the request's token, whether it came from the cookie): an
        Authorization header first, as the hub's own clients send it."""
        words = req.headers.get("authorization", "").split()
        if len(words) == 2 and words[0].lower() in ("token", "bearer"):
            return words[1], False
        return req.cookies.get(TOKEN_COOKIE, ""), True

    def _user(self, token):
        key = hashlib.sha256(token.encode()).hexdigest()
        now = self.clock()
        with self.lock:
            hit = self.cache.get(key)
            if hit and now - hit[0] < CACHE_SECONDS:
                return hit[1]
        model = self.hub.user_for_token(token)
        with self.lock:
            self.cache[key] = (self.clock(), model)
            # Old answers go, so that the cache stays as small as the
            # tokens in use.
            for k in [k for k, (when, _) in self.cache.items() if now - when >= CACHE_SECONDS]:
                del self.cache[k]
        return model

    # ---- the way out to the hub and back

    def _cookie(self, req, name, value, max_age=None):
        parts = [f"{name}={value}", f"Path={self.settings.prefix}", "HttpOnly", "SameSite=Lax"]
        if max_age is not None:
            parts.append(f"Max-Age={max_age}")
        if req.scheme == "https":
            parts.append("Secure")
        return "Set-Cookie", "; ".join(parts)

    def _sign_in(self, req, clear=False):
        """Sends the browser to the hub to sign in, the page it asked for
        kept under a random state in a cookie of the state's own (two tabs
        may sign in at once)."""
        state = secrets.token_urlsafe(24)
        back = req.target if req.path.startswith(self.settings.prefix) else self.settings.prefix
        query = urllib.parse.urlencode({"client_id": self.settings.client_id, "redirect_uri": self.settings.callback_url,
                                        "response_type": "code", "state": state})
        headers = [("Location", f"{self.settings.authorize_url}?{query}"),
                   self._cookie(req, STATE_COOKIE + state, _b64(back), STATE_SECONDS)]
        if clear:
            headers.append(self._cookie(req, TOKEN_COOKIE, "", 0))
        return _text(302, "302: sign in through the hub", headers)

    def _callback(self, req):
        """The hub sends the browser back: the state must be one that this
        browser took away (its cookie), the code is exchanged for a token,
        and the token's holder must be one who may use this server."""
        if "error" in req.query:
            why = req.query.get("error_description") or req.query["error"]
            return _text(403, f"403: the hub refused: {why}")
        state, code = req.query.get("state", ""), req.query.get("code", "")
        kept = req.cookies.get(STATE_COOKIE + state, "") if STATE_ID.match(state) else ""
        if not kept or not code:
            return _text(403, "403: this sign-in did not start in this browser, or took longer than "
                         f"{STATE_SECONDS // 60} minutes: open {self.settings.prefix} again")
        forget = self._cookie(req, STATE_COOKIE + state, "", 0)
        try:
            token = self.hub.token_for_code(code)
            model = self._user(token) if token else None
        except HubError as e:
            return _text(502, f"502: {e}", [forget])
        if model is None:
            return _text(403, "403: the hub did not confirm this sign-in: open "
                         f"{self.settings.prefix} again", [forget])
        if not scope_allows(model.get("scopes", ()), self.settings.access_scopes):
            return _text(403, f"403: {model['name']} may not use {self.settings.user}'s server", [forget])
        back = _unb64(kept)
        if not back.startswith(self.settings.prefix) or "\r" in back or "\n" in back:
            back = self.settings.prefix
        return _text(302, "302: signed in", [("Location", back), forget,
                                             self._cookie(req, TOKEN_COOKIE, token)])
