#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
python=$("$root/scripts/python38.sh")
cmake -S "$root" -B "$build" -G Ninja -DPYTHON_EXECUTABLE="$python" "$@" >/dev/null
cmake --build "$build" --parallel
