#!/usr/bin/env bash
# Installs the Debian packages of a list (scripts/debian-packages.txt unless another is named) that are
# missing (nothing when all are there). A name may carry an architecture (libssl-dev:arm64); without
# one it means the build machine's own.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="${1:-$here/debian-packages.txt}"
mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/[[:space:]]*$//' "$list")
native="$(dpkg --print-architecture)"
# Once a foreign architecture is enabled, dpkg-query prints one status per installed architecture
# of a multi-arch package: ask for the one architecture wanted (or "all") and look for it alone.
installed() {
  local name="${1%%:*}" arch="$native"
  [[ "$1" == *:* ]] && arch="${1#*:}"
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
    grep -Eq "^($arch|all) install ok installed$"
}
missing=()
for pkg in "${wanted[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
