#!/usr/bin/env bash
# Builds the API reference:   scripts/api-docs.sh [OUTDIR]   (default build/api-docs)
#   OUTDIR/c/html/index.html       the C library and the acquisition layer (Doxygen)
#   OUTDIR/python/index.html       the Python package (Sphinx with autodoc)
# Warnings are errors in both: an undocumented export, declaration, parameter or public Python
# name fails the build (exit status 1). The Python package is taken from build/, built first if
# it is not there.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/api-docs}
mkdir -p "$out"
out=$(cd "$out" && pwd)
for tool in doxygen /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "api-docs: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
/usr/bin/python3 -c 'import sphinx' 2>/dev/null || { echo "api-docs: python3-sphinx is missing; run scripts/setup.sh" >&2; exit 1; }
version=$(sed -nE 's/^project\(Quenlix VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# The C headers: the reference, then the C library's parameters (every one named by \param).
rm -rf "$out/c"
if ! QX_VERSION=$version QX_DOXYGEN_OUT=$out/c doxygen docs/api/Doxyfile; then
  echo "api-docs: Doxygen found undocumented or malformed declarations (above)" >&2
  status=1
fi
if ! { cat docs/api/Doxyfile
  echo "INPUT = library/include"
  echo "GENERATE_HTML = NO"
  echo "GENERATE_XML = YES"
  echo "WARN_NO_PARAMDOC = YES"
} | QX_VERSION=$version QX_DOXYGEN_OUT=$work/params doxygen -; then
  echo "api-docs: Doxygen found undocumented parameters of the library's exports (above)" >&2
  status=1
fi

# Every export declared with its own /** block: Doxygen says nothing of a function that has
# none in a header without a \file block.
if ! /usr/bin/python3 - library/include/quenlix.h <<'PY'
import re
import sys

text = open(sys.argv[1], encoding="utf-8").read()
bare = []
for match in re.finditer(r"^QUENLIX_API\b[^(]*?(\w+)\(", text, re.M):
    before = text[:match.start()].rstrip()
    start = before.rfind("/*")
    if not before.endswith("*/") or not before.startswith("/**", start):
        bare.append(match.group(1))
for name in bare:
    print(f"{sys.argv[1]}: {name} is declared without a /** comment", file=sys.stderr)
sys.exit(1 if bare else 0)
PY
then
  echo "api-docs: exports without their documentation (above)" >&2
  status=1
fi
# The Python package, from the build (its compiled module with it).
if [ ! -f build/python/quenlix/__init__.py ] || ! ls build/python/quenlix/_core*.so >/dev/null 2>&1; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "${QX_JOBS:-$(nproc)}" --target _core >/dev/null
fi
cmake -S . -B build >/dev/null  # copies the package's current sources into build/python
cp -r docs/api/python "$work/python"
rm -rf "$out/python"
if ! PYTHONPATH=$PWD/build/python PYTHONDONTWRITEBYTECODE=1 QUENLIX_DEVICES= \
  /usr/bin/python3 -m sphinx -W --keep-going -q -b html -d "$work/doctrees" "$work/python" \
  "$out/python"; then
  echo "api-docs: Sphinx found undocumented names or malformed docstrings (above)" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "api-docs: $out/c/html/index.html and $out/python/index.html"
exit "$status"
