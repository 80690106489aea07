#!/usr/bin/env bash
# The test command: set up, build, and run every test through ctest. Extra
# arguments go to CMake's configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$@"
cd "$build"
ctest -j8 --output-on-failure
