"""The package's build backend: what it puts into a wheel and how it refuses to build."""
import base64
import csv
import hashlib
import io
import os
import shutil
import stat
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "build_backend"))
import vimzo_build  # noqa: E402

WHEEL_NAME = "vimzo-0.1.0-cp38-cp38-linux_x86_64.whl"
MODULE = "aes.cpython-38-x86_64-linux-gnu.so"


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, mode)


class Tree(unittest.TestCase):
    """A build tree as CMake leaves it, and a source tree with or without the sandbox."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.build = os.path.join(self.tmp, "build")
        self.source = os.path.join(self.tmp, "source")
        os.makedirs(self.source)
        package = os.path.join(self.build, "python", "vimzo")
        write(os.path.join(package, "__init__.py"), b'"""vimzo."""\n')
        write(os.path.join(package, "crypto", MODULE), b"\x7fELF module", 0o755)
        write(os.path.join(package, "crypto", "__init__.py"), b"")
        write(os.path.join(package, "crypto", "aes.pyi"), b"def encrypt(): ...\n")
        write(os.path.join(package, "__pycache__", "__init__.cpython-38.pyc"), b"stale")
        write(os.path.join(package, "CMakeFiles", "leftover.txt"), b"not a module")
        self.sandbox = os.path.join(self.build, "sandbox", "vimzo-sandbox")
        patcher = mock.patch.object(vimzo_build, "ROOT", self.source)
        patcher.start()
        self.addCleanup(patcher.stop)

    def wheel(self):
        path = os.path.join(self.tmp, WHEEL_NAME)
        vimzo_build._write_wheel(path, vimzo_build._package_files(self.build))
        return zipfile.ZipFile(path)


class WheelContents(Tree):
    def test_every_member_is_recorded_with_its_hash_and_mode(self):
        write(os.path.join(self.source, "sandbox", "CMakeLists.txt"), b"")
        write(self.sandbox, b"\x7fELF program", 0o755)
        with self.wheel() as wheel:
            names = wheel.namelist()
            self.assertEqual(sorted(names), sorted([
                "vimzo/__init__.py", "vimzo/crypto/" + MODULE, "vimzo/crypto/__init__.py",
                "vimzo/crypto/aes.pyi", "vimzo-0.1.0.data/scripts/vimzo-sandbox",
                "vimzo-0.1.0.dist-info/METADATA", "vimzo-0.1.0.dist-info/WHEEL",
                "vimzo-0.1.0.dist-info/top_level.txt", "vimzo-0.1.0.dist-info/RECORD"]))
            record = list(csv.reader(io.StringIO(
                wheel.read("vimzo-0.1.0.dist-info/RECORD").decode("utf-8"))))
            self.assertEqual(sorted(row[0] for row in record), sorted(names))
            for name, digest, size in record:
                with self.subTest(name):
                    if name.endswith("/RECORD"):
                        self.assertEqual((digest, size), ("", ""))
                        continue
                    data = wheel.read(name)
                    expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
                    self.assertEqual(digest, "sha256=" + expected.rstrip(b"=").decode("ascii"))
                    self.assertEqual(int(size), len(data))
                    mode = stat.S_IMODE(wheel.getinfo(name).external_attr >> 16)
                    executable = name.endswith((".so", "vimzo-sandbox"))
                    self.assertEqual(mode, 0o755 if executable else 0o644)
            wheel_text = wheel.read("vimzo-0.1.0.dist-info/WHEEL").decode("utf-8")
            self.assertIn("Root-Is-Purelib: false\n", wheel_text)
            self.assertIn("Tag: cp38-cp38-linux_x86_64\n", wheel_text)

            # pip builds the metadata first and refuses a wheel that disagrees with it.
            prepared = os.path.join(self.tmp, "metadata")
            name = vimzo_build.prepare_metadata_for_build_wheel(prepared)
            for member in ("METADATA", "WHEEL", "top_level.txt"):
                with open(os.path.join(prepared, name, member), "rb") as written:
                    self.assertEqual(written.read(), wheel.read(name + "/" + member))

    def test_type_stubs_and_their_marker_are_shipped(self):
        package = os.path.join(self.build, "python", "vimzo")
        write(os.path.join(package, "py.typed"), b"")
        write(os.path.join(package, "crypto", "py.typed.bak"), b"not shipped")
        with self.wheel() as wheel:
            names = wheel.namelist()
        self.assertIn("vimzo/py.typed", names)
        self.assertIn("vimzo/crypto/aes.pyi", names)
        self.assertNotIn("vimzo/crypto/py.typed.bak", names)

    def test_sandbox_is_required_once_its_sources_exist(self):
        with self.wheel() as wheel:
            self.assertFalse([n for n in wheel.namelist() if "sandbox" in n])
        write(os.path.join(self.source, "sandbox", "CMakeLists.txt"), b"")
        with self.assertRaisesRegex(vimzo_build.BuildError, "vimzo-sandbox"):
            vimzo_build._package_files(self.build)

    def test_a_build_without_the_package_is_refused(self):
        shutil.rmtree(os.path.join(self.build, "python"))
        with self.assertRaisesRegex(vimzo_build.BuildError, "no package"):
            vimzo_build._package_files(self.build)


class Version(unittest.TestCase):
    def test_the_version_is_the_packages_own(self):
        import vimzo

        self.assertEqual(vimzo_build.VERSION, vimzo.__version__)
        self.assertIn("Version: {}\n".format(vimzo.__version__), vimzo_build.METADATA)

    def test_a_missing_or_malformed_version_is_refused(self):
        cases = [
            ('__version__ = "1.2.3rc1"\n', "1.2.3rc1"),
            ('"""No version."""\n', "no __version__"),
            ('__version__ = "one"\n', "PEP 440"),
            ('__version__ = 1.2\n', "PEP 440"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "__init__.py")
            for text, expected in cases:
                with self.subTest(text):
                    write(path, text.encode("utf-8"))
                    try:
                        self.assertEqual(vimzo_build._read_version(path), expected)
                    except vimzo_build.BuildError as error:
                        self.assertIn(expected, str(error))


class Prerequisites(unittest.TestCase):
    @unittest.skipIf(shutil.which("dpkg-query") is None, "not a Debian system")
    def test_missing_package_names_the_setup_script(self):
        packages = vimzo_build.BUILD_PACKAGES + ("vimzo-no-such-package",)
        with mock.patch.object(vimzo_build, "BUILD_PACKAGES", packages):
            with self.assertRaises(vimzo_build.BuildError) as caught:
                vimzo_build._check_host()
        self.assertIn("vimzo-no-such-package", str(caught.exception))
        self.assertIn("scripts/setup.sh", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
