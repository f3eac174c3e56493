#!/usr/bin/env bash
# Builds the Debian packages of the tree with Debian's tools (dpkg-buildpackage, debhelper
# with CMake) and checks them with lintian:   scripts/package.sh OUTDIR
# The packages land in OUTDIR: libquenlix1, libquenlix-dev, quenlix-tools, tavrel and
# python3-quenlix; their debug symbols (-dbgsym) in OUTDIR/debug. The build runs on a copy of
# the tree in build-deb/, kept between runs so that a second build only compiles what changed.
# Exit status 1 when the build fails or lintian reports an error.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: scripts/package.sh OUTDIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
jobs=${QX_JOBS:-$(nproc)}
for tool in dpkg-buildpackage dh lintian rsync; do
  command -v "$tool" >/dev/null || {
    echo "package: $tool is missing; run scripts/setup.sh" >&2
    exit 1
  }
done
stage=$PWD/build-deb
mkdir -p "$stage/src"
# The tree as it is, without its builds; the package build's own directory (obj-*) stays.
rsync -a --delete --exclude=/.git --exclude='/build*/' --exclude=/.cache --exclude='/obj-*/' \
  ./ "$stage/src/"
rm -f "$stage"/*.deb "$stage"/*.ddeb "$stage"/*.buildinfo "$stage"/*.changes
(
  cd "$stage/src"
  # -nc: no clean first, so that CMake's build directory is reused.
  DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -uc -us -nc
) >"$stage/build.log" 2>&1 || {
  tail -n 40 "$stage/build.log" >&2
  echo "package: the build failed; the whole log is $stage/build.log" >&2
  exit 1
}
debs=("$stage"/*.deb)
rm -f "$out"/*.deb "$out"/debug/*.deb
mv "${debs[@]}" "$out/"
# The debug symbols beside them, out of the way of `apt-get install OUTDIR/*.deb`.
mkdir -p "$out/debug"
mv "$out"/*-dbgsym_*.deb "$out/debug/" 2>/dev/null || true
echo "package: built into $out (debug symbols in $out/debug):"
(cd "$out" && ls -1 ./*.deb | sed 's|^\./|  |')
# lintian on the packages: errors fail, warnings are shown.
if ! lintian --fail-on error --tag-display-limit 0 "$out"/*.deb "$out"/debug/*.deb; then
  echo "package: lintian reports errors" >&2
  exit 1
fi
echo "package: lintian reports no errors"
