"""The permission mask: flags, bit constants, integer and text forms, equality."""
import copy
import functools
import pickle
import unittest

from vimzo import permissions
from vimzo.permissions import DEFAULT_RECIP_PERMISSIONS, Permissions

# Flag path -> (class constant, bit), in the order of the text form.
FLAGS = {
    "container.download": ("_container_download_bit", 0),
    "container.decrypt": ("_container_decrypt_bit", 1),
    "container.upload": ("_container_upload_bit", 2),
    "container.access_events": ("_container_access_events_bit", 7),
    "container.type.view": ("_container_type_view_bit", 6),
    "container.type.modify": ("_container_type_modify_bit", 5),
    "access.view": ("_access_view_bit", 3),
    "access.modify": ("_access_modify_bit", 4),
}
ALL = "|".join(FLAGS)


def flag(mask, path):
    return functools.reduce(getattr, path.split("."), mask)


def set_flag(mask, path, value):
    group, name = path.rsplit(".", 1)
    setattr(flag(mask, group), name, value)


def set_flags(mask):
    return [path for path in FLAGS if flag(mask, path)]


class PermissionsTest(unittest.TestCase):
    def assertMask(self, mask, names, number):
        self.assertEqual(set_flags(mask), names)
        for path in FLAGS:
            self.assertIs(flag(mask, path), path in names, path)
        self.assertEqual(int(mask), number)
        self.assertTrue(mask == number and number == mask and not mask != number)
        text = "<Permission(%s) int=%d>" % ("|".join(names), number)
        self.assertEqual((str(mask), repr(mask)), (text, text))

    def test_values(self):
        cases = [
            ((), list(FLAGS), 255),
            ((0,), [], 0),
            ((42,), ["container.decrypt", "container.type.modify", "access.view"], 42),
            ((139,), ["container.download", "container.decrypt", "container.access_events",
                      "access.view"], 139),
            ((256,), [], 0),
            ((511,), list(FLAGS), 255),
            ((-1,), list(FLAGS), 255),
            ((-256,), [], 0),
            ((2 ** 100 + 3,), ["container.download", "container.decrypt"], 3),
            ((True,), ["container.download"], 1),
            ((False,), [], 0),
        ]
        for args, names, number in cases:
            with self.subTest(args=args):
                self.assertMask(Permissions(*args), names, number)
                if args:
                    self.assertMask(Permissions(value=args[0]), names, number)

    def test_each_flag_has_its_own_bit(self):
        for path, (constant, bit) in FLAGS.items():
            with self.subTest(path=path):
                self.assertEqual(getattr(Permissions, constant), bit)
                self.assertMask(Permissions(1 << bit), [path], 1 << bit)
                mask = Permissions(0)
                set_flag(mask, path, True)
                self.assertMask(mask, [path], 1 << bit)
                set_flag(mask, path, False)
                self.assertMask(mask, [], 0)

    def test_flags_change_the_mask_at_once(self):
        mask = Permissions(0)
        set_flag(mask, "access.view", True)
        self.assertEqual(str(mask), "<Permission(access.view) int=8>")

        mask = Permissions()
        mask.container.download = False
        mask.container.decrypt = False
        self.assertEqual(int(mask), 252)
        self.assertEqual(str(mask), "<Permission(container.upload|container.access_events|"
                                    "container.type.view|container.type.modify|access.view|"
                                    "access.modify) int=252>")
        # A group held apart still writes the mask it came from.
        kind = mask.container.type
        kind.view = 0
        kind.modify = "yes"
        self.assertEqual(int(mask), 188)
        self.assertIs(mask.container.type.modify, True)
        self.assertEqual(mask, Permissions(188))

    def test_misspelt_or_replaced_groups_are_refused(self):
        mask = Permissions(0)
        for target, name in ((mask.container, "downlaod"), (mask.container.type, "edit"),
                             (mask.access, "download"), (mask, "container"), (mask, "access"),
                             (mask.container, "type")):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(target, name, True)
        with self.assertRaises(AttributeError):
            del mask.container.download
        self.assertEqual(int(mask), 0)

    def test_values_without_bits_are_type_errors(self):
        for value in (None, "255", 1.0, [255], b"\xff"):
            with self.subTest(value=value), self.assertRaises(TypeError):
                Permissions(value)

    def test_test_bit(self):
        cases = [((5, 0), True), ((5, 1), False), ((5, 2), True), ((-1, 200), True),
                 ((1 << 70, 70), True), ((1 << 70, 69), False), ((True, 0), True),
                 ((0, 2 ** 80), False), ((-1, 2 ** 80), True)]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertIs(Permissions._test_bit(*args), expected)
        for args, error in (((None, 0), TypeError), (("1", 0), TypeError),
                            ((1.0, 0), TypeError), ((1, -1), ValueError)):
            with self.subTest(args=args), self.assertRaises(error):
                Permissions._test_bit(*args)

    def test_equality_goes_by_the_integer_form(self):
        cases = [(Permissions(), 255, True), (255, Permissions(), True),
                 (Permissions(256), Permissions(0), True), (Permissions(42), 42.9, True),
                 (Permissions(42), "42", True), (Permissions(1), True, True),
                 (Permissions(), Permissions(254), False), (0, Permissions(1), False),
                 (Permissions(8), "9", False)]
        for left, right, equal in cases:
            with self.subTest(left=left, right=right):
                self.assertIs(left == right, equal)
                self.assertIs(left != right, not equal)

    def test_operands_without_an_integer_form_fail(self):
        mask = Permissions()
        for other, error in ((None, TypeError), ([255], TypeError), (object(), TypeError),
                             ("forty", ValueError), (float("nan"), ValueError)):
            with self.subTest(other=other):
                for compare in (lambda: mask == other, lambda: mask != other,
                                lambda: other == mask, lambda: other != mask):
                    with self.assertRaises(error):
                        compare()
        with self.assertRaises(TypeError):
            hash(mask)

    def test_default_recipient_mask_is_one_shared_object(self):
        self.assertIs(permissions.DEFAULT_RECIP_PERMISSIONS, DEFAULT_RECIP_PERMISSIONS)
        self.assertMask(DEFAULT_RECIP_PERMISSIONS, ["container.download", "container.decrypt",
                                                    "container.access_events", "access.view"],
                        139)
        self.addCleanup(setattr, DEFAULT_RECIP_PERMISSIONS.container, "upload", False)
        DEFAULT_RECIP_PERMISSIONS.container.upload = True
        self.assertEqual(int(permissions.DEFAULT_RECIP_PERMISSIONS), 143)

    def test_copies_are_independent_masks(self):
        mask = Permissions(42)
        for twin in (copy.copy(mask), copy.deepcopy(mask), pickle.loads(pickle.dumps(mask))):
            with self.subTest(twin=twin):
                self.assertIsInstance(twin, Permissions)
                self.assertEqual(int(twin), 42)
                twin.access.modify = True
                self.assertEqual((int(twin), int(mask)), (58, 42))


if __name__ == "__main__":
    unittest.main()
