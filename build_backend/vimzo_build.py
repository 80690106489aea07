"""The package's build backend: builds the project with CMake in Release mode
and writes the wheel itself, with the standard library only (the host
interpreter has no `wheel` package, and nothing may be downloaded)."""
import ast
import base64
import csv
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

NAME = "vimzo"
TAG = "cp38-cp38-linux_x86_64"
SANDBOX = "vimzo-sandbox"

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class BuildError(RuntimeError):
    pass


def _read_version(path):
    """The package's `__version__`, read without importing the package (its
    modules are not built yet)."""
    with open(path, encoding="utf-8") as source:
        tree = ast.parse(source.read(), path)
    for node in tree.body:
        if isinstance(node, ast.Assign) and [getattr(t, "id", None) for t in node.targets] == [
                "__version__"]:
            value = node.value
            if isinstance(value, ast.Constant) and isinstance(value.value, str) and \
                    re.fullmatch(r"\d+(\.\d+)*((a|b|rc)\d+)?(\.post\d+)?(\.dev\d+)?", value.value):
                return value.value
            raise BuildError("__version__ in {} must be a PEP 440 version string".format(path))
    raise BuildError("no __version__ in " + path)


VERSION = _read_version(os.path.join(ROOT, "python", NAME, "__init__.py"))
DIST_INFO = "{}-{}.dist-info".format(NAME, VERSION)
DATA = "{}-{}.data".format(NAME, VERSION)

# What the Release build of the modules and the sandbox needs; tests and
# benchmarks are not built, so their packages are not asked for.
BUILD_PACKAGES = (
    "cmake", "ninja-build", "g++", "pkg-config", "pybind11-dev", "libssl-dev",
    "libcurl4-openssl-dev", "nlohmann-json3-dev", "libsqlite3-dev", "libboost-dev",
)

METADATA = """\
Metadata-Version: 2.1
Name: {name}
Version: {version}
Summary: End-to-end encrypted containers shared between users (C++ extension modules)
Requires-Python: ==3.8.*
Platform: linux_x86_64

The modules link OpenSSL 3 and libcurl of the system at run time.
""".format(name=NAME, version=VERSION)

WHEEL = """\
Wheel-Version: 1.0
Generator: vimzo_build {version}
Root-Is-Purelib: false
Tag: {tag}
""".format(version=VERSION, tag=TAG)


def _check_host():
    if sys.version_info[:2] != (3, 8):
        raise BuildError("vimzo builds for Python 3.8 only, not {}.{}".format(*sys.version_info[:2]))
    if not sys.platform.startswith("linux") or os.uname().machine != "x86_64":
        raise BuildError("vimzo builds on linux x86_64 only")
    missing = [tool for tool in ("cmake", "ninja", "c++") if shutil.which(tool) is None]
    if shutil.which("dpkg-query"):
        for package in BUILD_PACKAGES:
            status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if b"install ok installed" not in status.stdout:
                missing.append(package)
    if missing:
        raise BuildError("missing build prerequisites: {}; run scripts/setup.sh first".format(
            " ".join(sorted(set(missing)))))


def _run(command, what):
    # The output goes to the log file so a failure can show its tail, not
    # thousands of lines of a passing build.
    with tempfile.TemporaryFile() as log:
        done = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            log.seek(0)
            tail = log.read().decode("utf-8", "replace").splitlines()[-60:]
            sys.stderr.write("\n".join(tail) + "\n")
            raise BuildError("{} failed (exit {}); if a package is missing, run "
                             "scripts/setup.sh".format(what, done.returncode))


def _cmake_build(build_dir):
    _check_host()
    _run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
          "-DCMAKE_BUILD_TYPE=Release", "-DVIMZO_WERROR=OFF", "-DVIMZO_BUILD_TESTS=OFF",
          "-DVIMZO_BUILD_BENCH=OFF", "-DVIMZO_BUILD_PYTHON=ON", "-DVIMZO_SANITIZE=OFF",
          "-DVIMZO_FUZZ=OFF", "-DPYTHON_EXECUTABLE=" + sys.executable], "CMake configure")
    _run(["cmake", "--build", build_dir, "--parallel"], "CMake build")


def _package_files(build_dir):
    """(name in the wheel, path on disk) of everything the wheel carries."""
    package = os.path.join(build_dir, "python", NAME)
    if not os.path.isfile(os.path.join(package, "__init__.py")):
        raise BuildError("the build made no package at " + package)
    files = []
    for folder, dirs, names in os.walk(package):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            # Modules, glue, type stubs and the marker that says the package has them.
            if name.endswith((".so", ".py", ".pyi")) or name == "py.typed":
                path = os.path.join(folder, name)
                files.append((os.path.relpath(path, os.path.dirname(package)), path))
    # The sandbox server is part of the project only once its sources exist.
    sandbox = os.path.join(build_dir, "sandbox", SANDBOX)
    if os.path.isfile(sandbox):
        files.append(("{}/scripts/{}".format(DATA, SANDBOX), sandbox))
    elif os.path.isfile(os.path.join(ROOT, "sandbox", "CMakeLists.txt")):
        raise BuildError("the build made no " + sandbox)
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return [name, "sha256=" + digest.decode("ascii"), str(len(data))]


def _write_wheel(wheel_path, files):
    record = []
    with zipfile.ZipFile(wheel_path, "w", zipfile.ZIP_DEFLATED) as wheel:
        def add(name, data, executable=False):
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = 0o755 if executable else 0o644
            info.external_attr = (stat.S_IFREG | mode) << 16
            wheel.writestr(info, data)
            record.append(_record_line(name, data))

        for name, path in files:
            with open(path, "rb") as source:
                data = source.read()
            add(name, data, executable=os.access(path, os.X_OK) or "/scripts/" in name)
        add(DIST_INFO + "/METADATA", METADATA.encode("utf-8"))
        add(DIST_INFO + "/WHEEL", WHEEL.encode("utf-8"))
        add(DIST_INFO + "/top_level.txt", (NAME + "\n").encode("utf-8"))
        text = io.StringIO()
        writer = csv.writer(text, lineterminator="\n")
        writer.writerows(record)
        writer.writerow([DIST_INFO + "/RECORD", "", ""])
        add(DIST_INFO + "/RECORD", text.getvalue().encode("utf-8"))


# ---- the hooks pip calls -------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = os.path.join(metadata_directory, DIST_INFO)
    os.makedirs(target, exist_ok=True)
    for name, text in (("METADATA", METADATA), ("WHEEL", WHEEL), ("top_level.txt", NAME + "\n")):
        with open(os.path.join(target, name), "w", encoding="utf-8") as out:
            out.write(text)
    return DIST_INFO


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel_name = "{}-{}-{}.whl".format(NAME, VERSION, TAG)
    os.makedirs(wheel_directory, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vimzo-build-") as build_dir:
        _cmake_build(build_dir)
        files = _package_files(build_dir)
        # Written beside its final name first, so a failure leaves no half wheel.
        partial = os.path.join(wheel_directory, wheel_name + ".part")
        try:
            _write_wheel(partial, files)
            os.replace(partial, os.path.join(wheel_directory, wheel_name))
        finally:
            if os.path.exists(partial):
                os.remove(partial)
    return wheel_name
