#!/usr/bin/env bash
# Prints the path of the host interpreter, pyenv's Python 3.8.18.
set -euo pipefail
prefix=$(pyenv prefix 3.8.18 2>/dev/null || echo "$HOME/.pyenv/versions/3.8.18")
python="$prefix/bin/python3.8"
if [ ! -x "$python" ]; then
  echo "Python 3.8.18 not found at $python (expected from pyenv)" >&2
  exit 1
fi
echo "$python"
