#!/usr/bin/env bash
# Installs the Debian packages named in the given list files (one a line, # comments) that are
# not installed yet. Used by the set-up and by tools that need packages the tests do not.
#   scripts/install-packages.sh LIST...
set -euo pipefail
mapfile -t wanted < <(cat "$@" 2>/dev/null | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ "${#missing[@]}" -gt 0 ] || exit 0
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -qq -o DPkg::Lock::Timeout=600
as_root apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
