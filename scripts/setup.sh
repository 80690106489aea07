#!/usr/bin/env bash
# Installs what the build needs that this machine lacks: Debian packages and
# OpenSSL's FIPS provider (scripts/fips_provider.sh, docs/fips.md), and checks
# for pyenv's Python 3.8.18. Safe to run repeatedly.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  pybind11-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev
  libboost-dev libgtest-dev libbenchmark-dev mypy
  clang-14 libclang-rt-14-dev clang-format pyflakes3
  nginx-core wrk curl openssl
  dpkg-dev make perl
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Debian starts the nginx service on install; the tests and benchmarks run
  # their own instances on free loopback ports and need no system server.
  if [[ " ${missing[*]} " == *" nginx-core "* ]]; then
    $sudo service nginx stop >/dev/null 2>&1 || true
  fi
fi

# Built from Debian's source of the installed OpenSSL on first use, then a quick
# check; a machine that cannot fetch the source is told so and goes on.
"$(dirname "$0")/fips_provider.sh"

"$(dirname "$0")/python38.sh" >/dev/null
