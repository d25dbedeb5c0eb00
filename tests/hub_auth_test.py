"""The hub's sign-in for a student's server (show/live/hub.py), decision by
decision, with the hub's answers stubbed: one row per request, what the
hub knows, and what the server must answer.

    PYTHONPATH=$PWD:$PWD/tests /usr/bin/python3 tests/hub_auth_test.py"""

import base64
import unittest
import urllib.parse

import show_checks
from show.live import hub

ENV = {
    # What JupyterHub 3.0's local spawner gives alice's server.
    "JUPYTERHUB_USER": "alice",
    "JUPYTERHUB_SERVER_NAME": "",
    "JUPYTERHUB_API_URL": "http://127.0.0.1:8081/hub/api",
    "JUPYTERHUB_API_TOKEN": "servertoken",
    "JUPYTERHUB_CLIENT_ID": "jupyterhub-user-alice",
    "JUPYTERHUB_OAUTH_CALLBACK_URL": "/user/alice/oauth_callback",
    "JUPYTERHUB_OAUTH_ACCESS_SCOPES": '["access:servers!server=alice/", "access:servers!user=alice"]',
    "JUPYTERHUB_OAUTH_SCOPES": '["access:servers!server=alice/", "access:servers!user=alice"]',
    "JUPYTERHUB_OAUTH_CLIENT_ALLOWED_SCOPES": "[]",
    "JUPYTERHUB_SERVICE_PREFIX": "/user/alice/",
    "JUPYTERHUB_SERVICE_URL": "http://127.0.0.1:41234/user/alice/",
    "JUPYTERHUB_BASE_URL": "/",
    "JUPYTERHUB_HOST": "",
    "JUPYTERHUB_ACTIVITY_URL": "http://127.0.0.1:8081/hub/api/users/alice/activity",
}
SETTINGS = hub.Settings.from_environ(ENV)
HOST = "127.0.0.1:8000"
PAGE = {"Host": HOST, "Accept": "text/html", "X-Forwarded-Proto": "http"}
WS = {"Host": HOST, "Upgrade": "websocket", "Connection": "Upgrade", "Origin": f"http://{HOST}",
      "X-Forwarded-Proto": "ws"}
STATE = "s0123456789abcdefXYZ_-"

# What the hub knows: each token's holder and scopes.
TOKENS = {
    "alice-t": {"name": "alice", "scopes": ["access:servers!server=alice/", "read:users:name!user=alice"]},
    "alice-own": {"name": "alice", "scopes": ["access:servers!user=alice", "read:users!user=alice"]},
    "alice-bare": {"name": "alice", "scopes": ["read:users:name!user=alice"]},
    "bob-t": {"name": "bob", "scopes": ["access:servers!server=bob/", "read:users:name!user=bob"]},
    "admin-t": {"name": "teacher", "scopes": ["access:servers!server=alice/", "read:users:name!user=teacher"]},
    "admin-api": {"name": "teacher", "scopes": ["access:servers", "admin:users", "read:users"]},
}
CODES = {"code-a": "alice-t", "code-b": "bob-t"}


class StubHub:
    """The hub's two answers, from the tables above; "down" does not answer."""

    def __init__(self):
        self.tokens = dict(TOKENS)
        self.calls = []

    def token_for_code(self, code):
        self.calls.append(("code", code))
        return CODES.get(code)

    def user_for_token(self, token):
        self.calls.append(("user", token))
        if token == "down":
            raise hub.HubError("the hub's API did not answer")
        return self.tokens.get(token)


def cookie(**pairs):
    return "; ".join(f"{k}={v}" for k, v in pairs.items())


def state_cookie(state=STATE, back="/user/alice/tree?x=1"):
    value = base64.urlsafe_b64encode(back.encode()).decode().rstrip("=")
    return {hub.STATE_COOKIE + state: value}


def callback(query, cookies):
    return "GET", "/user/alice/oauth_callback?" + urllib.parse.urlencode(query), \
        dict(PAGE, Cookie=cookie(**cookies)) if cookies else PAGE


# name, (method, target, headers), what the server must do:
#   user: let in as that user;  status: answer it, with
#   to: the start of its Location;  sets: cookies it sets;  clears: cookies it ends;
#   secure: every cookie it sets is Secure;  asks: what it asks the hub, in order.
CASES = [
    ("no cookie: to the hub", ("GET", "/user/alice/", PAGE),
     dict(status=302, to="/hub/api/oauth2/authorize?", sets={hub.STATE_COOKIE}, asks=[])),
    ("no cookie, a WebSocket", ("GET", "/user/alice/ws", WS), dict(status=403, asks=[])),
    ("no cookie, a POST", ("POST", "/user/alice/api", PAGE), dict(status=403, asks=[])),
    ("callback without its state's cookie", callback({"code": "code-a", "state": STATE}, {}),
     dict(status=403, asks=[])),
    ("callback with another state (CSRF)", callback({"code": "code-a", "state": "t0123456789abcdefXYZ"},
                                                    state_cookie()), dict(status=403, asks=[])),
    ("callback whose state is no state", callback({"code": "code-a", "state": "x;y"},
                                                  {hub.STATE_COOKIE + "x;y": "L3VzZXIvYWxpY2Uv"}),
     dict(status=403, asks=[])),
    ("good callback", callback({"code": "code-a", "state": STATE}, state_cookie()),
     dict(status=302, to="/user/alice/tree?x=1", sets={hub.TOKEN_COOKIE}, clears={hub.STATE_COOKIE + STATE},
          asks=[("code", "code-a"), ("user", "alice-t")])),
    ("callback back to a page beyond the prefix", callback({"code": "code-a", "state": STATE},
                                                           state_cookie(back="https://elsewhere.example/")),
     dict(status=302, to="/user/alice/", sets={hub.TOKEN_COOKIE})),
    ("callback whose code the hub refuses", callback({"code": "code-x", "state": STATE}, state_cookie()),
     dict(status=403, clears={hub.STATE_COOKIE + STATE}, asks=[("code", "code-x")])),
    ("callback of another user", callback({"code": "code-b", "state": STATE}, state_cookie()),
     dict(status=403, clears={hub.STATE_COOKIE + STATE})),
    ("callback with the hub's refusal", callback({"error": "access_denied", "state": STATE}, state_cookie()),
     dict(status=403, asks=[])),
    ("the owner's cookie", ("GET", "/user/alice/", dict(PAGE, Cookie=cookie(**{hub.TOKEN_COOKIE: "alice-t"}))),
     dict(user="alice", asks=[("user", "alice-t")])),
    ("the owner's cookie, a WebSocket", ("GET", "/user/alice/ws", dict(WS, Cookie=f"{hub.TOKEN_COOKIE}=alice-t")),
     dict(user="alice")),
    ("expired or revoked token, a page", ("GET", "/user/alice/", dict(PAGE, Cookie=f"{hub.TOKEN_COOKIE}=gone")),
     dict(status=302, to="/hub/api/oauth2/authorize?", sets={hub.STATE_COOKIE}, clears={hub.TOKEN_COOKIE})),
    ("expired or revoked token, a WebSocket", ("GET", "/user/alice/ws", dict(WS, Cookie=f"{hub.TOKEN_COOKIE}=gone")),
     dict(status=403, clears={hub.TOKEN_COOKIE})),
    ("another user's token in the cookie", ("GET", "/user/alice/", dict(PAGE, Cookie=f"{hub.TOKEN_COOKIE}=bob-t")),
     dict(status=403)),
    ("the owner's token without access", ("GET", "/user/alice/",
                                          dict(PAGE, Cookie=f"{hub.TOKEN_COOKIE}=alice-bare")), dict(status=403)),
    ("the owner's own token (all of alice's servers)", ("GET", "/user/alice/",
                                                        dict(PAGE, Authorization="token alice-own")),
     dict(user="alice")),
    ("an admin the hub lets in", ("GET", "/user/alice/", dict(PAGE, Cookie=f"{hub.TOKEN_COOKIE}=admin-t")),
     dict(user="teacher")),
    ("an admin's API token", ("GET", "/user/alice/", dict(PAGE, Authorization="token admin-api")),
     dict(user="teacher")),
    ("Authorization: token of another user", ("GET", "/user/alice/", dict(PAGE, Authorization="token bob-t")),
     dict(status=403, asks=[("user", "bob-t")])),
    ("Authorization: token of another user beside the owner's cookie",
     ("GET", "/user/alice/", dict(PAGE, Authorization="token bob-t", Cookie=f"{hub.TOKEN_COOKIE}=alice-t")),
     dict(status=403, asks=[("user", "bob-t")])),
    ("Authorization: bearer of the owner", ("GET", "/user/alice/", dict(PAGE, Authorization="Bearer alice-t")),
     dict(user="alice")),
    ("Authorization: a token the hub does not know", ("GET", "/user/alice/", dict(PAGE, Authorization="token gone")),
     dict(status=403, clears=set())),
    ("a WebSocket from another origin", ("GET", "/user/alice/ws", dict(WS, Origin="http://evil.example",
                                                                       Cookie=f"{hub.TOKEN_COOKIE}=alice-t")),
     dict(status=403, asks=[])),
    ("a WebSocket without an origin", ("GET", "/user/alice/ws", {k: v for k, v in dict(
        WS, Cookie=f"{hub.TOKEN_COOKIE}=alice-t").items() if k != "Origin"}), dict(status=403, asks=[])),
    ("a WebSocket behind TLS", ("GET", "/user/alice/ws", dict(WS, Host="class.example", Origin="https://class.example",
                                                              **{"X-Forwarded-Proto": "wss"},
                                                              Cookie=f"{hub.TOKEN_COOKIE}=alice-t")),
     dict(user="alice")),
    ("a WebSocket behind TLS from the plain origin", ("GET", "/user/alice/ws", dict(
        WS, Host="class.example", Origin="http://class.example", **{"X-Forwarded-Proto": "wss"},
        Cookie=f"{hub.TOKEN_COOKIE}=alice-t")), dict(status=403, asks=[])),
    ("a WebSocket through a TLS proxy in front of the hub's", ("GET", "/user/alice/ws", dict(
        WS, Host="class.example", Origin="https://class.example", **{"X-Forwarded-Proto": "https,ws"},
        Cookie=f"{hub.TOKEN_COOKIE}=alice-t")), dict(user="alice")),
    ("to the hub behind TLS: Secure cookies", ("GET", "/user/alice/", dict(PAGE, **{"X-Forwarded-Proto": "https"})),
     dict(status=302, sets={hub.STATE_COOKIE}, secure=True)),
    ("good callback behind TLS", ("GET", callback({"code": "code-a", "state": STATE}, {})[1], dict(
        PAGE, Cookie=cookie(**state_cookie()), **{"X-Forwarded-Proto": "https"})),
     dict(status=302, sets={hub.TOKEN_COOKIE}, secure=True)),
    ("the hub does not answer", ("GET", "/user/alice/", dict(PAGE, Cookie=f"{hub.TOKEN_COOKIE}=down")),
     dict(status=502)),
]


def set_cookies(answer):
    """{name: (value, its attributes as a lowercase set)} of each Set-Cookie."""
    found = {}
    for name, value in answer.headers:
        if name.lower() == "set-cookie":
            first, *attrs = [p.strip() for p in value.split(";")]
            k, _, v = first.partition("=")
            found[k] = (v, {a.lower() for a in attrs})
    return found


class DoorTest(unittest.TestCase):
    def test_decisions(self):
        for name, (method, target, headers), want in CASES:
            with self.subTest(name):
                stub = StubHub()
                verdict = hub.Door(SETTINGS, hub=stub).check(method, target, list(headers.items()))
                if "user" in want:
                    self.assertIsInstance(verdict, hub.Allowed, verdict)
                    self.assertEqual(verdict.user, want["user"])
                else:
                    self.assertIsInstance(verdict, hub.Answer, verdict)
                    self.assertEqual(verdict.status, want["status"], verdict.body)
                    location = dict(verdict.headers).get("Location", "")
                    self.assertTrue(location.startswith(want.get("to", "")), location)
                    cookies = set_cookies(verdict)
                    made = {k for k, (v, attrs) in cookies.items() if "max-age=0" not in attrs}
                    ended = {k for k, (v, attrs) in cookies.items() if "max-age=0" in attrs}
                    for prefix in want.get("sets", ()):
                        self.assertTrue(any(k.startswith(prefix) for k in made), cookies)
                    if "clears" in want:
                        self.assertEqual(ended, want["clears"], cookies)
                    for k, (v, attrs) in cookies.items():
                        self.assertTrue({"httponly", "samesite=lax", "path=/user/alice/"} <= attrs, (k, attrs))
                        self.assertEqual("secure" in attrs, want.get("secure", False), (k, attrs))
                if "asks" in want:
                    self.assertEqual(stub.calls, want["asks"])

    def test_sign_in_round_trip(self):
        """The way out to the hub and back, as a browser follows it: the
        state that leaves is the one the callback takes, once."""
        door = hub.Door(SETTINGS, hub=StubHub())
        out = door.check("GET", "/user/alice/page?a=b", list(PAGE.items()))
        location = urllib.parse.urlsplit(dict(out.headers)["Location"])
        query = dict(urllib.parse.parse_qsl(location.query))
        self.assertEqual(location.path, "/hub/api/oauth2/authorize")
        self.assertEqual({k: query[k] for k in ("client_id", "redirect_uri", "response_type")},
                         {"client_id": "jupyterhub-user-alice", "redirect_uri": "/user/alice/oauth_callback",
                          "response_type": "code"})
        jar = {k: v for k, (v, _) in set_cookies(out).items()}
        self.assertEqual(list(jar), [hub.STATE_COOKIE + query["state"]])
        back = door.check("GET", "/user/alice/oauth_callback?" + urllib.parse.urlencode(
            {"code": "code-a", "state": query["state"]}), list(dict(PAGE, Cookie=cookie(**jar)).items()))
        self.assertEqual(back.status, 302)
        self.assertEqual(dict(back.headers)["Location"], "/user/alice/page?a=b")
        for k, (v, attrs) in set_cookies(back).items():
            if "max-age=0" in attrs:
                jar.pop(k)
            else:
                jar[k] = v
        self.assertEqual(jar, {hub.TOKEN_COOKIE: "alice-t"})
        page = door.check("GET", "/user/alice/page?a=b", list(dict(PAGE, Cookie=cookie(**jar)).items()))
        self.assertEqual(page, hub.Allowed("alice", "alice-t"))
        # The same state does not serve twice: its cookie is gone.
        again = door.check("GET", "/user/alice/oauth_callback?" + urllib.parse.urlencode(
            {"code": "code-a", "state": query["state"]}), list(dict(PAGE, Cookie=cookie(**jar)).items()))
        self.assertEqual(again.status, 403)

    def test_revoked_within_the_cache_time(self):
        """The hub's word is kept CACHE_SECONDS, no longer: a token revoked
        meanwhile is refused once it is that old, on a page and on an open
        WebSocket (still_allowed)."""
        now = [1000.0]
        stub = StubHub()
        door = hub.Door(SETTINGS, hub=stub, clock=lambda: now[0])
        headers = list(dict(PAGE, Cookie=f"{hub.TOKEN_COOKIE}=alice-t").items())
        allowed = door.check("GET", "/user/alice/", headers)
        self.assertEqual(allowed, hub.Allowed("alice", "alice-t"))
        del stub.tokens["alice-t"]
        now[0] += hub.CACHE_SECONDS - 1
        self.assertEqual(door.check("GET", "/user/alice/", headers), allowed)
        self.assertTrue(door.still_allowed(allowed))
        self.assertEqual(stub.calls, [("user", "alice-t")])
        now[0] += 1
        self.assertFalse(door.still_allowed(allowed))
        refused = door.check("GET", "/user/alice/", headers)
        self.assertEqual(refused.status, 302)
        self.assertEqual(stub.calls, [("user", "alice-t")] * 2)
        self.assertLessEqual(hub.CACHE_SECONDS + hub.RECHECK_SECONDS, 30)

    def test_still_allowed_fails_closed(self):
        door = hub.Door(SETTINGS, hub=StubHub())
        self.assertFalse(door.still_allowed(hub.Allowed("alice", "down")))
        self.assertFalse(door.still_allowed(hub.Allowed("alice", "bob-t")))
        self.assertTrue(door.still_allowed(hub.Allowed("teacher", "admin-t")))

    def test_settings(self):
        s = SETTINGS
        self.assertEqual((s.user, s.prefix, s.callback_path, s.authorize_url, s.api_url, s.listen()),
                         ("alice", "/user/alice/", "/user/alice/oauth_callback", "/hub/api/oauth2/authorize",
                          "http://127.0.0.1:8081/hub/api", ("127.0.0.1", 41234)))
        self.assertEqual(s.access_scopes, {"access:servers!server=alice/", "access:servers!user=alice"})
        with self.assertRaisesRegex(hub.SettingsMissing, "JUPYTERHUB_CLIENT_ID"):
            hub.Settings.from_environ({k: v for k, v in ENV.items() if k != "JUPYTERHUB_CLIENT_ID"})
        # Under a base URL of the hub's, and before 3.0's name for the scopes.
        older = dict(ENV, JUPYTERHUB_BASE_URL="/class/", JUPYTERHUB_OAUTH_ACCESS_SCOPES="")
        self.assertEqual(hub.Settings.from_environ(older).authorize_url, "/class/hub/api/oauth2/authorize")
        self.assertEqual(hub.Settings.from_environ(older).access_scopes, s.access_scopes)

    def test_scopes(self):
        need = {"access:servers!server=alice/", "access:servers!user=alice"}
        for held, allowed in [(["access:servers!server=alice/"], True), (["access:servers!user=alice"], True),
                              (["access:servers"], True), (["access:servers!server=alice/lab"], False),
                              (["access:servers!server=alicea/"], False), (["access:servers!user=bob"], False),
                              (["access:servers!group=class"], False), (["access:services"], False), ([], False)]:
            with self.subTest(held=held):
                self.assertEqual(hub.scope_allows(held, need), allowed)
        self.assertTrue(hub.scope_allows(["access:servers!user=alice"], {"access:servers!server=alice/lab"}))


if __name__ == "__main__":
    show_checks.main()
