#!/usr/bin/env bash
# Copies of the samples on the way from the library's buffer to where they are used: every
# memcpy and memmove of 4 KiB or more, counted by the object that called it (an LD_PRELOAD
# shim built here with cc), for quenlix-acq's outputs and the Python package on simulated
# boards. Prints "name: value unit" lines: bytes each object copied per byte the library copied
# out of its buffer (Quenlix_Read_DllData and the pre-trigger reads, in libquenlix: the one
# copy every sample takes). quenlix-acq and _core are the tool and the layer; libhdf5 and libz
# are HDF5's and zlib's (zlib's own are its deflate window). An object that copied nothing
# has no line. Copies under 4 KiB (raw rows of several boards interleaved scan by scan, CSV
# cells) and the simulated boards' own transfers (libquenlix-platform) are left out.
# The Redis path: quenlix-acq --publish into a redis-server of its own on a free loopback port,
# and the central store (python3 -m quenlix.store) writing it into an HDF5 file: both processes'
# copies, the store's interpreter (python3: the bytes of each entry read) too, and per object
# its total ("copies_redis_to_central_file_total" is the path's every copy in user space; the
# kernel's socket copies are not memcpy and are not counted).
# Usage: bench/count_copies.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/shim.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static struct { char name[96]; unsigned long long bytes; } slot[32];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static void* (*real_memcpy)(void*, const void*, size_t);
static void* (*real_memmove)(void*, const void*, size_t);
static __thread int inside;
static void count(void* caller, size_t n) {
  if (n < 4096 || inside) return;
  inside = 1;
  Dl_info info;
  const char* name = dladdr(caller, &info) && info.dli_fname ? info.dli_fname : "?";
  const char* base = strrchr(name, '/') ? strrchr(name, '/') + 1 : name;
  char key[96];
  snprintf(key, sizeof key, "%.*s", (int)strcspn(base, "."), base);
  pthread_mutex_lock(&lock);
  for (int i = 0; i < 32; ++i) {
    if (!slot[i].name[0]) snprintf(slot[i].name, sizeof slot[i].name, "%s", key);
    if (!strcmp(slot[i].name, key)) { slot[i].bytes += n; break; }
  }
  pthread_mutex_unlock(&lock);
  inside = 0;
}
static void* move(void* d, const void* s, size_t n) {
  unsigned char* dd = d; const unsigned char* ss = s;
  if (dd > ss) while (n--) dd[n] = ss[n]; else for (size_t i = 0; i < n; ++i) dd[i] = ss[i];
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  count(__builtin_return_address(0), n);
  return real_memcpy ? real_memcpy(d, s, n) : move(d, s, n);
}
void* memmove(void* d, const void* s, size_t n) {
  count(__builtin_return_address(0), n);
  return real_memmove ? real_memmove(d, s, n) : move(d, s, n);
}
__attribute__((constructor)) static void start(void) {
  inside = 1;
  real_memcpy = dlsym(RTLD_NEXT, "memcpy");
  real_memmove = dlsym(RTLD_NEXT, "memmove");
  inside = 0;
}
__attribute__((destructor)) static void end(void) {
  inside = 1;
  FILE* f = fopen(getenv("COUNT_OUT"), "a");
  for (int i = 0; f && i < 32 && slot[i].name[0]; ++i) fprintf(f, "%s %llu\n", slot[i].name, slot[i].bytes);
  if (f) fclose(f);
}
EOF
cc -O2 -shared -fPIC -o "$work/shim.so" "$work/shim.c" -ldl -lpthread

# report NAME [KEEP]: one line per object that copied, in bytes per byte the library copied
# out (the objects of every process that ran since, added up); KEEP: also the interpreter's.
report() {
  sort "$work/out" | awk -v name="$1" -v keep="${2:-}" '
    { bytes[$1] += $2 }
    END {
      for (o in bytes) {
        if (o == "libquenlix" || o == "libquenlix-platform" || (o == "python3" && !keep)) continue
        printf "copies_%s_%s: %.2f x the library'"'"'s copy\n", name, o, bytes[o] / bytes["libquenlix"]
      }
    }' | sort
  : >"$work/out"
}

acq() {  # NAME DEVICES ARGS...
  local name=$1 devices=$2
  shift 2
  (cd "$work" && QUENLIX_DEVICES=$devices COUNT_OUT="$work/out" LD_PRELOAD="$work/shim.so" \
    "$build/tools/quenlix-acq/quenlix-acq" -q "$@" >/dev/null)
  report "$name"
}

one=sim:0/pattern=1/paced=0/log=0
four=$one,sim:1/pattern=1/paced=0/log=0,sim:2/pattern=1/paced=0/log=0,sim:3/pattern=1/paced=0/log=0
history=sim:0/pattern=0/paced=0/log=0/trigger_after=100000
two_history=$history,${history/sim:0/sim:1}
: >"$work/out"
acq raw_1_board "$one" --scans 1000000 -o run.bin
acq raw_4_boards "$four" --scans 250000 -o run.bin
acq csv_1_board "$one" --scans 100000 -o run.csv
acq hdf5_deflate1 "$four" --scans 250000 -o run.h5
acq hdf5_uncompressed "$four" --scans 250000 --compress 0 -o run.h5
# 100,000 scans of history in memory for 131,072, and 100,000 after the trigger.
acq raw_2_boards_history "$two_history" --pre-memory 2 --trigger level+ --scans 100000 -o run.bin
# Ring runs of 2 s behind a paced board.
acq ring_raw_1_board "${one/paced=0/paced=1}" --ring 2 --scans 65536 -o run.bin
acq ring_hdf5_deflate1 "${one/paced=0/paced=1}" --ring 2 --scans 65536 -o run.h5

cat >"$work/acquire.py" <<'EOF'
import sys
import quenlix
boards, kind = int(sys.argv[1]), sys.argv[2]
history = kind == "history"
knobs = "/pattern=0/paced=%d/log=0" % (kind == "stream")
knobs += "/trigger_after=100000" if history else ""
with quenlix.open(",".join(f"sim:{b}{knobs}" for b in range(boards))) as q:
    if kind == "stream":
        q.configure(ring=True, transfer_size=10)
        for block in q.stream(262144, seconds=2.0):
            pass
    elif history:
        q.configure(channels=range(16), pre_memory=2, trigger="level+")
        q.acquire(100000)
    else:
        q.configure(channels=range(16))
        q.acquire(250000)
EOF
python() {  # NAME BOARDS none|history|stream
  PYTHONPATH="$build/python" QUENLIX_DEVICES='' COUNT_OUT="$work/out" LD_PRELOAD="$work/shim.so" \
    /usr/bin/python3 "$work/acquire.py" "$2" "$3"
  report "$1"
}
python python_acquire_4_boards 4 none
python python_acquire_2_boards_history 2 history
python python_stream_4_boards 4 stream

# The Redis path: the board to the central file, through quenlix-acq --publish and the store.
if command -v redis-server >/dev/null; then
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
    >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do
    [ "$(redis-cli -p "$port" PING 2>/dev/null)" = PONG ] && break
    sleep 0.05
  done
  : >"$work/out"
  # Paced boards, 2 s: Redis takes every block (unpaced ones outrun it, and the publisher
  # drops the oldest).
  (cd "$work" && QUENLIX_DEVICES=${four//paced=0/paced=1} COUNT_OUT="$work/out" \
    LD_PRELOAD="$work/shim.so" "$build/tools/quenlix-acq/quenlix-acq" -q --scans 31250 \
    --publish "redis://127.0.0.1:$port" --publish-host copies >/dev/null)
  PYTHONPATH="$build/python" COUNT_OUT="$work/out" LD_PRELOAD="$work/shim.so" \
    /usr/bin/python3 -m quenlix.store "redis://127.0.0.1:$port" -o "$work/central.h5" \
    --timeout 1 >/dev/null
  kill "$server"
  wait "$server" 2>/dev/null || true
  cp "$work/out" "$work/path"
  report redis_to_central_file keep
  awk '{ if ($1 == "libquenlix") lib = $2; else if ($1 != "libquenlix-platform") all += $2 }
       END { printf "copies_redis_to_central_file_total: %.2f x the library'"'"'s copy\n", all / lib }' \
    "$work/path"
fi
