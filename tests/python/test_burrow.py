"""The obfuscating file store: layout, round trips, refusals and failures."""
import contextlib
import errno
import os
import pathlib
import resource
import signal
import tempfile
import threading
import unittest
from unittest import mock

import vimzo.crypto
from vimzo.crypto import SHA384
from vimzo.providers.ofs.burrow import VimzoBurrow

from shared_fixtures import recording

LOGGER = "vimzo.providers.ofs.ofs"


@contextlib.contextmanager
def captured_records():
    """Every record of the store's logger, including none at all."""
    with recording(LOGGER) as recorder:
        yield recorder.records


def lines(records):
    return [(r.levelname, r.getMessage()) for r in records]


class StoreTestCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = pathlib.Path(os.path.realpath(tmp.name))
        self.store = self.make_store(self.tmp / "store")

    def make_store(self, root_dir, sub_dir_seed=None):
        store = VimzoBurrow()
        store.ROOT_DIR = str(root_dir)
        with captured_records():
            store.initialize(sub_dir_seed)
        return store

    def relative_parts(self, path):
        return pathlib.Path(path).relative_to(self.store.root).parts

    def listing(self, directory):
        return sorted(p.name for p in pathlib.Path(directory).iterdir())


class ConstantsTest(unittest.TestCase):
    def test_class_constants(self):
        self.assertEqual(VimzoBurrow.MAX_FILE_CREATION_ATTEMPTS, 10)
        self.assertEqual(VimzoBurrow.MAX_FILE_NAME_LENGTH, 8)
        self.assertEqual(VimzoBurrow.MAX_LEVELS_DEEP,
                         vimzo.crypto.hashes.SHA384.digest_size * 2 // 8)
        self.assertEqual(VimzoBurrow.ROOT_DIR, ".")
        store = VimzoBurrow()
        self.assertEqual(store.ROOT_DIR, ".")
        self.assertFalse(hasattr(store, "root"))


class LayoutTest(StoreTestCase):
    def test_twelve_components_spell_the_digest_of_the_seed(self):
        for seed in (b"user key file", b"", bytes(range(256))):
            with self.subTest(seed=seed):
                path = self.store.get_file_path(seed)
                parts = self.relative_parts(path)
                self.assertTrue(path.is_absolute())
                self.assertEqual([len(p) for p in parts], [8] * 12)
                self.assertEqual("".join(parts), SHA384(seed))
                self.assertEqual(self.store.write_bytes(b"blob", seed=seed), path)
                self.assertEqual(self.store.get(seed), b"blob")
                self.assertEqual(path.read_bytes(), b"blob")

    def test_sub_directory_comes_from_its_seed_and_only_when_truthy(self):
        root_dir = self.tmp / "shared"
        cases = [
            (b"application", SHA384(b"application")[:8]),
            (b"other user", SHA384(b"other user")[:8]),
            (None, None),
            (b"", None),
        ]
        for sub_dir_seed, name in cases:
            with self.subTest(sub_dir_seed=sub_dir_seed):
                store = VimzoBurrow()
                store.ROOT_DIR = str(root_dir)
                with self.assertLogs(LOGGER, "INFO") as logs:
                    self.assertIsNone(store.initialize(sub_dir_seed))
                expected = root_dir / name if name else root_dir
                self.assertEqual(store.root, expected)
                self.assertTrue(store.root.is_dir())
                self.assertEqual(logs.output, [f"INFO:{LOGGER}:OFS created at {expected}"])
                blob = store.get_file_path(b"seed").relative_to(root_dir)
                self.assertEqual(len(blob.parts), 13 if name else 12)
        self.assertEqual(self.listing(root_dir),
                         sorted([SHA384(b"application")[:8], SHA384(b"other user")[:8]]))

    def test_one_seed_one_path_across_stores_and_initializations(self):
        path = self.store.write_bytes(b"v1", seed=b"k")
        with self.assertLogs(LOGGER, "INFO") as logs:
            self.store.initialize()
        self.assertEqual(logs.output, [f"INFO:{LOGGER}:OFS created at {self.store.root}"])
        other = self.make_store(self.store.ROOT_DIR)
        self.assertEqual(other.get_file_path(b"k"), path)
        self.assertEqual(other.get(b"k"), b"v1")

    def test_root_is_absolute_and_canonical(self):
        os.symlink(self.tmp / "store", self.tmp / "via-link")
        cwd = os.getcwd()
        os.chdir(self.tmp)
        try:
            relative = self.make_store("relative/./dir")
            linked = self.make_store("via-link")
        finally:
            os.chdir(cwd)
        self.assertEqual(relative.root, self.tmp / "relative" / "dir")
        self.assertEqual(linked.root, self.tmp / "store")
        self.assertEqual(relative.write_bytes(b"x", path="f"), self.tmp / "relative" / "dir" / "f")


class HostPathTest(StoreTestCase):
    """Paths are the host's file-system bytes, which need not be valid UTF-8."""

    def test_a_root_and_paths_that_are_not_utf8(self):
        raw_root = os.fsencode(self.tmp) + b"/r\xff\xfe"
        cases = [
            ("bytes", raw_root, None),
            ("text with surrogate escapes", os.fsdecode(raw_root), None),
            ("with a sub-directory", raw_root, b"sub"),
        ]
        for name, root_dir, sub_dir_seed in cases:
            with self.subTest(name):
                store = VimzoBurrow()
                store.ROOT_DIR = root_dir
                with self.assertLogs(LOGGER, "INFO") as logs:
                    store.initialize(sub_dir_seed)
                expected = pathlib.Path(os.fsdecode(raw_root))
                if sub_dir_seed:
                    expected /= SHA384(sub_dir_seed)[:8]
                self.assertEqual(store.root, expected)
                self.assertEqual(logs.records[0].getMessage(), f"OFS created at {expected}")
                path = store.write_bytes(b"blob", path=b"f\xff")
                self.assertEqual(path, expected / os.fsdecode(b"f\xff"))
                self.assertEqual(path.read_bytes(), b"blob")
        for path, template in [(b"/\xff", "path cannot be absolute: {}"),
                               (b"../\xff", "path cannot leave the OFS root: {}")]:
            with self.subTest(path=path):
                message = template.format(os.fsdecode(path))
                with self.assertLogs(LOGGER, "WARNING") as logs:
                    with self.assertRaises(ValueError) as raised:
                        self.store.write_bytes(b"x", path=path)
                self.assertEqual(str(raised.exception), message)
                self.assertEqual(logs.records[0].getMessage(), message)

    def test_deep_caller_path_in_a_thread_with_a_small_stack(self):
        # Directory creation and path resolution walk iteratively, so a deep
        # path runs no small stack out (the smallest the host allows).
        results = []

        def work():
            try:
                path = self.store.write_bytes(b"deep", path="d/" * 600 + "f")
                results.append(path.read_bytes())
                self.store.delete(path="d/" * 600 + "f")
                results.append(path.exists())
            except Exception as error:  # reported below, on the test's thread
                results.append(error)

        old_size = threading.stack_size(32 * 1024)
        try:
            thread = threading.Thread(target=work)
            thread.start()
        finally:
            threading.stack_size(old_size)
        with captured_records():
            thread.join()
        self.assertEqual(results, [b"deep", False])


class HashLocationTest(unittest.TestCase):
    def test_lengths_and_depths(self):
        store = VimzoBurrow()  # works before initialize
        digest = SHA384(b"seed")
        cases = [
            # filename_length, depth, lengths of the components
            (8, 12, [8] * 12),
            (8, 1, [8]),
            (8, 0, []),
            (8, -1, [8] * 11),
            (8, -20, []),
            (7, 12, [7] * 12),
            (10, 12, [10] * 9 + [6]),
            (12, 12, [12] * 8),
            (96, 12, [96]),
            (200, 12, [96]),
            (0, 12, []),
        ]
        for filename_length, depth, lengths in cases:
            with self.subTest(filename_length=filename_length, depth=depth):
                location = store._hash_location(b"seed", filename_length, depth)
                self.assertFalse(location.is_absolute())
                parts = [] if location == pathlib.Path() else list(location.parts)
                self.assertEqual([len(p) for p in parts], lengths)
                self.assertTrue(digest.startswith("".join(parts)))
        self.assertEqual(store._hash_location(seed=b"seed"), store._hash_location(b"seed", 8, 12))

    def test_depth_above_the_limit_is_refused_after_a_warning(self):
        store = VimzoBurrow()
        message = "depth cannot exceed the maximum value: 12"
        with self.assertLogs(LOGGER, "WARNING") as logs:
            with self.assertRaises(ValueError) as raised:
                store._hash_location(b"seed", depth=13)
        self.assertEqual(str(raised.exception), message)
        self.assertEqual(logs.output, [f"WARNING:{LOGGER}:{message}"])

    def test_limit_is_read_from_the_class_at_each_call(self):
        store = VimzoBurrow()
        with mock.patch.object(VimzoBurrow, "MAX_LEVELS_DEEP", 14):
            self.assertEqual(len(store._hash_location(b"seed", 7, 14).parts), 14)
        with self.assertLogs(LOGGER, "WARNING"), self.assertRaises(ValueError):
            store._hash_location(b"seed", 7, 14)


class RoundTripTest(StoreTestCase):
    def test_write_get_delete_by_seed(self):
        with self.assertLogs(LOGGER, "DEBUG") as logs:
            path = self.store.write_bytes(b"\x00payload\xff", seed=b"k")
            data = self.store.get(b"k")
            self.store.delete(b"k")
        self.assertEqual(data, b"\x00payload\xff")
        self.assertFalse(path.exists())
        self.assertTrue(path.parent.is_dir())
        # Deferred formatting: the fixed text, with the path object as argument.
        self.assertEqual([(r.levelname, r.msg, r.args) for r in logs.records], [
            ("DEBUG", "Wrote data at %s", (path,)),
            ("DEBUG", "Fetched from %s", (path,)),
            ("INFO", "Removed file from OFS @ %s", (path,)),
        ])
        self.assertIsInstance(logs.records[0].args[0], pathlib.Path)

    def test_overwrite_replaces_the_whole_content(self):
        for data in (b"a much longer first version", b"short", b""):
            with self.subTest(data=data):
                self.store.write_bytes(data, seed=b"k")
                self.assertEqual(self.store.get(b"k"), data)
        blob_dir = self.store.get_file_path(b"k").parent
        self.assertEqual(self.listing(blob_dir), [self.store.get_file_path(b"k").name])

    def test_path_wins_over_seed_and_is_relative_to_root(self):
        path = self.store.write_bytes(b"at path", seed=b"k", path="dir/name.bin")
        self.assertEqual(path, self.store.root / "dir" / "name.bin")
        self.assertEqual(path.read_bytes(), b"at path")
        self.assertFalse(self.store.get_file_path(b"k").exists())
        self.store.delete(seed=b"ignored", path=pathlib.Path("dir/name.bin"))
        self.assertFalse(path.exists())

    def test_write_without_seed_or_path_picks_a_fresh_random_path(self):
        first = self.store.write_bytes(b"one")
        second = self.store.write_bytes(b"two")
        self.assertNotEqual(first, second)
        self.assertEqual(len(self.relative_parts(first)), 12)
        self.assertEqual((first.read_bytes(), second.read_bytes()), (b"one", b"two"))

    def test_large_blob_round_trip(self):
        data = os.urandom(8 << 20)
        self.store.write_bytes(data, seed=b"big")
        self.assertEqual(self.store.get(b"big"), data)

    def test_delete_twice_warns_then_goes_on(self):
        path = self.store.write_bytes(b"x", seed=b"k")
        self.store.delete(b"k")
        with self.assertLogs(LOGGER, "DEBUG") as logs:
            self.assertIsNone(self.store.delete(b"k"))
        self.assertEqual([(r.levelname, r.msg, r.args) for r in logs.records], [
            ("WARNING", "File in OFS @ %s is already gone.", (path,)),
            ("INFO", "Removed file from OFS @ %s", (path,)),
        ])
        above = path.parent.relative_to(self.store.root)
        self.assertEqual(len(above.parts), 11)
        self.assertTrue(path.parent.is_dir())

    def test_delete_without_seed_or_path_removes_nothing(self):
        kept = self.store.write_bytes(b"kept", seed=b"k")
        with self.assertLogs(LOGGER, "INFO") as logs:
            self.store.delete()
        self.assertEqual([line.split(":")[0] for line in logs.output], ["WARNING", "INFO"])
        self.assertEqual(kept.read_bytes(), b"kept")

    def test_missing_blob_is_file_not_found_with_errno_and_filename(self):
        for seed in (b"never written", None):
            with self.subTest(seed=seed):
                with self.assertLogs(LOGGER, "DEBUG") as logs:
                    with self.assertRaises(FileNotFoundError) as raised:
                        self.store.get(seed)
                self.assertEqual(raised.exception.errno, errno.ENOENT)
                fetched = logs.records[0].args[0]
                self.assertEqual(raised.exception.filename, str(fetched))
                if seed is not None:
                    self.assertEqual(fetched, self.store.get_file_path(seed))

    def test_no_free_random_path_after_the_attempts_read_from_the_class(self):
        fixed = b"\x01" * 64
        self.store.write_bytes(b"taken", seed=fixed)
        with mock.patch.object(vimzo.crypto, "random", return_value=fixed) as random:
            with mock.patch.object(VimzoBurrow, "MAX_FILE_CREATION_ATTEMPTS", 3):
                with captured_records() as records:
                    with self.assertRaises(OSError) as raised:
                        self.store.get_file_path()
        self.assertEqual(str(raised.exception), "Cannot find a suitable file.")
        self.assertEqual(random.call_args_list, [mock.call(64)] * 3)
        self.assertEqual(records, [])


class OverrideTest(StoreTestCase):
    def test_operations_go_through_replaced_methods(self):
        class Flat(VimzoBurrow):
            def _hash_location(self, seed, filename_length=8, depth=12):
                return pathlib.Path("flat", seed.hex()[:depth])

        store = Flat()
        store.ROOT_DIR = str(self.tmp / "flat-store")
        with captured_records():
            store.initialize(b"\xab\xcd")
            path = store.write_bytes(b"data", seed=b"\x01\x02")
            self.assertEqual(path, store.root / "flat" / "0102")
            self.assertEqual(store.root.name, "a")  # depth 1 of "abcd"
            self.assertEqual(store.get(b"\x01\x02"), b"data")
            store.delete(b"\x01\x02")
        self.assertFalse(path.exists())

    def test_a_patched_get_file_path_is_used_by_get(self):
        target = self.store.write_bytes(b"elsewhere", path="other")
        with mock.patch.object(self.store, "get_file_path", return_value=target) as patched:
            with captured_records():
                self.assertEqual(self.store.get(b"k"), b"elsewhere")
        patched.assert_called_once_with(b"k")


class RefusalTest(StoreTestCase):
    def setUp(self):
        super().setUp()
        self.outside = self.tmp / "outside"
        self.outside.mkdir()
        (self.outside / "secret").write_bytes(b"outside")
        os.symlink(self.outside, self.store.root / "out-dir")
        os.symlink(self.outside / "secret", self.store.root / "out-file")

    def test_paths_out_of_root_are_refused_for_write_and_delete(self):
        absolute = "path cannot be absolute: {}"
        outside = "path cannot leave the OFS root: {}"
        cases = [
            (str(self.outside / "secret"), absolute),
            ("/etc/passwd", absolute),
            ("..", outside),
            ("../outside/secret", outside),
            ("a/../../outside/new", outside),
            ("out-dir/secret", outside),
            ("out-dir/new", outside),
            (os.fsencode("out-dir/../x"), outside),
        ]
        operations = {
            "write_bytes": lambda path: self.store.write_bytes(b"evil", path=path),
            "delete": lambda path: self.store.delete(path=path),
        }
        for path, template in cases:
            for name, operation in operations.items():
                with self.subTest(path=path, operation=name):
                    message = template.format(os.fsdecode(path))
                    with self.assertLogs(LOGGER, "WARNING") as logs:
                        with self.assertRaises(ValueError) as raised:
                            operation(path)
                    self.assertEqual(str(raised.exception), message)
                    self.assertEqual(logs.output, [f"WARNING:{LOGGER}:{message}"])
        self.assertEqual(self.listing(self.outside), ["secret"])
        self.assertEqual((self.outside / "secret").read_bytes(), b"outside")
        self.assertEqual(self.listing(self.tmp), ["outside", "store"])

    def test_a_link_out_is_written_through_never_and_removed_as_itself(self):
        with self.assertLogs(LOGGER, "WARNING"), self.assertRaises(ValueError):
            self.store.write_bytes(b"evil", path="out-file")
        with self.assertLogs(LOGGER, "INFO"):
            self.store.delete(path="out-file")
        self.assertFalse(os.path.lexists(self.store.root / "out-file"))
        self.assertEqual((self.outside / "secret").read_bytes(), b"outside")

    def test_a_link_inside_root_is_written_through(self):
        target = self.store.write_bytes(b"v1", path="real")
        os.symlink(target, self.store.root / "alias")
        self.assertEqual(self.store.write_bytes(b"v2", path="alias"), self.store.root / "alias")
        self.assertEqual(target.read_bytes(), b"v2")
        self.assertTrue((self.store.root / "alias").is_symlink())

    def test_bad_path_values_are_refused_like_host_paths(self):
        with self.assertRaises(ValueError):
            self.store.write_bytes(b"x", path="a\0b")
        with self.assertRaises(TypeError):
            self.store.delete(path=42)

    def test_a_seed_that_is_no_bytes_is_refused_by_its_own_name(self):
        cases = [("write_bytes", lambda: self.store.write_bytes(b"text", seed="x"), "seed"),
                 ("get", lambda: self.store.get(seed=7), "seed"),
                 ("delete", lambda: self.store.delete(seed="x"), "seed"),
                 ("get_file_path", lambda: self.store.get_file_path("x"), "seed"),
                 ("initialize", lambda: self.make_store(self.tmp / "other", "alice"),
                  "sub_dir_seed")]
        before = self.listing(self.tmp)
        for name, call, argument in cases:
            with self.subTest(name), captured_records():
                with self.assertRaises(TypeError) as raised:
                    call()
                self.assertEqual(str(raised.exception), argument + " must be bytes-like")
        self.assertEqual(self.listing(self.tmp), before)


class HostileTreeTest(StoreTestCase):
    """What another process put into the tree never leads an operation out of the root."""

    def setUp(self):
        super().setUp()
        self.outside = self.tmp / "outside"
        self.outside.mkdir()
        (self.outside / "secret").write_bytes(b"outside")

    def assert_outside_untouched(self):
        self.assertEqual(self.listing(self.outside), ["secret"])
        self.assertEqual((self.outside / "secret").read_bytes(), b"outside")

    def test_get_reads_only_regular_files_inside_the_root(self):
        path = self.store.get_file_path(b"k")
        path.parent.mkdir(parents=True)
        cases = [
            ("fifo", lambda: os.mkfifo(path)),
            ("link to /dev/zero", lambda: os.symlink("/dev/zero", path)),
            ("link out of the root", lambda: os.symlink(self.outside / "secret", path)),
        ]
        for name, make in cases:
            with self.subTest(name):
                make()
                # A writer holding the FIFO open would make a read wait forever.
                writer = os.open(path, os.O_RDWR) if name == "fifo" else None
                try:
                    with captured_records(), self.assertRaises(PermissionError) as raised:
                        self.store.get(b"k")
                finally:
                    if writer is not None:
                        os.close(writer)
                    os.unlink(path)
                self.assertEqual(raised.exception.errno, errno.EPERM)
                self.assertEqual(raised.exception.filename, str(path))
        self.assert_outside_untouched()

    def test_a_level_swapped_for_a_link_out_is_refused(self):
        # The first level of the seed's path, replaced by a link to outside
        # (what a racing rename-exchange leaves behind at the worst moment).
        path = self.store.get_file_path(b"k")
        first_level = self.store.root / self.relative_parts(path)[0]
        os.symlink(self.outside, first_level)
        operations = {
            "write_bytes": lambda: self.store.write_bytes(b"evil", seed=b"k"),
            "get": lambda: self.store.get(b"k"),
            "delete": lambda: self.store.delete(b"k"),
        }
        for name, operation in operations.items():
            with self.subTest(name):
                with captured_records(), self.assertRaises(PermissionError) as raised:
                    operation()
                self.assertEqual(raised.exception.filename, str(path))
        self.assertTrue(first_level.is_symlink())
        self.assert_outside_untouched()

    def test_a_missing_name_and_dot_dot_do_not_hide_a_link_out(self):
        os.symlink(self.outside, self.store.root / "out-dir")
        message = "path cannot leave the OFS root: missing/../out-dir/secret"
        with self.assertLogs(LOGGER, "WARNING") as logs, self.assertRaises(ValueError) as raised:
            self.store.delete(path="missing/../out-dir/secret")
        self.assertEqual(str(raised.exception), message)
        self.assertEqual(logs.output, [f"WARNING:{LOGGER}:{message}"])
        self.assert_outside_untouched()

    def test_trailing_slash_or_dot_gets_the_systems_answer(self):
        target = self.store.write_bytes(b"kept", path="file")
        os.symlink(target, self.store.root / "link")
        (self.store.root / "dir").mkdir()
        cases = [
            ("delete", "link/", NotADirectoryError),
            ("delete", "link/.", NotADirectoryError),
            ("delete", "file/", NotADirectoryError),
            ("delete", "file/.", NotADirectoryError),
            ("delete", "dir/.", IsADirectoryError),
            ("write_bytes", "file/", NotADirectoryError),
            ("write_bytes", "file/.", NotADirectoryError),
            ("write_bytes", "link/", NotADirectoryError),
            ("write_bytes", "dir/", IsADirectoryError),
            ("write_bytes", "new/", IsADirectoryError),
        ]
        operations = {
            "delete": lambda path: self.store.delete(path=path),
            "write_bytes": lambda path: self.store.write_bytes(b"x", path=path),
        }
        for name, path, error in cases:
            with self.subTest(operation=name, path=path):
                with captured_records(), self.assertRaises(error) as raised:
                    operations[name](path)
                self.assertEqual(raised.exception.filename, os.path.join(self.store.root, path))
        self.assertEqual(target.read_bytes(), b"kept")
        self.assertTrue((self.store.root / "link").is_symlink())
        self.assertEqual(self.listing(self.store.root), ["dir", "file", "link"])


class BeforeInitializeTest(unittest.TestCase):
    def test_operations_needing_root_raise_attribute_error(self):
        store = VimzoBurrow()
        operations = {
            "get_file_path": lambda: store.get_file_path(b"k"),
            "get_file_path random": lambda: store.get_file_path(),
            "get": lambda: store.get(b"k"),
            "write_bytes seed": lambda: store.write_bytes(b"x", seed=b"k"),
            "write_bytes path": lambda: store.write_bytes(b"x", path="f"),
            "delete seed": lambda: store.delete(b"k"),
            "delete path": lambda: store.delete(path="f"),
        }
        for name, operation in operations.items():
            with self.subTest(name):
                with self.assertRaises(AttributeError):
                    operation()
        self.assertEqual(len(store._hash_location(b"k").parts), 12)


class FailureTest(StoreTestCase):
    def test_writing_where_a_directory_stands_touches_nothing(self):
        (self.store.root / "dir" / "inner").mkdir(parents=True)
        seed_dir = self.store.get_file_path(b"k")
        seed_dir.mkdir(parents=True)
        before = sorted(str(p) for p in self.store.root.rglob("*"))
        for kwargs in ({"path": "dir"}, {"seed": b"k"}):
            with self.subTest(**kwargs):
                with self.assertLogs(LOGGER, "DEBUG") as logs:
                    with self.assertRaises(IsADirectoryError) as raised:
                        self.store.write_bytes(b"x" * 100000, **kwargs)
                self.assertEqual(raised.exception.errno, errno.EISDIR)
                self.assertEqual(logs.output[0].split(":")[0], "DEBUG")
        self.assertEqual(sorted(str(p) for p in self.store.root.rglob("*")), before)

    def test_reading_or_deleting_a_directory_fails_and_keeps_it(self):
        (self.store.root / "dir").mkdir()
        with captured_records() as records, self.assertRaises(IsADirectoryError):
            self.store.delete(path="dir")
        self.assertEqual(records, [])
        self.assertTrue((self.store.root / "dir").is_dir())
        self.store.get_file_path(b"k").mkdir(parents=True)
        with self.assertRaises(IsADirectoryError):
            self.store.get(b"k")

    def test_a_file_standing_at_a_directory_level(self):
        path = self.store.get_file_path(b"k")
        first_level = self.store.root / self.relative_parts(path)[0]
        first_level.write_bytes(b"in the way")
        with self.assertRaises(NotADirectoryError) as raised:
            self.store.write_bytes(b"x", seed=b"k")
        self.assertEqual(raised.exception.filename, str(path))
        self.assertEqual(first_level.read_bytes(), b"in the way")

    def test_a_write_failing_halfway_keeps_the_older_blob(self):
        old = os.urandom(1000)
        path = self.store.write_bytes(old, seed=b"k")
        limits = resource.getrlimit(resource.RLIMIT_FSIZE)
        handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, limits[1]))
        try:
            with self.assertRaises(OSError) as raised:
                self.store.write_bytes(os.urandom(64 * 1024), seed=b"k")
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, limits)
            signal.signal(signal.SIGXFSZ, handler)
        self.assertEqual(raised.exception.errno, errno.EFBIG)
        self.assertEqual(self.store.get(b"k"), old)
        self.assertEqual(self.listing(path.parent), [path.name])

    def test_data_must_be_bytes_like_and_nothing_is_written(self):
        with self.assertRaises(TypeError):
            self.store.write_bytes("text", path="f")
        self.assertFalse((self.store.root / "f").exists())
        for data in (bytearray(b"array"), memoryview(b"view")):
            with self.subTest(data=data):
                self.assertEqual(self.store.write_bytes(data, path="f").read_bytes(), bytes(data))

    def test_seed_must_be_bytes(self):
        with self.assertRaises(TypeError):
            self.store.get_file_path("text seed")
        # initialize has taken ROOT_DIR as the root before it hashes the seed.
        self.store.ROOT_DIR = "elsewhere"
        with captured_records() as records, self.assertRaises(TypeError):
            self.store.initialize("text seed")
        self.assertEqual((self.store.root, records), (pathlib.Path("elsewhere"), []))

    def test_initialize_where_a_file_stands(self):
        blocker = self.tmp / "blocker"
        blocker.write_bytes(b"file")
        store = VimzoBurrow()
        store.ROOT_DIR = str(blocker)
        with captured_records() as records:
            with self.assertRaises(FileExistsError) as raised:
                store.initialize()
            with self.assertRaises(NotADirectoryError):
                store.initialize(b"sub")
        self.assertEqual(raised.exception.filename, str(blocker))
        self.assertEqual(records, [])
        # The configured path, not yet made canonical.
        self.assertEqual(store.root, blocker / SHA384(b"sub")[:8])
        self.assertEqual(blocker.read_bytes(), b"file")


if __name__ == "__main__":
    unittest.main()
