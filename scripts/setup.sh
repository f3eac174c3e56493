#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need. Quiet when all are there.
set -euo pipefail
packages=(cmake g++ make pkg-config clang-format libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-translations-l10n xvfb xauth fonts-ipafont-gothic clang-14 libclang-rt-14-dev
  libusb-1.0-0-dev umockdev libumockdev-dev qt6-tools-dev qt6-l10n-tools
  python3-dev pybind11-dev python3-numpy python3-pytest python3-hypothesis libhdf5-dev python3-h5py
  nlohmann-json3-dev hdf5-tools zlib1g-dev redis-server redis-tools libhiredis-dev python3-redis
  python3-hiredis
  imagemagick debhelper dh-python dpkg-dev fakeroot lintian debootstrap rsync groff-base doxygen
  python3-sphinx python3-nbclient python3-nbformat python3-ipykernel python3-xarray
  python3-h5netcdf python3-silx python3-pandas python3-matplotlib
  qemu-system-x86 busybox-static cpio kmod)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  # apt-get needs root: without it, name the packages, so that root can install them once.
  needs_root() {
    echo "setup: these Debian packages are missing, and only root can install them ($1):" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    echo "setup: run that as root, then this command again." >&2
    exit 1
  }
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || needs_root "there is no sudo here"
    sudo_cmd=(sudo)
  fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq || { [ "$(id -u)" -eq 0 ] || needs_root "sudo refused"; exit 1; }
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
