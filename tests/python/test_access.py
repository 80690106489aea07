"""Access records: construction, the time and user properties, the lazy seal through the
provider, the text form, equality with its DEBUG lines, and sharing through the sandbox."""
import base64
import binascii
import contextlib
import datetime
import json
import logging
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
import uuid
from types import SimpleNamespace
from unittest import mock

from vimzo import _record, providers, user as user_module
from vimzo.access import Access
from vimzo.crypto.container import Container
from vimzo.crypto.seal import SEAL
from vimzo.permissions import DEFAULT_RECIP_PERMISSIONS, Permissions
from vimzo.providers import _provider
from vimzo.providers.server.session import session
from vimzo.utils import UUID

from sandboxing import Sandbox
from sealing import Captured, make_ring, public_ring
from shared_fixtures import Scopes, sandbox_front

UTC = datetime.timezone.utc
MEMBERS = ["user_id", "key_blob", "created_at", "created_by", "modified_at", "modified_by",
           "expiration", "permissions"]


class Keys:
    """The provider's public-key service: each user's ring as the server gives it."""

    def __init__(self, rings):
        self.rings = rings
        self.asked = []

    def get(self, user_id):
        self.asked.append(user_id)
        return self.rings[user_id]


class StandIn:
    """A provider with a session and the public keys of the users it knows."""

    def __init__(self, user=None, rings=()):
        self.session = SimpleNamespace(user=user)
        self.keys = Keys({ring.user_id: public_ring(ring) for ring in rings})


def user_of(ring):
    return SimpleNamespace(id=ring.user_id, keys=ring)


def untouched_provider():
    return mock.patch.object(providers, "get", side_effect=AssertionError("provider used"))


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.owner, cls.recipient, cls.third = make_ring(), make_ring(), make_ring()

    def setUp(self):
        self.addCleanup(setattr, _provider, "active", _provider.active)
        self.provider = StandIn(user_of(self.owner), [self.owner, self.recipient])
        _provider.active = self.provider
        self.container = Container(header={"title": "plans"}, content=b"the plans")
        self.container.encrypt()

    def shared(self, user_id=None, **kwargs):
        """A record for the recipient whose owner has set its container."""
        access = Access(user_id or self.recipient.user_id, **kwargs)
        access.container = self.container
        return access

    def sealed_text(self):
        return self.shared().key_blob.b64


class ConstructorTest(Fixture):
    def test_records(self):
        user = str(uuid.uuid4())
        naive = datetime.datetime(2031, 2, 3, 4, 5, 6)
        aware = datetime.datetime(2031, 2, 3, tzinfo=UTC)
        given = Permissions(42)
        cases = [
            ((user,), {}, 255, None),
            ((user, 139), {}, 139, None),
            ((user, 0), {}, 0, None),
            ((user, False), {}, 0, None),
            ((user, True), {}, 1, None),
            ((user,), {"permissions": 256 + 8}, 8, None),
            ((user, None, naive, ""), {}, 255, naive),
            ((), {"user_id": user, "permissions": given, "expiration": aware, "key": b""}, 42,
             aware),
            ((user,), {"key": None, "expiration": None}, 255, None),
            ((user,), {"key": False}, 255, None),
        ]
        with untouched_provider():
            for args, kwargs, number, expiration in cases:
                with self.subTest(args=args, kwargs=kwargs):
                    access = Access(*args, **kwargs)
                    self.assertIs(access.user_id, user)
                    self.assertIsInstance(access.permissions, Permissions)
                    self.assertEqual(int(access.permissions), number)
                    self.assertIs(access.expiration, expiration)
                    for name in ("created_at", "created_by", "modified_at", "modified_by"):
                        self.assertIsNone(getattr(access, name))
                    self.assertIsNone(access._key_blob)
            self.assertIs(Access(user, given).permissions, given)
            self.assertIsNot(Access(user).permissions, Access(user).permissions)

    def test_refusals_in_argument_order(self):
        seal_text = self.sealed_text()
        garbage = binascii.b2a_base64(b"\x01" * 40, newline=False)
        cases = [
            ({"permissions": "255"}, ValueError, "Cannot set permissions"),
            ({"permissions": 1.0}, ValueError, "Cannot set permissions"),
            ({"permissions": [255]}, ValueError, "Cannot set permissions"),
            ({"permissions": "255", "expiration": "2031-01-01", "key": "!"}, ValueError,
             "Cannot set permissions"),
            ({"expiration": "2031-01-01T00:00:00+00:00"}, ValueError,
             "expiration must be a datetime if provided"),
            ({"expiration": datetime.date(2031, 1, 1)}, ValueError,
             "expiration must be a datetime if provided"),
            ({"expiration": 0, "key": "!"}, ValueError,
             "expiration must be a datetime if provided"),
            ({"key": seal_text[:-1]}, binascii.Error, None),
            ({"key": "\u00e9" + seal_text.decode()}, ValueError, None),
            ({"key": garbage}, _record.ParseError, None),
            ({"key": seal_text[:40]}, _record.ParseError, None),
        ]
        for kwargs, error, message in cases:
            with self.subTest(kwargs=kwargs), untouched_provider():
                with self.assertRaises(error) as caught:
                    Access(self.recipient.user_id, **kwargs)
                if message is not None:
                    self.assertEqual(caught.exception.args, (message,))
        with self.assertRaises(TypeError):
            Access()

    def test_default_recipient_mask_is_shared(self):
        access = Access(self.recipient.user_id, DEFAULT_RECIP_PERMISSIONS)
        self.assertIs(access.permissions, DEFAULT_RECIP_PERMISSIONS)
        self.addCleanup(setattr, DEFAULT_RECIP_PERMISSIONS.access, "modify", False)
        access.permissions.access.modify = True
        self.assertEqual(int(DEFAULT_RECIP_PERMISSIONS), 139 + 16)

    def test_text_form(self):
        expiry = datetime.datetime(2031, 2, 3, 4, 5, tzinfo=UTC)
        cases = [(Access("u"), "<Access Expires=None <Permission(%s) int=255>>" % "|".join([
                     "container.download", "container.decrypt", "container.upload",
                     "container.access_events", "container.type.view",
                     "container.type.modify", "access.view", "access.modify"])),
                 (Access("u", 8, expiry),
                  "<Access Expires=2031-02-03 04:05:00+00:00 <Permission(access.view) int=8>>")]
        for access, text in cases:
            with self.subTest(text=text):
                self.assertEqual((str(access), repr(access)), (text, text))


class PropertyTest(Fixture):
    def test_times(self):
        moment = datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=UTC)
        plus_two = datetime.timezone(datetime.timedelta(hours=2))
        cases = [
            (moment, moment),
            ("2024-05-06T07:08:09+02:00", datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=plus_two)),
            ("2024-05-06T07:08:09", moment),
            ("2024-05-06T07:08:09.5Z", moment.replace(microsecond=500000)),
            ("2024-05-06", datetime.datetime(2024, 5, 6, tzinfo=UTC)),
            (None, None),
        ]
        class Text(str):
            def __repr__(self):
                return "\ud800"

        refusals = [("yesterday", ValueError), ("", ValueError), ("\ud800", ValueError),
                    (Text("no date"), ValueError), (5, TypeError), (b"2024-05-06", TypeError)]
        for name in ("created_at", "modified_at"):
            access = Access("u")
            for value, expected in cases:
                with self.subTest(name=name, value=value):
                    setattr(access, name, value)
                    stored = getattr(access, name)
                    self.assertEqual(stored, expected)
                    if expected is not None:
                        self.assertEqual(stored.utcoffset(), expected.utcoffset())
            self.assertIs(access.__dict__["_" + name], None)
            setattr(access, name, moment)
            self.assertIs(getattr(access, name), moment)
            for value, error in refusals:
                with self.subTest(name=name, value=value), self.assertRaises(error):
                    setattr(access, name, value)
                self.assertIs(getattr(access, name), moment)

    def test_users(self):
        user = uuid.uuid4()
        for name in ("created_by", "modified_by"):
            access = Access("u")
            for value in (str(user), user, UUID(str(user)), str(user).upper()):
                with self.subTest(name=name, value=value):
                    setattr(access, name, value)
                    self.assertIsInstance(getattr(access, name), uuid.UUID)
                    self.assertEqual(getattr(access, name), user)
            for value in ("", "not an id"):
                with self.subTest(name=name, value=value), self.assertRaises(ValueError):
                    setattr(access, name, value)
                self.assertEqual(getattr(access, name), user)
            setattr(access, name, None)
            self.assertIsNone(getattr(access, name))


class SealTest(Fixture):
    def test_second_user_opens_the_container_and_a_third_cannot(self):
        access = self.shared(permissions=DEFAULT_RECIP_PERMISSIONS)
        sealed = access.key_blob
        self.assertIsInstance(sealed, SEAL)
        self.assertEqual((sealed.sender_user_id, sealed.recipient_user_id),
                         (self.owner.user_id, self.recipient.user_id))
        self.assertEqual(self.provider.keys.asked, [self.recipient.user_id])
        self.assertIs(self.provider.keys.asked[0], access.user_id)

        text = sealed.b64
        received = Container(data=self.container.data)
        received.decrypt(SEAL(text).get_container_keys(self.recipient))
        self.assertEqual((received.header.data, received.content.data),
                         ({"title": "plans"}, b"the plans"))
        # Given its key text, a record for the recipient carries the same seal.
        self.assertEqual(Access(self.recipient.user_id, key=text.decode()).key_blob, sealed)
        # The third user's key opens nothing that reads as container keys.
        with self.assertRaises((_record.ParseError, AssertionError)):
            SEAL(text).get_container_keys(self.third)

    def test_the_seal_is_built_once_and_kept(self):
        scopes = Scopes(self.provider)
        access = self.shared()
        other = Container(header={}, content=b"other")
        other.encrypt()
        with mock.patch.object(providers, "get", scopes):
            first = access.key_blob
            self.assertIs(access.key_blob, first)
            access.container = other
            access.user_id = self.owner.user_id
            self.assertIs(access.key_blob, first)
        self.assertEqual(scopes.events, ["enter", ("exit", None)])

    def test_a_seal_written_replaces_the_one_kept(self):
        access = self.shared()
        first = access.key_blob
        other = self.sealed_text()
        for text in (other, other.decode()):
            access.key_blob = text
            self.assertEqual(access.key_blob.b64, other)
        for text, error in ((None, TypeError), ("", TypeError), ("abc", binascii.Error),
                            ("!!", _record.ParseError)):
            with self.subTest(text=text), self.assertRaises(error):
                access.key_blob = text
            self.assertEqual(access.key_blob.b64, other)
        self.assertNotEqual(access.key_blob, first)

    def test_failed_seals_leave_the_scope_and_keep_nothing(self):
        no_keys = Container(header={}, content=b"not encrypted yet")
        stranger = str(uuid.uuid4())
        cases = [
            ("nobody logged in", None, self.container, self.recipient.user_id, AssertionError),
            ("no container", user_of(self.owner), None, self.recipient.user_id, AttributeError),
            ("container without keys", user_of(self.owner), no_keys, self.recipient.user_id,
             TypeError),
            ("unknown recipient", user_of(self.owner), self.container, stranger, KeyError),
        ]
        for label, user, container, user_id, error in cases:
            with self.subTest(label):
                self.provider.session.user = user
                scopes = Scopes(self.provider)
                access = Access(user_id)
                if container is not None:
                    access.container = container
                with mock.patch.object(providers, "get", scopes):
                    with self.assertRaises(error) as caught:
                        access.key_blob
                if error is AssertionError:
                    self.assertEqual(caught.exception.args, ())
                self.assertEqual(scopes.events, ["enter", ("exit", error)])
                self.assertIsNone(access._key_blob)
        # Once someone is logged in and the container is set, the next read seals.
        self.provider.session.user = user_of(self.owner)
        access = Access(self.recipient.user_id)
        with self.assertRaises(AttributeError):
            access.key_blob
        access.container = self.container
        self.assertIsInstance(access.key_blob, SEAL)

    def test_without_assertions_nobody_logged_in_fails_on_the_missing_keys(self):
        script = textwrap.dedent("""
            from types import SimpleNamespace
            from vimzo.access import Access
            from vimzo.providers import _provider
            _provider.active = SimpleNamespace(session=SimpleNamespace(user=None))
            access = Access("u")
            access.container = SimpleNamespace(id=None, container_keys=None)
            try:
                access.key_blob
            except Exception as error:
                print(type(error).__name__, access._key_blob)
            """)
        result = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True,
                                text=True, env=os.environ)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["AttributeError", "None"])

    def test_a_provider_that_swallows_the_error_leaves_no_seal(self):
        scopes = Scopes(self.provider, swallow=True)
        access = Access(self.recipient.user_id)
        with mock.patch.object(providers, "get", scopes):
            self.assertIsNone(access.key_blob)
        self.assertEqual(scopes.events, ["enter", ("exit", AttributeError)])
        self.assertIsNone(access._key_blob)


class EqualityTest(Fixture):
    def test_members(self):
        text = self.sealed_text()
        expiry = datetime.datetime(2031, 1, 1, tzinfo=UTC)

        def record():
            return Access(self.recipient.user_id, 139, expiry, text)

        with untouched_provider():
            self.assertEqual(record(), record())
            self.assertFalse(record() != record())
            self.assertEqual(record(), Access(self.recipient.user_id, Permissions(139 + 256),
                                              expiry, text.decode()))
        changes = [("user_id", str(self.recipient.user_id)), ("key_blob", self.sealed_text()),
                   ("created_at", expiry), ("created_by", uuid.uuid4()),
                   ("modified_at", "2031-01-01"), ("modified_by", uuid.uuid4()),
                   ("expiration", None), ("permissions", Permissions(138))]
        for name, value in changes:
            with self.subTest(name=name):
                changed = record()
                setattr(changed, name, value)
                self.assertNotEqual(record(), changed)
                self.assertNotEqual(changed, record())
                self.assertTrue(changed != record())
        # Masks compare by their integer form, whatever holds it.
        plain = record()
        plain.permissions = 139
        self.assertEqual(record(), plain)
        with self.assertRaises(TypeError):
            hash(record())

    def test_other_objects_are_unequal_and_untouched(self):
        access = Access(self.recipient.user_id)
        with untouched_provider(), self.captured() as records:
            for other in (None, "u", access.permissions, SimpleNamespace(**vars(access))):
                with self.subTest(other=other):
                    self.assertFalse(access == other)
                    self.assertTrue(access != other)
        self.assertEqual(records, [])
        self.assertIsNone(access._key_blob)

    def test_comparing_reads_every_seal(self):
        first, second = self.shared(), self.shared(user_id=self.owner.user_id)
        self.provider.keys.rings[self.owner.user_id] = public_ring(self.owner)
        self.assertNotEqual(first, second)
        self.assertIsInstance(first._key_blob, SEAL)
        self.assertIsInstance(second._key_blob, SEAL)

        # Without containers, the seals count as None on both sides while
        # someone is logged in; with nobody logged in the comparison fails.
        self.assertEqual(Access("u"), Access("u"))
        self.provider.session.user = None
        with self.assertRaises(AssertionError):
            Access("u") == Access("u")

    @contextlib.contextmanager
    def captured(self):
        """The records of "vimzo.access" as (logger, level, format, arguments)."""
        logger = logging.getLogger("vimzo.access")
        handler = Captured()
        records = []
        logger.addHandler(handler)
        try:
            yield records
        finally:
            logger.removeHandler(handler)
            records.extend((r.name, r.levelno, r.msg, r.args) for r in handler.records)

    def test_debug_lines_follow_the_vimzo_logger_own_level(self):
        text = self.sealed_text()
        first, second = Access("u", key=text), Access("v", key=text)
        vimzo, own = logging.getLogger("vimzo"), logging.getLogger("vimzo.access")
        self.addCleanup(vimzo.setLevel, vimzo.level)
        self.addCleanup(own.setLevel, own.level)
        lines = [("Comparing Access Equality", ())] + [
            ("%s %s", (name, name != "user_id")) for name in MEMBERS]
        # "vimzo.access" gets a level of its own wherever "vimzo" would
        # filter the records, so that only the switch decides.
        cases = [(logging.DEBUG, logging.NOTSET, lines), (logging.INFO, logging.DEBUG, []),
                 (logging.NOTSET, logging.DEBUG, []), ("DEBUG", logging.DEBUG, []),
                 (10.0, logging.DEBUG, [])]
        for vimzo_level, own_level, expected in cases:
            with self.subTest(vimzo=vimzo_level, own=own_level):
                with self.captured() as records:
                    own.setLevel(own_level)
                    vimzo.setLevel(logging.NOTSET)
                    vimzo.level = vimzo_level
                    self.assertFalse(first == second)
                self.assertEqual(records, [("vimzo.access", logging.DEBUG, msg, args)
                                           for msg, args in expected])


OPEN_SCRIPT = textwrap.dedent("""
    import base64, json, sys
    from vimzo import _front
    from vimzo.crypto.container import Container
    from vimzo.crypto.seal import SEAL
    url, root, user_id, password, sealed, data = sys.argv[1:7]
    _front.initialize("test-api-key", fips=False, server_url=url, root_dir=root)
    user = _front.login(user_id, password=password)
    try:
        keys = SEAL(sealed).get_container_keys(user.keys)
        container = Container(data=base64.b64decode(data))
        container.decrypt(keys)
        print(json.dumps({"header": container.header.data,
                          "content": container.content.data.decode()}))
    except Exception as error:
        print(json.dumps({"error": type(error).__name__}))
""")


class SharingTest(unittest.TestCase):
    """A container shared through an access record, opened in other processes."""

    def setUp(self):
        self.sandbox = Sandbox().start()
        self.addCleanup(self.sandbox.stop)
        sandbox_front(self, self.sandbox)

    def open_elsewhere(self, user, password, sealed, data):
        with tempfile.TemporaryDirectory() as root:
            done = subprocess.run(
                [sys.executable, "-c", OPEN_SCRIPT, self.sandbox.url, root, str(user.id),
                 password, sealed.decode(), base64.b64encode(data).decode()],
                stdout=subprocess.PIPE, env=dict(os.environ), timeout=60, check=True)
        return json.loads(done.stdout.decode().strip().splitlines()[-1])

    def test_the_recipient_opens_what_the_owner_shared_and_a_third_user_cannot(self):
        second = user_module.create("second password", "second", "second passphrase")
        third = user_module.create("third password", "third", "third passphrase")
        owner = user_module.create("owner password", "owner", "owner passphrase")
        self.assertIs(session.user, owner)

        container = Container(header={"title": "plans"}, content=b"the plans")
        self.assertEqual(container.created_by, owner.id)
        container.encrypt()
        access = Access(second.id, DEFAULT_RECIP_PERMISSIONS)
        access.container = container
        sealed = access.key_blob.b64
        self.assertEqual((access.key_blob.sender_user_id, access.key_blob.recipient_user_id),
                         (owner.id, second.id))

        self.assertEqual(self.open_elsewhere(second, "second password", sealed, container.data),
                         {"header": {"title": "plans"}, "content": "the plans"})
        refused = self.open_elsewhere(third, "third password", sealed, container.data)
        self.assertIn(refused.get("error"), ("ParseError", "AssertionError"), refused)


if __name__ == "__main__":
    unittest.main()
