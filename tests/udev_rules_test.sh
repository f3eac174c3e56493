#!/usr/bin/env bash
# The udev rules: access through uaccess and a group, never world-writable; ids and group names
# that could change what the rules file says are refused.
set -u
script=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
out=$(bash "$script" --print 1209:00AB) || fail "valid ids refused"
grep -q 'ATTR{idVendor}=="1209", ATTR{idProduct}=="00ab"' <<<"$out" || fail "ids: $out"
grep -q 'TAG+="uaccess"' <<<"$out" || fail "no uaccess"
grep -q 'MODE="0660", GROUP="quenlix"' <<<"$out" || fail "mode or group"
grep -q '0666' <<<"$out" && fail "world-writable"
out=$(bash "$script" --print 1209:0001 labusers) || fail "group refused"
grep -q 'GROUP="labusers"' <<<"$out" || fail "group not used"
for bad in '12:0001' '1209:00011' '1209' 'zzzz:0001' '1209:0001", MODE="0666' ''; do
  bash "$script" --print "$bad" >/dev/null 2>&1
  [ $? -eq 2 ] || fail "ids '$bad' accepted"
done
for bad in 'root", MODE="0666' 'a b' '../x' 'Wheel'; do
  bash "$script" --print 1209:0001 "$bad" >/dev/null 2>&1
  [ $? -eq 2 ] || fail "group '$bad' accepted"
done
echo "udev rules: ok"
