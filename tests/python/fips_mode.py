"""FIPS mode for the tests.

`python -m fips_mode [-v] test_crypto ...` runs test modules with OpenSSL
switched into FIPS mode first, as `initialize` does by default; ctest runs the
crypto, container, key-file, seal and login tests so a second time (label
"fips"). Where the FIPS provider is not installed it says so and runs nothing,
which ctest reports as skipped.
"""
import os
import subprocess
import sys
import unittest

NOT_INSTALLED = "OpenSSL's FIPS provider is not installed"


def provider_installed():
    """Whether the system's OpenSSL loads the FIPS provider, asked of the openssl
    command so that this process stays as it is."""
    try:
        return subprocess.run(["openssl", "list", "-provider", "fips", "-providers"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=60).returncode == 0
    except OSError:
        return False


def run_python(code, *flags, env=None):
    """Runs `code` in a fresh interpreter with this one's module path."""
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    full_env.update(env or {})
    return subprocess.run([sys.executable] + list(flags) + ["-c", code], env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)


def main(argv):
    if not provider_installed():
        print(NOT_INSTALLED + "; the FIPS run is skipped.")
        return 0
    from vimzo import crypto
    crypto.enable_fips()  # the provider loads, so a failure here is a defect
    unittest.main(module=None, argv=["fips_mode"] + argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
