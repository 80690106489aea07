"""Shared pieces of the login tests: users with chosen signing keys, a client
stand-in, a login server script, log capture and an independent signature
check with the openssl command."""
import base64
import datetime
import os
import subprocess
import tempfile
import uuid

from shared_fixtures import Recorder, record_logger
from vimzo import crypto
from vimzo.crypto.keys import AuthKey, DerivationKey
from vimzo.crypto.lockbox import Lockbox
from vimzo.user import User

UTC = datetime.timezone.utc
API_KEY = "test-api-key"


def public_pem(key):
    der = base64.b64encode(crypto.to_der_public(key.public)).decode("ascii")
    body = "\n".join(der[i:i + 64] for i in range(0, len(der), 64))
    return "-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n" % body


def make_user(active=(True,), user_id=None):
    """A user whose signing keys have indexes 0, 1, ... and the given `active`."""
    signing = [AuthKey() for _ in active] or [AuthKey()]
    lockbox = Lockbox(signing_key=signing[0], derivation_key=DerivationKey(),
                      user_id=user_id or uuid.uuid4())
    entries = {}
    for index, (key, on) in enumerate(zip(signing, active)):
        entries[str(index)] = {"active": on, "index": index, "isPublic": False,
                               "key": crypto.to_pem_private(key.private).decode("utf-8")}
    lockbox._ptxt_data["signingKeys"] = entries
    return User(lockbox.user_id, lockbox)


class Client:
    """The server client's contract as the session uses it."""

    def __init__(self, session, url):
        self.session = session
        self.url = url

    def get(self, path, **kwargs):
        return self.session.request("GET", self.url + path, **kwargs)


def iso(moment):
    return moment.isoformat()


class LoginScript:
    """Answers "time" and "login" like the server application; the rest with
    `other`. `refuse` holds the key indexes whose login is refused."""

    def __init__(self, behind=datetime.timedelta(0), token="tok",
                 lifetime=datetime.timedelta(hours=1), expiration=None, refuse=(),
                 other=(200, {"ok": True})):
        self.behind = behind
        self.token = token
        self.lifetime = lifetime
        self.expiration = expiration
        self.refuse = refuse
        self.other = other

    def __call__(self, request):
        now = datetime.datetime.now(UTC) - self.behind
        if request.path == "/time":
            return 200, {"time": iso(now)}
        if request.path == "/login":
            index = int(dict(request.query)["authKeyIndex"])
            if index in self.refuse:
                return 401, {"error": "refused"}
            expiration = self.expiration or iso(now + self.lifetime)
            return 200, {"token": self.token, "expiration": expiration}
        return self.other


class Capture(Recorder):
    """Records of one logger, at every level, for the life of a test."""

    def __init__(self, test, name):
        super().__init__()
        record_logger(test, self, name)

    def lines(self, level=None):
        return [(r.levelname, r.getMessage()) for r in self.records
                if level is None or r.levelname == level]


def openssl_verifies(key, data, signature):
    """ECDSA-SHA384 verification by the openssl command, not by the library."""
    with tempfile.TemporaryDirectory() as folder:
        paths = {}
        for name, content in (("key.pem", public_pem(key).encode("ascii")),
                              ("data", data), ("sig", signature)):
            paths[name] = os.path.join(folder, name)
            with open(paths[name], "wb") as f:
                f.write(content)
        done = subprocess.run(["openssl", "dgst", "-sha384", "-verify", paths["key.pem"],
                               "-signature", paths["sig"], paths["data"]],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return done.returncode == 0
