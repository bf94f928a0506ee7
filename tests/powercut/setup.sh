#!/usr/bin/env bash
# The power-cut campaign's own set-up (root, Debian 12): qemu, a Debian kernel with 9P,
# the tools of the file systems under test, and an initramfs that can mount the
# machine's own tree over 9P as the guest's read-only root. The initramfs goes to
# BUILD/powercut/ and is made once per kernel.
#   tests/powercut/setup.sh [BUILD]      (default: KAVEX_BUILD_DIR, else build)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
folder=${1:-${KAVEX_BUILD_DIR:-build}}
build=$(cd "$top" && mkdir -p "$folder" && cd "$folder" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "setup.sh needs root: it installs packages" >&2; exit 2; }

packages=(qemu-system-x86 linux-image-amd64 initramfs-tools e2fsprogs xfsprogs btrfs-progs dmsetup python3)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The newest kernel of the generic flavour: the cloud flavour has no 9P.
version=$(find /boot -maxdepth 1 -name 'vmlinuz-*-amd64' ! -name '*cloud*' -printf '%f\n' | sed 's/^vmlinuz-//' |
  sort -V | tail -n 1)
[[ -n $version ]] || { echo "setup.sh: no generic amd64 kernel in /boot" >&2; exit 1; }
mkdir -p "$build/powercut"
initrd=$build/powercut/initrd-$version.img
if [[ ! -s $initrd ]]; then
  conf=$(mktemp -d)
  trap 'rm -rf "$conf"' EXIT
  cp -a /etc/initramfs-tools/. "$conf/"
  printf '9p\n9pnet\n9pnet_virtio\nnetfs\nvirtio_blk\nvirtio_pci\n' >>"$conf/modules"
  mkinitramfs -d "$conf" -o "$initrd.new" "$version"
  mv "$initrd.new" "$initrd"
fi
ln -sfn "/boot/vmlinuz-$version" "$build/powercut/vmlinuz"
ln -sfn "$(basename "$initrd")" "$build/powercut/initrd.img"
echo "kernel $version; initramfs $initrd"
