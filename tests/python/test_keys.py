"""Keys, the key ring and the public-key record schema."""
import base64
import gc
import unittest
import uuid
import weakref

import key_layouts
from shared_fixtures import assert_uses_refused, bare_instance
from vimzo import crypto
from vimzo._schema import Schema, ValidationError
from vimzo.crypto.keys import (
    AuthKey,
    DerivationKey,
    Key,
    KeyRing,
    KeyRingSchema,
    KeyType,
)

AUTH = KeyType.AUTH
DERIVATION = KeyType.DERIVATION


def private_pem(key):
    return crypto.to_pem_private(key.private)


def public_pem(key):
    der = base64.b64encode(crypto.to_der_public(key.public)).decode("ascii")
    body = "\n".join(der[i:i + 64] for i in range(0, len(der), 64))
    return "-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n" % body


class PlainLockbox:
    """What the ring reads of a decrypted key file."""

    def __init__(self, data, encrypted=False):
        self.data = data
        self.encrypted = encrypted


def entry(key, index, active=True):
    return {"active": active, "index": index, "isPublic": False,
            "key": private_pem(key).decode("utf-8")}


def record(key, index, active=True, key_type="auth", user_id=None):
    return {"index": index, "active": active, "pubKey": public_pem(key),
            "keyType": key_type, "userId": user_id or str(uuid.uuid4())}


class Source:
    """A public-key object as the schema loads it."""

    def __init__(self, key, index, key_type, user_id, active=True):
        self.index = index
        self.active = active
        self.pub_key = public_pem(key)
        self.key_type = key_type
        self.user_id = user_id


class KeyFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.auth = AuthKey()
        cls.auth2 = AuthKey()
        cls.derivation = DerivationKey()
        cls.user_id = uuid.uuid4()


class KeyTypeTest(KeyFixture):
    def test_constants_are_the_key_file_member_names(self):
        self.assertEqual(KeyType.AUTH, "signingKeys")
        self.assertEqual(KeyType.DERIVATION, "derivationKeys")

    def test_key_type_mapping_in_both_directions(self):
        # Source kind -> "keyType" written by the schema; "keyType" of a
        # server record -> kind of the key in the ring.
        to_record = [(AUTH, "auth"), (DERIVATION, "signing"), ("other", "signing")]
        for kind, written in to_record:
            with self.subTest(kind=kind):
                source = Source(self.auth, 0, kind, self.user_id)
                records = KeyRingSchema().make_dict([source], True)
                self.assertEqual(records[0]["keyType"], written)
        to_ring = [("auth", AUTH), ("signing", DERIVATION), ("derivation", DERIVATION),
                   ("AUTH", DERIVATION), ("Auth", DERIVATION), ("", DERIVATION),
                   (AUTH, DERIVATION)]
        for key_type, kind in to_ring:
            with self.subTest(key_type=key_type):
                ring = KeyRing(pub_keys=[record(self.auth, 0, key_type=key_type)],
                               user_id=self.user_id)
                other = DERIVATION if kind == AUTH else AUTH
                self.assertEqual(list(ring[kind]), [0])
                self.assertEqual(ring[other], {})
                self.assertEqual(ring[kind][0].type, kind)


class KeyTest(KeyFixture):
    def test_fresh_pairs(self):
        for cls, kind in [(AuthKey, AUTH), (DerivationKey, DERIVATION)]:
            with self.subTest(cls=cls.__name__):
                key = cls()
                self.assertEqual(key.type, kind)
                self.assertIs(key.active, True)
                self.assertEqual(key.public.public_numbers(),
                                 key.private.public_key().public_numbers())
                self.assertEqual(repr(key), "<%s Private: True Public: True>" % kind)
                for member in ("index", "user_id"):
                    with self.assertRaises(AttributeError):
                        getattr(key, member)
                self.assertNotEqual(key, cls())

    def test_construction_from_pem(self):
        priv, pub = private_pem(self.auth), public_pem(self.auth)
        cases = [
            # (private, public, holds private, holds public)
            (None, None, False, False),
            (priv, None, True, True),
            (priv.decode("ascii"), "", True, True),
            ("", pub, False, True),
            (b"", pub.encode("ascii"), False, True),
        ]
        for private, public, has_private, has_public in cases:
            with self.subTest(private=bool(private), public=bool(public)):
                key = Key(AUTH, private, public)
                self.assertIs(key.active, True)
                self.assertEqual(key.private is not None, has_private)
                self.assertEqual(key.public is not None, has_public)
                if has_public:
                    self.assertEqual(key.public.public_numbers(),
                                     self.auth.public.public_numbers())
                self.assertEqual(repr(key), "<signingKeys Private: %s Public: %s>"
                                 % (has_private, has_public))

    def test_kind_is_kept_unchecked_and_arguments_go_by_name(self):
        key = Key(key_type="whatever", public=public_pem(self.auth))
        self.assertEqual(key.type, "whatever")
        self.assertEqual(repr(key), "<whatever Private: False Public: True>")

    def test_both_parts_are_refused_even_of_one_pair(self):
        with self.assertRaises(ValueError) as caught:
            Key(AUTH, private_pem(self.auth), public_pem(self.auth))
        self.assertEqual(str(caught.exception),
                         "Provide either private or public key material, not both.")

    def test_pem_that_is_not_a_p384_key_is_refused_by_the_loader(self):
        for private, public in [(b"garbage", None), (None, "-----BEGIN PUBLIC KEY-----\n")]:
            with self.subTest(private=private, public=public):
                with self.assertRaises(ValueError):
                    Key(AUTH, private, public)

    def test_members_are_plain_data(self):
        key = Key(AUTH, private_pem(self.auth))
        key.index, key.user_id, key.active = 3, self.user_id, False
        self.assertEqual((key.index, key.user_id, key.active), (3, self.user_id, False))

    def test_keys_holding_themselves_are_collected(self):
        for cls in (Key, AuthKey, DerivationKey):
            for member in ("type", "active", "private", "public"):
                with self.subTest(cls=cls.__name__, member=member):
                    key = cls(AUTH) if cls is Key else cls()
                    setattr(key, member, key)
                    ref = weakref.ref(key)
                    del key
                    gc.collect()
                    self.assertIsNone(ref())

    def test_equality_rules(self):
        priv = private_pem(self.auth)

        def indexed(key, index, user_id):
            key.index, key.user_id = index, user_id
            return key

        def inactive(key):
            key.active = False
            return key

        cases = [
            ("same private key, any index and owner",
             indexed(Key(AUTH, priv), 0, self.user_id),
             indexed(Key(AUTH, priv), 7, uuid.uuid4()), True),
            ("same public key", Key(AUTH, public=public_pem(self.auth)),
             Key(AUTH, public=public_pem(self.auth)), True),
            ("one inactive", Key(AUTH, priv), inactive(Key(AUTH, priv)), False),
            ("kinds differ", Key(AUTH, priv), Key(DERIVATION, priv), False),
            ("private against public", Key(AUTH, priv),
             Key(AUTH, public=public_pem(self.auth)), False),
            ("different keys", Key(AUTH, priv), Key(AUTH, private_pem(self.auth2)), False),
            ("neither part", Key(AUTH), Key(AUTH), False),
            ("AuthKey against a Key of its own private key", self.auth, Key(AUTH, priv), False),
            ("Key against an AuthKey", Key(AUTH, priv), self.auth, False),
            ("not a key", Key(AUTH, priv), private_pem(self.auth), False),
            ("None", self.auth, None, False),
        ]
        for name, a, b, equal in cases:
            with self.subTest(name):
                self.assertIs(a == b, equal)
                self.assertIs(a != b, not equal)
        bare = Key(AUTH)
        self.assertFalse(bare == bare)
        self.assertTrue(self.auth == self.auth)


class UnbuiltKeyTest(KeyFixture):
    def test_instances_whose_constructor_never_ran_raise_instead_of_crashing(self):
        class OwnInit(AuthKey):
            def __init__(self):
                pass

        uses = [
            ("read", lambda key: key.private),
            ("write", lambda key: setattr(key, "active", False)),
            ("repr", repr),
            ("==", lambda key: key == key),
            ("!=", lambda key: key != key),
        ]
        for bare in (bare_instance(Key), bare_instance(AuthKey), OwnInit.__new__(OwnInit)):
            assert_uses_refused(self, bare, uses)
        self.assertIs(self.auth == bare_instance(AuthKey), False)


class KeyRingFromKeyFileTest(KeyFixture):
    def key_file(self, signing, derivation):
        return {"userId": str(self.user_id), "derivationKeys": derivation,
                "signingKeys": signing}

    def test_new_users_key_file(self):
        data = self.key_file({"0": entry(self.auth, 0)}, {"0": entry(self.derivation, 0)})
        ring = KeyRing(lockbox=PlainLockbox(data))
        self.assertEqual(list(ring), [AUTH, DERIVATION])
        self.assertEqual(ring.user_id, self.user_id)
        signing, derivation = ring[AUTH][0], ring[DERIVATION][0]
        self.assertEqual(signing.private.private_numbers(), self.auth.private.private_numbers())
        self.assertEqual(derivation.private.private_numbers(),
                         self.derivation.private.private_numbers())
        for key, kind in [(signing, AUTH), (derivation, DERIVATION)]:
            self.assertIs(type(key), Key)
            self.assertEqual((key.type, key.index, key.active, key.user_id),
                             (kind, 0, True, self.user_id))
            self.assertIsInstance(key.user_id, uuid.UUID)
        self.assertIs(ring.get_first_valid(AUTH), signing)

    def test_entries_keep_file_order_and_flags(self):
        data = self.key_file({"5": entry(self.auth2, 5, active=False), "0": entry(self.auth, 0)},
                             {})
        ring = KeyRing(PlainLockbox(data), [record(self.auth, 9)], uuid.uuid4())
        self.assertEqual(list(ring[AUTH]), [5, 0])
        self.assertIs(ring[AUTH][5].active, False)
        self.assertEqual(ring[DERIVATION], {})
        self.assertEqual(ring.user_id, self.user_id)  # records and id are ignored
        self.assertIs(ring.get_first_valid(AUTH), ring[AUTH][0])
        self.assertIsNone(ring.get_first_valid(DERIVATION))

    def test_bad_key_files(self):
        good = entry(self.auth, 0)
        scalar, point = key_layouts.parts(self.auth.private)
        flipped = bytes([scalar[0] ^ 0x80]) + scalar[1:]
        cases = [
            ("encrypted", PlainLockbox({}, encrypted=True), ValueError,
             "Can only accept decrypted key files."),
            ("no signingKeys", PlainLockbox({"userId": str(self.user_id),
                                             "derivationKeys": {}}), KeyError, None),
            ("no derivationKeys", PlainLockbox({"userId": str(self.user_id),
                                                "signingKeys": {}}), KeyError, None),
            ("no userId", PlainLockbox({"signingKeys": {"0": good}, "derivationKeys": {}}),
             KeyError, None),
            ("malformed userId", PlainLockbox({"userId": "nope", "signingKeys": {"0": good},
                                               "derivationKeys": {}}), ValueError, None),
            ("entry without index", PlainLockbox(self.key_file(
                {"0": {"key": good["key"], "active": True}}, {})), KeyError, None),
            ("entry that is no private key", PlainLockbox(self.key_file(
                {"0": dict(good, key=public_pem(self.auth))}, {})), ValueError, None),
            # The point is what shows a changed scalar, so an entry must carry it.
            ("entry without its public point", PlainLockbox(self.key_file(
                {"0": dict(good, key=key_layouts.pem(key_layouts.pkcs8(scalar)))}, {})),
             ValueError, "A private key of the key file lacks its public point."),
            ("entry whose scalar was changed", PlainLockbox(self.key_file(
                {}, {"0": dict(good, key=key_layouts.pem(key_layouts.pkcs8(flipped, point)))})),
             ValueError, "Private Key is not an EC P384 in PEM foramt."),
        ]
        for name, lockbox, error, message in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    KeyRing(lockbox=lockbox)
                if message:
                    self.assertEqual(str(caught.exception), message)

    def test_unknown_kind_sets_owner_but_stores_nothing(self):
        ring = KeyRing(pub_keys=[], user_id=self.user_id)
        lockbox = PlainLockbox(self.key_file({}, {}))
        with self.assertRaises(KeyError):
            ring.set_private_key("otherKeys", entry(self.auth, 0), lockbox)
        self.assertEqual(ring.user_id, self.user_id)
        self.assertEqual((ring[AUTH], ring[DERIVATION]), ({}, {}))
        with self.assertRaises(KeyError):
            ring.get_first_valid("otherKeys")


class KeyRingFromRecordsTest(KeyFixture):
    def test_records_give_public_keys_of_the_given_owner(self):
        other_user = str(uuid.uuid4())
        records = [record(self.auth, 1, user_id=other_user),
                   record(self.derivation, 0, key_type="signing", user_id=other_user)]
        ring = KeyRing(pub_keys=records, user_id=str(self.user_id))
        self.assertEqual(ring.user_id, self.user_id)
        for kind, index, source in [(AUTH, 1, self.auth), (DERIVATION, 0, self.derivation)]:
            key = ring[kind][index]
            self.assertIsNone(key.private)
            self.assertEqual(key.public.public_numbers(), source.public.public_numbers())
            self.assertEqual((key.type, key.index, key.user_id), (kind, index, self.user_id))
            self.assertEqual(repr(key), "<%s Private: False Public: True>" % kind)

    def test_first_valid_follows_insertion_order(self):
        cases = [
            ("first inactive", [(2, False), (1, True)], 1),
            ("index order does not count", [(2, True), (1, True)], 2),
            ("all inactive", [(1, False), (2, False)], None),
            ("no keys", [], None),
        ]
        for name, layout, expected in cases:
            with self.subTest(name):
                records = [record(self.auth, i, active=a) for i, a in layout]
                ring = KeyRing(pub_keys=records, user_id=self.user_id)
                first = ring.get_first_valid(AUTH)
                if expected is None:
                    self.assertIsNone(first)
                else:
                    self.assertIs(first, ring[AUTH][expected])

    def test_same_index_replaces_in_place(self):
        records = [record(self.auth, 1), record(self.auth, 2), record(self.auth2, 1)]
        ring = KeyRing(pub_keys=records, user_id=self.user_id)
        self.assertEqual(list(ring[AUTH]), [1, 2])
        self.assertEqual(ring[AUTH][1].public.public_numbers(),
                         self.auth2.public.public_numbers())
        with self.assertRaises(KeyError):
            ring[AUTH][3]

    def test_empty_records_leave_owner_unset(self):
        ring = KeyRing(pub_keys=[], user_id=self.user_id)
        self.assertEqual(dict(ring), {AUTH: {}, DERIVATION: {}})
        self.assertIsNone(ring.user_id)
        self.assertTrue(ring)

    def test_bad_arguments(self):
        cases = [
            ("nothing", {}, AssertionError),
            ("empty user id", {"pub_keys": [], "user_id": ""}, AssertionError),
            ("no records", {"user_id": self.user_id}, TypeError),
            ("malformed user id", {"pub_keys": [record(self.auth, 0)], "user_id": "x"},
             ValueError),
            ("record without pubKey", {"pub_keys": [{"keyType": "auth", "index": 0}],
                                       "user_id": self.user_id}, KeyError),
        ]
        for name, kwargs, error in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    KeyRing(**kwargs)
                if error is AssertionError:
                    self.assertEqual(caught.exception.args, ())


class KeyRingEqualityTest(KeyFixture):
    def test_rings_compare_by_owner_only(self):
        mine = KeyRing(pub_keys=[record(self.auth, 0)], user_id=self.user_id)

        class Derived(KeyRing):
            pass

        cases = [
            ("same owner, other keys",
             KeyRing(pub_keys=[record(self.auth2, 4)], user_id=self.user_id), True),
            ("other owner", KeyRing(pub_keys=[record(self.auth, 0)], user_id=uuid.uuid4()),
             False),
            ("plain dict with the same content", dict(mine), False),
            ("not a map", self.user_id, False),
            ("None", None, False),
        ]
        for name, other, equal in cases:
            with self.subTest(name):
                self.assertIs(mine == other, equal)
                self.assertIs(mine != other, not equal)
        # The method accepts instances of subclasses; the operators let the
        # subclass's own method answer first, which refuses the base class.
        derived = Derived(pub_keys=[record(self.auth2, 2)], user_id=self.user_id)
        self.assertIs(mine.__eq__(derived), True)
        self.assertIs(derived.__eq__(mine), False)
        self.assertIs(derived.__ne__(mine), True)
        self.assertIs(mine == derived, False)
        empty = KeyRing(pub_keys=[], user_id=self.user_id)
        self.assertEqual(empty, KeyRing(pub_keys=[], user_id=uuid.uuid4()))  # both unset
        self.assertIsInstance(mine, dict)
        self.assertEqual(repr(mine), repr(dict(mine)))


class KeyRingSchemaTest(KeyFixture):
    def test_loads_sources_into_a_ring(self):
        sources = [Source(self.auth, 1, AUTH, self.user_id),
                   Source(self.derivation, 0, DERIVATION, uuid.uuid4(), active=False)]
        ring = KeyRingSchema(many=True).load(sources)
        self.assertIsInstance(ring, KeyRing)
        self.assertEqual(ring.user_id, self.user_id)
        self.assertEqual(ring[AUTH][1].public.public_numbers(), self.auth.public.public_numbers())
        self.assertIs(ring[DERIVATION][0].active, False)
        self.assertIsNone(ring.get_first_valid(DERIVATION))
        self.assertTrue(issubclass(KeyRingSchema, Schema))

    def test_pre_load_builds_records_in_field_order(self):
        source = Source(self.auth, 3, AUTH, self.user_id)
        records = KeyRingSchema().make_dict([source], many=True)
        self.assertEqual(list(records[0].items()),
                         [("index", 3), ("active", True), ("pubKey", source.pub_key),
                          ("keyType", "auth"), ("userId", str(self.user_id))])

    def test_records_that_fail_the_field_check_are_reported(self):
        bad = Source(self.auth, "x", AUTH, self.user_id)
        nulls = Source(self.auth, 0, AUTH, self.user_id)
        nulls.pub_key = None
        with self.assertRaises(ValidationError) as caught:
            KeyRingSchema(many=True).load([Source(self.auth, 0, AUTH, self.user_id), bad, nulls])
        error = caught.exception
        self.assertIsInstance(error, ValueError)
        self.assertEqual(error.errors, {1: {"index": ["Not a valid integer."]},
                                        2: {"pubKey": ["Field may not be null."]}})
        self.assertIsInstance(error.data, list)  # no ring is built
        self.assertNotIn("index", error.data[1])
        self.assertEqual(error.data[0]["keyType"], "auth")

    def test_bad_sources(self):
        class NoPubKey:
            index, active, key_type, user_id = 0, True, AUTH, "u"

        with self.assertRaises(AttributeError):
            KeyRingSchema(many=True).load([NoPubKey()])
        with self.assertRaises(IndexError):
            KeyRingSchema(many=True).load([])


if __name__ == "__main__":
    unittest.main()
