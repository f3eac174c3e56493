#!/usr/bin/env bash
# The libusb backend against the kernel's own USB stack: boots Debian's kernel in
# qemu-system-x86_64 (software emulation) with a small initramfs, where dummy_hcd carries two
# FunctionFS gadgets that answer as simulated boards 0 and 1 (quenlix-gadget), and runs there
# quenlix-acq --list and the tests of tests/usb/vm/ through usbfs, usbcore and the host
# controller. The kernel package is downloaded and unpacked, never installed; it and the
# initramfs are kept in ${XDG_CACHE_HOME:-~/.cache}/quenlix between runs.
#
# usage: scripts/usb-vm.sh [--bench] [BUILD_DIR]   (BUILD_DIR: build)
#   --bench  runs the stack benchmark (bench/usb_stack_bench.cpp) against the emulated usbfs
#            here and against the kernel's stack in the guest, instead of the tests
# Exit status 0 when every test passed (or the stage cannot run here: it says why and is
# skipped), 1 otherwise; a guest that gives no result line within the time limit has failed.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="test"
if [ "${1:-}" = "--bench" ]; then
  mode=bench
  shift
fi
build=${1:-build}
limit=${QX_VM_TIMEOUT:-300}  # seconds for the whole guest
# QX_VM_FILTER=PATTERN: only these tests (a gtest filter), with the gadget's trace.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quenlix

skip() {
  echo "usb-vm: skipped: $1"
  exit 0
}
for tool in qemu-system-x86_64 cpio depmod; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done
if [ ! -x /bin/busybox ] || ! { ldd /bin/busybox 2>&1 || true; } | grep -q "not a dynamic"; then
  skip "no static busybox (package busybox-static)"
fi

# The kernel and udev packages, unpacked once.
mkdir -p "$cache"
fetch() {  # PACKAGE DIR: unpacks the package's .deb into DIR unless it is there
  local package=$1 dir=$2
  [ -d "$dir" ] && return 0
  local tmp
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  (cd "$tmp" && apt-get download "$package" >/dev/null 2>&1) || {
    rm -rf "$tmp"
    return 1
  }
  dpkg-deb -x "$tmp"/*.deb "$tmp/root" && mv "$tmp/root" "$dir"
  rm -rf "$tmp"
}
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1)
[ -n "$kernel_package" ] || skip "no kernel package to be had (apt-cache knows no linux-image-amd64)"
kernel=$cache/$kernel_package
fetch "$kernel_package" "$kernel" || skip "downloading $kernel_package failed"
udev=$cache/udev-$(apt-cache policy udev | sed -n 's/^ *Candidate: //p')
fetch udev "$udev" || skip "downloading udev failed"
version=$(ls "$kernel/lib/modules")
[ -f "$kernel/lib/modules/$version/modules.dep" ] || depmod -b "$kernel" "$version"

# The programs the guest runs.
targets=(quenlix-gadget quenlix-vm-tests quenlix-acq quenlix-usb-stack-bench)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_WERROR=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
programs=("$build/tests/quenlix-gadget" "$build/tests/quenlix-vm-tests"
  "$build/tools/quenlix-acq/quenlix-acq" "$build/bench/quenlix-usb-stack-bench"
  "$udev/bin/udevadm")

# The initramfs, built again only when a program, the kernel or the guest's script changed.
libraries=$(for p in "${programs[@]}"; do
  ldd "$p" | awk '/=> \// { print $3 } /^\t\// { print $1 }'
done | sort -u)
# shellcheck disable=SC2086 # one library a word
key=$( (md5sum "${programs[@]}" $libraries scripts/usb-vm.sh scripts/usb-vm-init.sh && echo "$version") |
  md5sum | cut -c1-16)
image=$cache/initramfs-$key.cpio
if [ ! -f "$image" ]; then
  rm -f "$cache"/initramfs-*.cpio
  root=$(mktemp -d "$cache/root.XXXXXX")
  mkdir -p "$root"/{bin,sbin,proc,sys,dev,run,tmp,etc,lib/modules}
  cp /bin/busybox "$root/bin/"
  for applet in $(/bin/busybox --list); do
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
  done
  modules=$(modprobe -d "$kernel" -S "$version" --show-depends -a dummy_hcd usb_f_fs libcomposite |
    awk '$1 == "insmod" { print $2 }' | awk '!seen[$0]++')
  : >"$root/modules"
  for m in $modules; do
    cp "$m" "$root/lib/modules/"
    basename "$m" >>"$root/modules"
  done
  # Programs with their shared libraries at the paths they were found at.
  # Without their debugging information, which the guest never reads: a smaller image boots
  # faster.
  copy() { strip --strip-debug -o "$2" "$1" 2>/dev/null || cp -L "$1" "$2"; }
  for p in "${programs[@]}"; do copy "$p" "$root/bin/$(basename "$p")"; done
  for lib in $libraries; do
    case $lib in
      /lib/* | /lib64/* | /usr/*)
        mkdir -p "$root$(dirname "$lib")"
        copy "$lib" "$root$lib"
        ;;
      *)
        # The tree's own libraries: in the guest's library folder, since the folder they were
        # built in may be one the guest mounts over (a tree under /tmp, say).
        mkdir -p "$root/usr/lib"
        copy "$lib" "$root/usr/lib/$(basename "$lib")"
        ;;
    esac
  done
  mkdir -p "$root/lib64"
  cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
  ln -s udevadm "$root/bin/systemd-udevd"
  cp scripts/usb-vm-init.sh "$root/init"
  chmod +x "$root/init"
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$image.tmp"
  mv "$image.tmp" "$image"
  rm -rf "$root"
fi

if [ "$mode" = bench ]; then
  echo "usb-vm: the same runs against the emulated usbfs, in process:"
  "$build/bench/quenlix-usb-stack-bench" --emulated
  echo "usb-vm: and against the kernel's USB stack in the guest:"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
start=$(date +%s%N)
status=0
timeout --kill-after=10 "$limit" qemu-system-x86_64 -accel tcg -smp 2 -m 1536 -nographic \
  -no-reboot -kernel "$kernel/boot/vmlinuz-$version" -initrd "$image" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 qx_mode=$mode qx_limit=$((limit - 30)) ${QX_VM_FILTER:+qx_filter=$QX_VM_FILTER}" </dev/null >"$log" 2>&1 ||
  status=$?
elapsed=$((($(date +%s%N) - start) / 10000000))
seconds=$((elapsed / 100)).$(printf '%02d' $((elapsed % 100)))
tr -d '\r' <"$log" | grep -v '^\s*$' | sed 's/^/guest: /'
echo "usb-vm: $seconds s for the guest, from start to power-off"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "usb-vm: failed: the guest did not finish within $limit s"
  exit 1
fi
if ! tr -d '\r' <"$log" | grep -q '^QX-VM-RESULT: passed$'; then
  echo "usb-vm: failed: $(tr -d '\r' <"$log" | grep '^QX-VM-RESULT:' || echo "the guest gave no result line")"
  exit 1
fi
echo "usb-vm: passed"
