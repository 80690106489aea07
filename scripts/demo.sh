#!/usr/bin/env bash
# The demo: set up, build, then run demo/demo.py under Python 3.8 against a
# sandbox server that it starts on a free port and stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
python=$("$root/scripts/python38.sh")
PYTHONPATH="$build/python" exec "$python" "$root/demo/demo.py" \
  --sandbox "$build/sandbox/vimzo-sandbox" "$@"
