#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the C example program of docs/library.md against it
# once with pkg-config and once with find_package(Quenlix), and runs both on two simulated
# boards; then runs the installed quenlix-acq.   Usage: install_example_test.sh BUILD_DIR DOC.md
set -euo pipefail
build=$1
readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# The C block under "## Using the library".
awk '/^## Using the library/ {section = 1} section && /^```c$/ {code = 1; next}
     code && /^```$/ {exit} code' "$readme" >"$work/app.c"
if [ ! -s "$work/app.c" ]; then
  echo "no C example under \"## Using the library\" in $readme" >&2
  exit 1
fi
# The tree is moved first: nothing in it may depend on where it was installed.
mv "$work/prefix" "$work/moved"
prefix=$work/moved

# shellcheck disable=SC2046  # pkg-config prints separate words
cc -Wall -Werror -o "$work/app-pkgconfig" "$work/app.c" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quenlix)

mkdir "$work/cmake"
cat >"$work/cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(app C)
find_package(Quenlix 1 REQUIRED)
add_executable(app-cmake "$work/app.c")
target_link_libraries(app-cmake PRIVATE Quenlix::quenlix)
CMAKE
cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake/build" >/dev/null

status=0
for app in "$work/app-pkgconfig" "$work/cmake/build/app-cmake"; do
  out=$(QUENLIX_DEVICES=sim:0,sim:1 LD_LIBRARY_PATH="$prefix/lib" "$app")
  expected=$'board 0: serial QLX1610000000\nboard 1: serial QLX1610000001'
  if [ "$out" != "$expected" ]; then
    printf '%s printed:\n%s\nexpected:\n%s\n' "$(basename "$app")" "$out" "$expected" >&2
    status=1
  fi
done

# The installed programs find the installed libraries by themselves (no LD_LIBRARY_PATH):
# quenlix-acq answers --help and takes a short run on a simulated board, and every library
# tavrel needs is found (it is not started: it needs a display).
acq=$prefix/bin/quenlix-acq
if ! out=$(env -u LD_LIBRARY_PATH "$acq" --help 2>&1); then
  printf 'installed quenlix-acq --help failed:\n%s\n' "$out" >&2
  status=1
elif ! out=$(QUENLIX_DEVICES=sim:0/paced=0/pattern=0 env -u LD_LIBRARY_PATH "$acq" \
  --channels 0-1 --scans 100 -o "$work/run.csv" 2>&1); then
  printf 'installed quenlix-acq run failed:\n%s\n' "$out" >&2
  status=1
else
  # Codes of the counter pattern: scan s holds 2s and 2s+1.
  expected=$(
    echo "b0_ch0,b0_ch1"
    for ((s = 0; s < 100; s++)); do echo "$((2 * s)),$((2 * s + 1))"; done
    echo "# complete: 100 scans"
  )
  if [ "$(cat "$work/run.csv")" != "$expected" ]; then
    printf 'installed quenlix-acq wrote:\n%s\nexpected:\n%s\n' "$(head -n 5 "$work/run.csv")" \
      "$(head -n 5 <<<"$expected")" >&2
    status=1
  fi
fi
# The Python package lies where the prefix's Python looks (lib/python3.X/dist-packages for a
# prefix other than /usr) and imports from there, with the installed libraries.
if [ -d "$prefix/lib/python3" ] || [ -n "$(find "$prefix/lib" -maxdepth 1 -name 'python3*')" ]; then
  site=$prefix/$(/usr/bin/python3 -c 'import sys; print("lib/python%d.%d/dist-packages" % sys.version_info[:2])')
  if [ ! -f "$site/quenlix/__init__.py" ]; then
    printf 'the Python package is not in %s:\n%s\n' "$site" "$(find "$prefix/lib" -name __init__.py)" >&2
    status=1
  elif ! out=$(cd "$work" && QUENLIX_DEVICES=sim:0 PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 \
    env -u LD_LIBRARY_PATH /usr/bin/python3 -c 'import quenlix, sys; print(quenlix.__file__)' 2>&1) ||
    [ "${out#"$site/"}" = "$out" ]; then
    printf 'the installed Python package does not import from %s:\n%s\n' "$site" "$out" >&2
    status=1
  fi
fi
# For /usr and /usr/local, the directory install_dir.py names is on Debian's sys.path itself.
for system_prefix in /usr /usr/local; do
  dir=$system_prefix/$(/usr/bin/python3 "$(dirname "$0")/../python/install_dir.py" "$system_prefix")
  if ! /usr/bin/python3 -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$dir"; then
    echo "the package would go to $dir, which is not on /usr/bin/python3's sys.path" >&2
    status=1
  fi
done
if [ -e "$prefix/bin/tavrel" ]; then
  libs=$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$prefix/bin/tavrel" 2>&1)
  if grep -q 'not found' <<<"$libs" || ! grep -q "libquenlix.so.1 => $prefix/" <<<"$libs"; then
    printf 'installed tavrel does not find its libraries:\n%s\n' "$libs" >&2
    status=1
  fi
fi
exit $status
