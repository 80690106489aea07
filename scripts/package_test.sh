#!/usr/bin/env bash
# Installs the package with pip into a throwaway virtual environment, runs the
# smoke test from outside the source tree, uninstalls it and checks that
# nothing of it is left.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$("$root/scripts/python38.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
venv="$work/venv"
unset PYTHONPATH

"$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip --disable-pip-version-check --no-cache-dir)
"${pip[@]}" --version >/dev/null # pip's own first-run files belong to the snapshot
listing() { (cd "$venv" && find . -name __pycache__ -prune -o -print | sort); }
listing >"$work/before"

echo "package: building and installing"
"${pip[@]}" install --no-build-isolation --no-index "$root" >"$work/install.log" 2>&1 || {
  tail -80 "$work/install.log"
  exit 1
}

smoke=("$venv/bin/python" "$root/tests/package/smoke.py" --source "$root")
# The sandbox program is part of the package once its sources are in the tree.
if [ -f "$root/sandbox/CMakeLists.txt" ]; then smoke+=(--sandbox); fi
mkdir "$work/run"
(cd "$work/run" && PATH="$venv/bin:$PATH" "${smoke[@]}")

"${pip[@]}" uninstall -y vimzo >/dev/null
listing >"$work/after"
if ! diff -u "$work/before" "$work/after"; then
  echo "package: files left after uninstalling (above)" >&2
  exit 1
fi
left=$(find "$venv" -iname '*vimzo*')
if [ -n "$left" ]; then
  echo "package: left after uninstalling: $left" >&2
  exit 1
fi
echo "package: installed, smoke-tested and uninstalled cleanly"
