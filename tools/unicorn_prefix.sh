#!/usr/bin/env bash
# Gives the build a CPU emulator library (unicorn) of at least 2.1: 2.0's stores to RAM all take
# its check for translated code, which makes the emulated core two to three times slower. The
# system's when it is new enough; else Debian 13's packages, fetched by apt through a
# configuration of its own under build/apt (its sources, lists, cache and state: the system's
# sources and installed packages stay as they are), checked against the Debian archive's keys as
# any package is, and unpacked into build/prefix, which cmake/unicorn.cmake prefers. Does nothing
# when the prefix is already whole. Where none can be had the build goes on with what is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$root/build/prefix
apt=$root/build/apt
stamp=$prefix/unicorn.whole  # written last: the prefix is whole
suite=trixie
packages=(libunicorn2t64 libunicorn-dev)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

say() { echo "bootstrap: $*" >&2; }
fallback() {
  say "$1; the build uses the system's unicorn ${system:-(none)}, which runs the flash image slower"
  [ -d "$apt" ] && touch "$apt"/failed
  exit 0
}

system=$(pkg-config --modversion unicorn 2>/dev/null || true)
if [ -n "$system" ] && [ "$(printf '%s\n' 2.1 "$system" | sort -V | head -n1)" = 2.1 ]; then
  exit 0
fi
whole() {
  [ -f "$stamp" ] && [ -f "$prefix"/usr/include/unicorn/unicorn.h ] &&
    compgen -G "$prefix/usr/lib/*/libunicorn.so.2" >/dev/null
}
whole && exit 0
# A fetch that failed less than an hour ago is not tried again at every make.
if [ -n "$(find "$apt"/failed -mmin -60 2>/dev/null)" ]; then
  fallback "Debian 13's unicorn could not be fetched within the hour (build/apt/*.log)"
fi

command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || fallback "no apt to fetch unicorn 2.1"
[ -f "$keyring" ] || fallback "no Debian archive keyring ($keyring) to check Debian 13's packages"

say "fetching unicorn from Debian 13 ($suite) into build/prefix"
rm -rf "$apt" "$prefix" "$prefix.new"
mkdir -p "$apt"/etc/apt.conf.d "$apt"/etc/sources.list.d "$apt"/etc/preferences.d \
  "$apt"/state/lists/partial "$apt"/cache/archives/partial "$apt"/debs
: >"$apt"/state/status  # nothing installed: the download resolves against nothing here
echo "deb [signed-by=$keyring] http://deb.debian.org/debian $suite main" >"$apt"/etc/sources.list
{
  echo "Dir::Etc::SourceList \"$apt/etc/sources.list\";"
  echo "Dir::Etc::SourceParts \"$apt/etc/sources.list.d\";"
  echo "Dir::Etc::Parts \"$apt/etc/apt.conf.d\";"
  echo "Dir::Etc::Main \"/dev/null\";"
  echo "Dir::Etc::Preferences \"$apt/etc/preferences\";"
  echo "Dir::Etc::PreferencesParts \"$apt/etc/preferences.d\";"
  echo "Dir::State \"$apt/state\";"
  echo "Dir::State::status \"$apt/state/status\";"
  echo "Dir::Cache \"$apt/cache\";"
  echo "Acquire::Languages \"none\";"
  echo "Acquire::GzipIndexes \"true\";"
  echo "Acquire::http::Timeout \"20\";"  # no answer: the build goes on without, soon
  echo "APT::Sandbox::User \"root\";"  # the folders are the caller's: no other user writes there
  # The system's proxy, if it has one; nothing else of its configuration (no hooks).
  apt-config dump 2>/dev/null | grep -E '^Acquire::(https?|ftp)::Proxy' || true
} >"$apt"/etc/apt.conf
export APT_CONFIG=$apt/etc/apt.conf
apt-get update -qq >"$apt"/update.log 2>&1 || fallback "apt could not read Debian 13's package lists (build/apt/update.log)"
(cd "$apt"/debs && apt-get download -qq "${packages[@]}") >"$apt"/download.log 2>&1 ||
  fallback "apt could not fetch ${packages[*]} (build/apt/download.log)"

# Every dependency must be met by what this system has installed (Debian 13's library needs only
# the C library), else the library would not load.
for deb in "$apt"/debs/*.deb; do
  deps=$(dpkg-deb -f "$deb" Depends)
  IFS=',' read -ra list <<<"$deps"
  for dep in "${list[@]}"; do
    if [[ $dep =~ ^[[:space:]]*([a-z0-9.+-]+)[[:space:]]*\(\>=[[:space:]]*([^\)]+)\) ]]; then
      name=${BASH_REMATCH[1]} need=${BASH_REMATCH[2]}
      [[ " ${packages[*]} " == *" $name "* ]] && continue
      have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
      [ -n "$have" ] && dpkg --compare-versions "$have" ge "$need" ||
        fallback "Debian 13's unicorn needs $name >= $need (this system has ${have:-none})"
    fi
  done
done

mkdir -p "$prefix.new"
for deb in "$apt"/debs/*.deb; do dpkg-deb -x "$deb" "$prefix.new"; done
ls "$prefix.new"/usr/lib/*/libunicorn.so.2 "$prefix.new"/usr/include/unicorn/unicorn.h >/dev/null ||
  fallback "Debian 13's packages hold no libunicorn.so.2 and unicorn.h"
mv "$prefix.new" "$prefix"
for deb in "$apt"/debs/*.deb; do dpkg-deb -f "$deb" Package Version; done >"$stamp"
say "unicorn $(dpkg-deb -f "$apt"/debs/libunicorn2t64_*.deb Version) in build/prefix"
