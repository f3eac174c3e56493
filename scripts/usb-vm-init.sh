#!/bin/sh
# The guest of scripts/usb-vm.sh, run as its first process: loads dummy_hcd with two host
# controllers, makes a FunctionFS gadget on each that quenlix-gadget serves as simulated board
# 0 and 1, and runs the tests (or the benchmark) against them. Its last line says how it went.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp
result=failed
finish() {
  [ "$result" = passed ] || { echo "=== the gadget's last words"; for b in b0 b1; do grep "^$b" /run/gadget.out | uniq -c | tail -n 30; done; grep -v "^b[01] " /run/gadget.out; }
  echo "QX-VM-RESULT: $result"
  poweroff -f
}
trap finish EXIT
mode=$(sed -n 's/.*qx_mode=\([a-z]*\).*/\1/p' /proc/cmdline)
filter=$(sed -n 's/.*qx_filter=\([^ ]*\).*/\1/p' /proc/cmdline)
limit=$(sed -n 's/.*qx_limit=\([0-9]*\).*/\1/p' /proc/cmdline)
export QX_GADGET_TRACE=1
while read -r m; do
  case $m in
    dummy_hcd.ko) insmod "/lib/modules/$m" num=2 || exit 1 ;;
    *) insmod "/lib/modules/$m" || exit 1 ;;
  esac
done </modules
mount -t configfs none /sys/kernel/config
# udevd passes the kernel's device events on to libusb, which learns of plugged boards so.
mkdir -p /run/udev
systemd-udevd --daemon
for n in 0 1; do
  g=/sys/kernel/config/usb_gadget/b$n
  mkdir $g $g/strings/0x409 $g/configs/c.1 $g/functions/ffs.b$n
  echo 0x1209 >$g/idVendor
  echo 0x0001 >$g/idProduct
  echo 0x0200 >$g/bcdUSB
  echo Quenlix >$g/strings/0x409/manufacturer
  echo 100 >$g/configs/c.1/MaxPower
  ln -s $g/functions/ffs.b$n $g/configs/c.1/
  mkdir -p /run/ffs-b$n
  mount -t functionfs b$n /run/ffs-b$n
  mkfifo /run/b$n.ctl /run/b$n.ctl.ack
done
quenlix-gadget /run/ffs-b0:/run/b0.ctl:0 /run/ffs-b1:/run/b1.ctl:1 >/run/gadget.out 2>&1 &
i=0
until grep -q ready /run/gadget.out; do
  i=$((i + 1))
  [ $i -lt 500 ] || { cat /run/gadget.out; exit 1; }
  sleep 0.02
done
[ -z "$filter" ] || tail -f /run/gadget.out &
for n in 0 1; do echo dummy_udc.$n >/sys/kernel/config/usb_gadget/b$n/UDC; done
# The host has enumerated both boards once their interfaces are there.
i=0
until [ -e /sys/bus/usb/devices/1-1:1.0 ] && [ -e /sys/bus/usb/devices/2-1:1.0 ]; do
  i=$((i + 1))
  [ $i -lt 1000 ] || { echo "the gadgets were not enumerated"; exit 1; }
  sleep 0.02
done
udevadm settle -t 20
export QUENLIX_DEVICES=usb:1209:0001
if [ "$mode" = bench ]; then
  QX_BENCH_GADGET_TRACE=/run/gadget.out quenlix-usb-stack-bench && result=passed
  exit
fi
echo "=== quenlix-acq --list"
quenlix-acq --list >/run/list.txt 2>&1
cat /run/list.txt
# Both boards, with their IDs and serial numbers.
grep -q "QLX16" /run/list.txt || exit 1
[ "$(grep -c QLX16 /run/list.txt)" -ge 2 ] || exit 1
echo "=== quenlix-vm-tests"
timeout "${limit:-240}" quenlix-vm-tests ${filter:+--gtest_filter=$filter} && result=passed
