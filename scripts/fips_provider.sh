#!/usr/bin/env bash
# OpenSSL's FIPS provider for the installed OpenSSL, built from Debian's source
# package and installed the way OpenSSL documents it: the module in OpenSSL's
# modules directory, the `openssl fipsinstall` output included from the system
# configuration. The provider is defined there but not activated, so no program
# changes behaviour unless it loads the provider itself.
#
#   fips_provider.sh [install]   build and install, unless a FIPS provider loads
#   fips_provider.sh uninstall   undo what install did
#
# A machine that cannot fetch the source is told so and left as it was: the
# script then exits 0, and switching to FIPS mode fails as it would anyway.
set -euo pipefail

action=${1:-install}
marker="vimzo FIPS provider"
begin="# >>> $marker"
end="# <<< $marker"

say() { echo "setup: $*"; }

# Our checks look at the system's configuration, not at one a caller chose.
unset OPENSSL_CONF OPENSSL_MODULES

if ! command -v openssl >/dev/null || ! command -v dpkg-query >/dev/null; then
  say "no openssl command or no dpkg; the FIPS provider is not installed"
  exit 0
fi

quoted() { sed -E 's/^[A-Z]+: "(.*)"$/\1/'; }
modules_dir=$(openssl version -m | quoted)
system_cnf=$(readlink -f "$(openssl version -d | quoted)/openssl.cnf")
fips_cnf=$(dirname "$system_cnf")/fipsmodule.cnf
module=$modules_dir/fips.so

fips_loads() { openssl list -provider fips -providers >/dev/null 2>&1; }
ours() { [ -f "$fips_cnf" ] && grep -q "^# $marker for " "$fips_cnf"; }
built_for() { sed -n "s/^# $marker for libssl3 \([^,]*\),.*/\1/p" "$fips_cnf" 2>/dev/null; }

uninstall() {
  if [ -f "$system_cnf" ] && grep -q "^$begin" "$system_cnf"; then
    sed -i "/^$begin/,/^$end/d" "$system_cnf"
  fi
  if ours; then
    rm -f "$fips_cnf" "$module"
  fi
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then return 0; fi
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    exec sudo -n "$0" "$@"
  fi
  say "installing or removing the FIPS provider needs root; skipped"
  exit 0
}

if [ "$action" = uninstall ]; then
  as_root "$@"
  uninstall
  say "FIPS provider removed"
  exit 0
elif [ "$action" != install ]; then
  echo "usage: $0 [install|uninstall]" >&2
  exit 2
fi

read -r source_package installed < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' \
  libssl3 2>/dev/null || echo "- -")
if [ "$installed" = - ]; then
  say "libssl3 is not installed from a Debian package; the FIPS provider is not installed"
  exit 0
fi

# The quick road, taken on every run once the provider is in place: one that
# loads stays, unless it is ours and was built for another OpenSSL.
current() {
  fips_loads && { ! ours || [ "$(built_for)" = "$installed" ]; }
}
if current; then exit 0; fi

as_root "$@"
exec 9>/run/lock/vimzo-fips-provider.lock
flock 9
if current; then exit 0; fi
if [ -e "$module" ] && ! ours; then
  say "$module is there but does not load, and it is not ours; left alone"
  exit 0
fi

work=$(mktemp -d /tmp/vimzo-fips.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "setup: building OpenSSL's FIPS provider for $source_package $installed"

# A private apt state with deb-src entries for the archives apt already uses:
# the system's sources and package lists stay as they are.
mkdir -p "$work/parts" "$work/lists/partial"
shopt -s nullglob
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
done >"$work/parts/deb-src.list"
for sources in /etc/apt/sources.list.d/*.sources; do
  awk '
    function flush() {
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && !disabled && body != "")
        printf "Types: deb-src\n%s\n", body
      types = ""; body = ""; disabled = 0
    }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    tolower($0) ~ /^types:/ { types = substr($0, 7); next }
    tolower($0) ~ /^enabled:[ \t]*no/ { disabled = 1 }
    { body = body $0 "\n" }
    END { flush() }' "$sources"
done >"$work/parts/deb-src.sources"
shopt -u nullglob
apt=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Sandbox::User=root -o Acquire::Retries=0 -o Acquire::http::Timeout=10)

unreachable() {
  say "cannot fetch OpenSSL's source from Debian's archive ($1);" \
    "the FIPS provider is not installed and FIPS mode stays unavailable"
  exit 0
}
apt-get "${apt[@]}" -qq update >"$work/apt.log" 2>&1 || unreachable "no deb-src index"

# Exactly the installed version when the archive still has it; otherwise the
# nearest of the same upstream series (newer first), whose FIPS module speaks
# the same provider interface.
series=${installed%%-*}
series=${series%.*}
mapfile -t versions < <(apt-cache "${apt[@]}" showsrc --only-source "$source_package" 2>/dev/null |
  sed -n 's/^Version: //p' | sort -u -V)
newer=() older=()
for version in "${versions[@]}"; do
  [ "$version" = "$installed" ] && continue
  case ${version#*:} in "$series".*) ;; *) continue ;; esac
  if dpkg --compare-versions "$version" gt "$installed"; then newer+=("$version"); else older=("$version" "${older[@]}"); fi
done
candidates=()
if printf '%s\n' "${versions[@]}" | grep -qxF -- "$installed"; then candidates=("$installed"); fi
candidates+=("${newer[@]}" "${older[@]}")
((${#versions[@]})) || unreachable "no deb-src index could be fetched"
((${#candidates[@]})) || unreachable "it has no $source_package $series.x source"

chosen=""
for version in "${candidates[@]}"; do
  rm -rf "$work/src" && mkdir "$work/src"
  if (cd "$work/src" && apt-get "${apt[@]}" -qq source --only-source "$source_package=$version") \
    >>"$work/apt.log" 2>&1; then
    chosen=$version
    break
  fi
done
[ -n "$chosen" ] || unreachable "no source package could be downloaded"
if [ "$chosen" != "$installed" ]; then
  say "the archive has no source of $installed; building from $chosen of the same series"
fi

tree=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d | head -1)
jobs=$(nproc)
if ! (cd "$tree" && ./Configure enable-fips && make -j"$jobs" build_generated &&
  make -j"$jobs" providers/fips.so) >"$work/build.log" 2>&1; then
  tail -20 "$work/build.log"
  say "building the FIPS provider failed; it is not installed"
  exit 0
fi

# What other programs see now, to compare with once the provider is in place.
active_providers() { openssl list -providers 2>/dev/null | awk '/^  [^ ]/ { print $1 }'; }
md5_works() { openssl md5 </dev/null >/dev/null 2>&1 && echo yes || echo no; }
providers_before=$(active_providers)
md5_before=$(md5_works)

# fipsinstall activates the section it writes; OpenSSL 3.0 treats any
# "activate" line as on, so the line goes, which leaves the provider defined
# (its MACs for OSSL_PROVIDER_load) but never loaded unless asked for.
install -m 0644 "$tree/providers/fips.so" "$module.new"
mv -f "$module.new" "$module"
if ! openssl fipsinstall -module "$module" -provider_name fips -section_name fips_sect \
  -out "$work/fipsmodule.cnf" >>"$work/build.log" 2>&1; then
  tail -20 "$work/build.log"
  rm -f "$module"
  say "openssl fipsinstall failed; the FIPS provider is not installed"
  exit 0
fi
{
  echo "# $marker for libssl3 $installed, from $source_package $chosen."
  echo "# Written by fips_provider.sh; defined but not activated."
  grep -v '^[[:space:]]*activate[[:space:]]*=' "$work/fipsmodule.cnf"
} >"$fips_cnf.new"
chmod 0644 "$fips_cnf.new"
mv -f "$fips_cnf.new" "$fips_cnf"

# Name the provider in the system configuration: the section that
# openssl_conf names gets a providers list (or the existing list gets the
# FIPS entry), and the module's configuration is included at the end.
if ! grep -q "^$begin" "$system_cnf"; then
  section_of() {
    awk -v key="$1" -v want="$2" '
      /^[ \t]*\[/ { s = $0; gsub(/[][ \t]/, "", s); next }
      s == want {
        line = $0; sub(/#.*/, "", line)
        if (line ~ "^[ \t]*" key "[ \t]*=") { sub(/^[^=]*=[ \t]*/, "", line); sub(/[ \t]+$/, "", line); print line; exit }
      }' "$system_cnf"
  }
  init=$(section_of openssl_conf "")
  providers=""
  if [ -n "$init" ]; then providers=$(section_of providers "$init"); fi
  awk -v init="$init" -v providers="$providers" -v include="$fips_cnf" \
    -v begin="$begin" -v end="$end" '
    function header(name,   s) { s = $0; gsub(/[][ \t]/, "", s); return $0 ~ /^[ \t]*\[/ && s == name }
    NR == 1 && init == "" { print begin; print "openssl_conf = vimzo_openssl_init"; print end }
    { print }
    init != "" && providers == "" && header(init) { print begin; print "providers = vimzo_providers"; print end }
    providers != "" && header(providers) { print begin; print "fips = fips_sect"; print end }
    END {
      print begin
      if (init == "") { print "[vimzo_openssl_init]"; print "providers = vimzo_providers" }
      if (providers == "") { print "[vimzo_providers]"; print "fips = fips_sect" }
      print ".include " include
      print end
    }' "$system_cnf" >"$work/openssl.cnf"
  cat "$work/openssl.cnf" >"$system_cnf"
fi

# Other programs must see no change; ours must find the provider.
problem=""
if [ "$(active_providers)" != "$providers_before" ]; then
  problem="the providers active by default changed"
elif [ "$(md5_works)" != "$md5_before" ]; then
  problem="MD5 no longer works for the openssl command"
elif ! fips_loads; then
  problem="the provider does not load"
fi
if [ -n "$problem" ]; then
  uninstall
  say "the installed FIPS provider failed its check ($problem); removed again"
  exit 0
fi
say "FIPS provider installed: $module, $fips_cnf (included from $system_cnf)"
