#!/usr/bin/env bash
# Installs the Debian packages on a fresh Debian 12 system, uses them as a normal user, and
# purges them:   scripts/package-test.sh [DEBDIR]
# Builds the packages with scripts/package.sh (or takes those in DEBDIR), makes a clean
# Debian 12 root with debootstrap (once; it is kept in ${XDG_CACHE_HOME:-~/.cache}/quenlix with
# the packages apt downloaded, so that later runs need no network), installs the packages
# there with `apt-get install ./*.deb` and, as a user of that root: lists simulated boards with
# quenlix-acq and checks every word of a short run, imports the Python package and checks a
# short acquisition, builds the C example of docs/library.md with pkg-config and with CMake and runs it,
# reads man quenlix-acq and man tavrel for every option, completes options in bash and saves a
# picture of the console drawn offscreen. Then it purges the packages and checks that no file
# of theirs, nor any new file, is left. Bounded: the whole run stops after
# QX_PACKAGE_TEST_TIMEOUT seconds (default 1800). Needs root (chroot); without it, or with
# neither a cached root nor Debian's archive, it says why it is skipped and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
limit=${QX_PACKAGE_TEST_TIMEOUT:-1800}
if [ -z "${QX_PACKAGE_TEST_BOUNDED:-}" ]; then
  QX_PACKAGE_TEST_BOUNDED=1 exec timeout --kill-after=30 "$limit" "$0" "$@"
fi
skip() {
  echo "package-test: skipped: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "chroot and debootstrap need root (run it as root)"
for tool in debootstrap chroot; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup.sh installs it)"
done
mirror=${QX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quenlix
# What the root holds beside the base system; a root is kept per list, so that a changed list
# makes a new one.
include=ca-certificates,g++,make,cmake,pkg-config,man-db
root=$cache/debian12-root-$(md5sum <<<"$include" | cut -c1-8)
archives=$cache/apt-archives
mkdir -p "$cache" "$archives"
started=$SECONDS
step() { echo "package-test: [$((SECONDS - started))s] $*"; }

work=$(mktemp -d "$cache/run.XXXXXX")
r=$work/root
mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  [ -n "${QX_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
# Stopped by the time limit (or Ctrl-C): the mounts and the run's root still go.
trap 'echo "package-test: stopped (time limit ${limit}s or interrupted)" >&2; exit 124' TERM INT

# The packages.
if [ $# -ge 1 ]; then
  debs=$(cd "$1" && pwd)
else
  step "building the packages"
  debs=$work/debs
  bash scripts/package.sh "$debs" >"$work/package.log" 2>&1 || {
    cat "$work/package.log" >&2
    exit 1
  }
fi
ls "$debs"/*.deb >/dev/null

# The cached root: made once by debootstrap (a partial one is never used), with what the checks
# need beside the packages (a compiler, CMake, pkg-config, man), and apt's lists.
exec 9>"$root.lock"
flock 9
if [ ! -d "$root" ]; then
  step "making the Debian 12 root with debootstrap (once)"
  rm -rf "$root.partial"
  debootstrap --variant=minbase --include="$include" bookworm \
    "$root.partial" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
    tail -n 20 "$cache/debootstrap.log" >&2
    if ! getent hosts "$(sed -E 's|^[a-z]+://([^/:]+).*|\1|' <<<"$mirror")" >/dev/null; then
      skip "no cached root and Debian's archive ($mirror) cannot be reached"
    fi
    echo "package-test: debootstrap failed; see $cache/debootstrap.log" >&2
    exit 1
  }
  mv "$root.partial" "$root"
  step "root made"
fi

# This run's root: the cached one under an overlay (or a copy), so that the cached one stays
# clean.
mkdir -p "$r" "$work/upper" "$work/overlay"
if mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay" "$r" \
  2>/dev/null; then
  mounts+=("$r")
else
  cp -a "$root/." "$r/"
fi
mount -t proc proc "$r/proc" && mounts+=("$r/proc")
mount --bind "$archives" "$r/var/cache/apt/archives" && mounts+=("$r/var/cache/apt/archives")
cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }

# apt's lists, refreshed when older than a week (or missing): without the network, the old
# ones and the downloaded packages still serve.
lists=$(find "$root/var/lib/apt/lists" -maxdepth 1 -name '*_Packages' -mtime -7 | head -n 1)
if [ -z "$lists" ]; then
  step "apt-get update"
  in_root apt-get update -qq || echo "package-test: apt-get update failed; using the lists there are" >&2
fi

in_root useradd --create-home --shell /bin/bash newcomer
# What the root holds before the packages (apt's and dpkg's own state aside), to find files
# left behind after the purge.
snapshot() {
  (cd "$r" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./var/cache -o -path ./var/lib/apt \
    -o -path ./var/lib/dpkg -o -path ./var/log -o -path ./home \) -prune -o -print | sort)
}
snapshot >"$work/before"
installed() { in_root dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 != "not-installed" {print $2}' | sort; }
installed >"$work/packages-before"

step "apt-get install ./*.deb"
mkdir -p "$r/tmp/debs"
cp "$debs"/*.deb "$r/tmp/debs/"
in_root sh -c 'cd /tmp/debs && apt-get install -y -q ./*.deb' >"$work/install.log" 2>&1 || {
  tail -n 30 "$work/install.log" >&2
  exit 1
}
packages=$(cd "$debs" && for d in ./*.deb; do dpkg-deb -f "$d" Package; done | tr '\n' ' ')
# Every file the packages installed, to look for after the purge.
for p in $packages; do in_root dpkg-query -L "$p"; done | sort -u >"$work/owned"

step "using the packages as a normal user"
# The C example of docs/library.md, as a newcomer copies it.
awk '/^## Using the library/ {section = 1} section && /^```c$/ {code = 1; next}
     code && /^```$/ {exit} code' docs/library.md >"$r/home/newcomer/app.c"
# The README's quick start, as a newcomer pastes it: its shell commands and its Python lines,
# in order.
awk '/^## Quick start/ {section = 1; next} section && /^## / {exit}
     section && /^    / {sub(/^    /, ""); block = block $0 "\n"; next}
     section && block != "" {print (block ~ /^import / ? "python3 - <<'"'"'PY'"'"'\n" block "PY" : block); block = ""}
     END {if (block != "") print block}' README.md >"$r/home/newcomer/quickstart.sh"
grep -q 'quenlix-acq' "$r/home/newcomer/quickstart.sh" || {
  echo "package-test: no quick start found in README.md" >&2
  exit 1
}
cat >"$r/home/newcomer/check.sh" <<'CHECK'
set -euo pipefail
cd "$HOME"
fail() { echo "FAIL: $*" >&2; exit 1; }
sim="sim:0/paced=0/pattern=0,sim:1/paced=0/pattern=0"

# quenlix-acq lists the boards.
out=$(QUENLIX_DEVICES=sim:0,sim:1 quenlix-acq --list)
grep -q 'board 0  serial QLX1610000000' <<<"$out" || fail "quenlix-acq --list printed: $out"
grep -q 'board 1  serial QLX1610000001' <<<"$out" || fail "quenlix-acq --list printed: $out"

# A short run on two boards, every word checked: board b's counter gives scan s, channel c
# the code 4096 b + 2 s + c.
QUENLIX_DEVICES=$sim quenlix-acq -q --channels 0-1 --scans 500 -o run.csv
expected=$(
  echo "b0_ch0,b0_ch1,b1_ch0,b1_ch1"
  for ((s = 0; s < 500; s++)); do
    echo "$((2 * s)),$((2 * s + 1)),$((4096 + 2 * s)),$((4097 + 2 * s))"
  done
  echo "# complete: 500 scans"
)
[ "$(cat run.csv)" = "$expected" ] || fail "quenlix-acq wrote: $(head -n 4 run.csv)"
# The same run to HDF5, read back with h5py where it is installed (a recommendation).
QUENLIX_DEVICES=$sim quenlix-acq -q --channels 0-1 --scans 500 -o run.h5

# The Python package: a short acquisition, every word checked.
PYTHONDONTWRITEBYTECODE=1 python3 - "$sim" <<'PY'
import sys

import numpy as np
import quenlix

with quenlix.open(sys.argv[1]) as boards:
    assert boards.ids == [0, 1], boards.ids
    boards.configure(channels=range(2))
    run = boards.acquire(500)
s = np.arange(500)[:, None]
c = np.arange(2)[None, :]
expected = np.stack([4096 * b + 2 * s + c for b in range(2)]).astype(np.uint16)
assert run.data.dtype == np.uint16 and run.data.shape == (2, 500, 2), run.data.shape
assert np.array_equal(run.data, expected), run.data[:, :3]
try:
    import h5py
except ImportError:
    pass
else:
    with h5py.File("run.h5") as f:
        for b in range(2):
            d = f[f"run/board_{b}/input"]
            assert np.array_equal(d[()], expected[b]), d[:3]
    run = quenlix.read("run.h5")
    assert np.array_equal(run.data, expected), run.data[:, :3]
print("python: ok")
PY

# The C example of docs/library.md with pkg-config and with CMake, on the installed development package.
# shellcheck disable=SC2046
cc -Wall -Werror -o app-pkgconfig app.c $(pkg-config --cflags --libs quenlix)
mkdir -p cmake-app
cat >cmake-app/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(app C)
find_package(Quenlix 1 REQUIRED)
add_executable(app-cmake ../app.c)
target_link_libraries(app-cmake PRIVATE Quenlix::quenlix)
CMAKE
cmake -S cmake-app -B cmake-app/build >/dev/null
cmake --build cmake-app/build >/dev/null
for app in ./app-pkgconfig ./cmake-app/build/app-cmake; do
  out=$(QUENLIX_DEVICES=sim:0,sim:1 "$app")
  [ "$out" = $'board 0: serial QLX1610000000\nboard 1: serial QLX1610000001' ] ||
    fail "$app printed: $out"
done

# The manual pages describe every option --help lists.
for program in quenlix-acq tavrel; do
  page=$(MANWIDTH=250 MANPAGER=cat man "$program" 2>/dev/null | col -b)
  grep -q "^NAME" <<<"$page" || fail "man $program shows no page"
  for option in $("$program" --help | grep -oE '^  (-[a-zA-Z], )?--[a-z0-9-]+' | grep -oE -- '--[a-z0-9-]+'); do
    grep -qe "$option" <<<"$page" || fail "man $program does not describe $option"
  done
done
MANWIDTH=250 MANPAGER=cat man tavrel | grep -q QUENLIX_DEVICES || fail "man tavrel: no QUENLIX_DEVICES"

# bash completion offers the options and the trigger kinds.
offered=$(bash -c 'source /usr/share/bash-completion/completions/quenlix-acq
  COMP_WORDS=(quenlix-acq --trigger ""); COMP_CWORD=2; _quenlix_acq; echo "${COMPREPLY[*]}"')
[[ " $offered " == *" ext-rise "* && " $offered " == *" soft "* ]] || fail "completion offered: $offered"

# The console, drawn offscreen, saves a picture of itself.
QT_QPA_PLATFORM=offscreen QUENLIX_DEVICES=sim:0 XDG_RUNTIME_DIR=$HOME \
  timeout 120 tavrel --lang en --screenshot console.png 2>console.log || fail "tavrel: $(cat console.log)"
python3 - <<'PY'
import struct

with open("console.png", "rb") as f:
    head = f.read(24)
assert head[:8] == b"\x89PNG\r\n\x1a\n", head
width, height = struct.unpack(">II", head[16:24])
assert width > 300 and height > 300, (width, height)
print("console picture: %dx%d" % (width, height))
PY
# The quick start: its files are made, and the plot is a picture.
mkdir quickstart
(cd quickstart && bash -e ../quickstart.sh >../quickstart.log 2>&1) ||
  fail "the quick start failed: $(tail -n 20 quickstart.log)"
for made in run.h5 channel0.png capture.h5 capture.png; do
  [ -s "quickstart/$made" ] || fail "the quick start made no $made: $(tail -n 20 quickstart.log)"
done
echo "user checks: ok"
CHECK
# By number: the names are the root's, not this machine's.
user=$(in_root id -u newcomer):$(in_root id -g newcomer)
chown -R "$user" "$r/home/newcomer"
chroot --userspec="$user" "$r" env -i HOME=/home/newcomer USER=newcomer \
  PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 timeout 600 bash /home/newcomer/check.sh

step "purging the packages"
# shellcheck disable=SC2086
in_root apt-get purge -y -q --autoremove $packages >"$work/purge.log" 2>&1 || {
  tail -n 30 "$work/purge.log" >&2
  exit 1
}
# What apt's autoremove keeps because a package that was there before recommends it (such as
# ca-certificates) came with the packages too: it goes as well.
brought=$(comm -13 "$work/packages-before" <(installed) | tr '\n' ' ')
if [ -n "$brought" ]; then
  # shellcheck disable=SC2086
  in_root apt-get purge -y -q $brought >>"$work/purge.log" 2>&1 || {
    tail -n 30 "$work/purge.log" >&2
    exit 1
  }
fi
left=0
if ! diff <(installed) "$work/packages-before" >"$work/packages-diff"; then
  printf 'package-test: the installed packages differ from those before:\n%s\n' \
    "$(cat "$work/packages-diff")" >&2
  left=1
fi
for p in $packages; do
  if in_root dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv '^unknown\|not-installed'; then
    echo "package-test: $p is still known to dpkg" >&2
    left=1
  fi
done
while IFS= read -r path; do
  if [ -e "$r$path" ] && [ ! -d "$r$path" ]; then
    echo "package-test: left behind: $path" >&2
    left=1
  fi
done <"$work/owned"
snapshot >"$work/after"
# Runtime state and what systemd and dbus (dependencies of dependencies, removed again) make
# of their own when installed are theirs, not the packages'.
new=$(comm -13 "$work/before" "$work/after" |
  grep -vE '^\./(run(/|$)|etc/machine-id$|etc/mtab$|root/\.ssh$|var/lib/(systemd|private)(/|$))' || true)
if [ -n "$new" ]; then
  printf 'package-test: new files after the purge:\n%s\n' "$new" >&2
  left=1
fi
[ "$left" -eq 0 ] || exit 1
step "clean install, use and purge: ok"
