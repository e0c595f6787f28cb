#!/usr/bin/env bash
# Makes this Debian machine able to build and run the aarch64 build: enables the arm64 architecture
# for multiarch (once), then installs what scripts/debian-packages-arm64.txt lists and is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "enabling the arm64 architecture"
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
fi
bash "$here/install-deps.sh" "$here/debian-packages-arm64.txt"
