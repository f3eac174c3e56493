#!/usr/bin/env bash
# Installs the udev rules that let users reach Quenlix boards without root.
#   scripts/install-udev-rules.sh VVVV:PPPP [GROUP]      install (as root), default group quenlix
#   scripts/install-udev-rules.sh --print VVVV:PPPP [GROUP]   print the rules only
# VVVV:PPPP is the boards' USB vendor and product id in hexadecimal, as lsusb shows it.
set -euo pipefail
# The rules' template: the tree's, or the installed one beside bin (quenlix-udev-rules).
here=$(dirname "$0")
template=$here/../devices/usb/70-quenlix.rules.in
[ -f "$template" ] || template=$here/../share/quenlix/70-quenlix.rules.in
print=0
if [ "${1:-}" = "--print" ]; then
  print=1
  shift
fi
ids=${1:-}
group=${2:-quenlix}
usage() {
  echo "usage: $0 [--print] VVVV:PPPP [GROUP]" >&2
  exit 2
}
# Only what a rules file can hold safely: hexadecimal ids and a plain group name.
[[ $ids =~ ^([0-9a-fA-F]{4}):([0-9a-fA-F]{4})$ ]] || usage
vendor=${BASH_REMATCH[1],,}
product=${BASH_REMATCH[2],,}
[[ $group =~ ^[a-z_][a-z0-9_-]{0,31}$ ]] || usage
rules=$(sed -e "s/@VENDOR@/$vendor/g" -e "s/@PRODUCT@/$product/g" -e "s/@GROUP@/$group/g" \
  "$template")
if [ "$print" -eq 1 ]; then
  printf '%s\n' "$rules"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "$0: run as root (sudo) to install" >&2; exit 1; }
getent group "$group" >/dev/null || groupadd --system "$group"
printf '%s\n' "$rules" >/etc/udev/rules.d/70-quenlix.rules
chmod 0644 /etc/udev/rules.d/70-quenlix.rules
udevadm control --reload-rules
udevadm trigger --subsystem-match=usb --attr-match=idVendor="$vendor" \
  --attr-match=idProduct="$product"
echo "installed /etc/udev/rules.d/70-quenlix.rules; add users to the group with:" \
  "usermod -aG $group USER"
