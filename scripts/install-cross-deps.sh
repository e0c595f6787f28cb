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

# aarch64 programs that start programs of their own (death tests run their executable anew) need
# the kernel to hand aarch64 executables to qemu: register qemu-user-static's binfmt entry, the
# interpreter opened at once (F), where the kernel lets us.
binfmt=/proc/sys/fs/binfmt_misc
if [[ ! -e "$binfmt/qemu-aarch64" ]]; then
  [[ -e "$binfmt/register" ]] || "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
  if [[ -w "$binfmt/register" ]] || [[ ${#sudo_cmd[@]} -gt 0 ]]; then
    "${sudo_cmd[@]}" sh -c "cat /usr/lib/binfmt.d/qemu-aarch64.conf > $binfmt/register" 2>/dev/null || true
  fi
  [[ -e "$binfmt/qemu-aarch64" ]] || echo "warning: aarch64 executables cannot be started directly (no binfmt_misc here)"
fi
