"""The central store at rising rates: four publishers (bench/publish_load.cpp, each a host of 4
boards x 16 channels in blocks of 8192 rows, the counter pattern) into a redis-server of its own
on a free loopback port (nothing saved), the store (python3 -m quenlix.store) writing them into
one HDF5 file, which is read back: every board's rows, every word of the pattern, the rows and
gaps adding up to what was published, and the blocks the store counts as lost in transport
accounting for every gap (the publishers drop nothing: what is lost is what Redis trimmed).
Prints "name: value unit" lines, per rate: the store's rate, how far behind it ended, its CPU
per MB, its peak memory and the blocks lost, beside the layer's HDF5 writer (the one
quenlix-acq writes with) on the same data and compression in a process of its own.

    PYTHONPATH=build/python /usr/bin/python3 bench/store_bench.py [--quick] [--runs N]
        [--compress N] [BUILD_DIR]

After the ladder: the rung at twice the highest rate the store wrote (it must still write at
least 90 % of that, its memory bounded), and 1, 2 and 4 stores side by side, each with its own
--hosts, file and redis-server, each store on a core of its own (taskset), each offered 1.25
times the highest rate one store wrote: their rates added up. Each publisher's stream is trimmed to TRIM_SECONDS, so a store that falls
behind loses what Redis trims, and counts it.
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from redis_server import Server, pinned, proc_cpu

HOSTS = 4
BOARDS = 4
CHANNELS = 16
ROWS = 8192  # a block's rows: quenlix-acq's at its default transfer size (code 13)
TRIM_SECONDS = 2.0
TIMEOUT = 2.0  # the store ends this long after its last block

# The layer's writer alone (quenlix-acq's) on the blocks a store wrote, in blocks of the same
# rows, with the flushes of a run at the rung's rate: CPU seconds of the writing, as JSON.
WRITER = r"""
import json, resource, sys
import numpy as np
from quenlix import _core
path, rows, block, level, description, per_second = (
    sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
    int(sys.argv[6]))
run = json.loads(description)
channels = len(run["channels"])
# The words the load sent, every block in memory of its own as the store gets it.
scans = np.arange(rows, dtype=np.int64)[:, None] * channels + np.arange(channels)[None, :]
boards = [((scans + 0x1000 * b) & 0xFFFF).astype(np.uint16) for b in range(len(run["boards"]))]
del scans
start = resource.getrusage(resource.RUSAGE_SELF)
f = _core.Hdf5File(path, run, level, "bench")
due = per_second
for first in range(0, rows, block):
    f.append_boards([b[first:first + block] for b in boards])
    # quenlix-acq writes the chunk in part once a second of its run: as many rows go by
    # between those flushes as the host sends in a second at the rung's rate.
    if first + block >= due:
        f.flush()
        due += per_second
f.finish()
end = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"cpu_s": (end.ru_utime + end.ru_stime) - (start.ru_utime + start.ru_stime)}))
"""


def check_group(group, total_rows):
    """Every word of every board of a host's group, the rows and gaps adding up to the run's
    `total_rows`. Returns (rows, gap scans, wrong words)."""
    gaps = group["gaps"][()]
    keep = np.ones(total_rows, dtype=bool)
    for at, lost in gaps:
        keep[at:at + lost] = False
    kept = np.flatnonzero(keep)
    wrong = 0
    for b in range(BOARDS):
        data = group[f"board_{b}/input"]
        if data.shape != (len(kept), CHANNELS):
            return data.shape[0], int(total_rows - len(kept)), -1
        step = 1 << 18
        for start in range(0, len(kept), step):
            scans = kept[start:start + step].astype(np.int64)
            expected = ((scans[:, None] * CHANNELS + np.arange(CHANNELS)[None, :] + 0x1000 * b)
                        & 0xFFFF).astype(np.uint16)
            wrong += int(np.count_nonzero(data[start:start + step] != expected))
    return len(kept), int(total_rows - len(kept)), wrong


def one_rung(load, folder, rate, seconds, level, stores=1, cores=None):
    """`rate` MB/s in all from HOSTS publishers for `seconds`, stored by `stores` stores (each
    its share of the hosts, pinned to a core of its own when `cores` names them). Returns a
    dict of the figures; raises RuntimeError when a file is not what was published."""
    # One server for all, or with several stores one each (a server is one thread: at these
    # rates it, not the stores, would be what is measured).
    servers = [Server(folder, cores and [cores["servers"][s]]) for s in range(stores)]
    env = dict(os.environ)
    env.pop("QUENLIX_REDIS_PASSWORD", None)
    env["HDF5_USE_FILE_LOCKING"] = "FALSE"
    hosts = [f"h{k}" for k in range(HOSTS)]
    try:
        procs = []
        for s in range(stores):
            mine = hosts[s::stores]
            path = os.path.join(folder, f"central{s}.h5")
            if os.path.exists(path):
                os.unlink(path)
            said = tempfile.TemporaryFile(mode="w+")
            store = subprocess.Popen(
                pinned(cores and [cores["stores"][s]]) +
                [sys.executable, "-m", "quenlix.store", servers[s].url, "-o", path, "--hosts",
                 ",".join(mine), "--timeout", str(TIMEOUT), "--compress", str(level)],
                env=env, stdout=said, stderr=subprocess.STDOUT)
            procs.append((store, path, mine, said))
        time.sleep(1.0)  # the stores are reading (and past their imports)
        cpu0 = [proc_cpu(p[0].pid) for p in procs]
        start = time.monotonic()
        loads = [subprocess.Popen(
            pinned(cores and cores["load"]) +
            [load, servers[k % stores].url, host, str(rate / HOSTS), str(seconds),
             str(TRIM_SECONDS), str(BOARDS), str(CHANNELS), str(ROWS)], stdout=subprocess.PIPE,
            text=True)
            for k, host in enumerate(hosts)]
        sent = {host: json.loads(p.communicate(timeout=seconds + 120)[0])
                for host, p in zip(hosts, loads)}
        published_end = time.monotonic()
        results = []
        for (store, path, mine, said), c0 in zip(procs, cpu0):
            _, status, usage = os.wait4(store.pid, 0)
            store.returncode = os.waitstatus_to_exitcode(status)
            ended = time.monotonic()
            said.seek(0)
            out = said.read()
            if store.returncode != 0:
                raise RuntimeError(f"the store failed: {out}")
            results.append((path, mine, usage, c0, ended, out))
    finally:
        for server in servers:
            server.stop()

    import h5py

    figures = {"rate": rate, "seconds": seconds, "stores": stores, "written_mb": 0.0,
               "lost_blocks": 0, "gap_scans": 0, "wrong": 0, "cpu_s": 0.0, "peak_mib": 0.0,
               "behind_s": 0.0, "store_mb_s": 0.0, "dropped": 0, "writer_cpu_s": 0.0}
    for path, mine, usage, c0, ended, out in results:
        active = max(1e-3, ended - TIMEOUT - start)
        written = 0
        with h5py.File(path, "r") as f:
            for host in mine:
                if host not in f:
                    raise RuntimeError(f"no group for {host}: {out}")
                g = f[host]
                state = json.loads(g.attrs["store_state"])
                total = sent[host]["blocks"] // BOARDS * ROWS
                rows, gap_scans, wrong = check_group(g, total)
                lost = [state["boards"][str(b)]["lost_blocks"] for b in range(BOARDS)]
                # Every gap is blocks some board lost in transport, counted; none more.
                if wrong != 0 or not (max(lost) * ROWS <= gap_scans <= sum(lost) * ROWS):
                    raise RuntimeError(f"{host}: {rows} rows, {gap_scans} scans in gaps, "
                                       f"{wrong} wrong words, lost blocks {lost}: {out}")
                if int(g["complete"][()]) != 1:
                    raise RuntimeError(f"{host}'s group is not complete: {out}")
                figures["lost_blocks"] += sum(lost)
                figures["gap_scans"] += gap_scans
                figures["dropped"] += sent[host]["dropped"]
                written += rows * BOARDS * CHANNELS * 2
        mb = written / 1e6
        figures["written_mb"] += mb
        figures["store_mb_s"] += mb / active
        cpu = (usage.ru_utime + usage.ru_stime) - c0
        figures["cpu_s"] += cpu
        figures["peak_mib"] = max(figures["peak_mib"], usage.ru_maxrss / 1024)
        figures["behind_s"] = max(figures["behind_s"], ended - TIMEOUT - published_end)
        # The layer's writer on as many rows of the same data, alone.
        rows_per_host = int(written / (BOARDS * CHANNELS * 2) / len(mine)) // ROWS * ROWS
        per_second = int(rate * 1e6 / HOSTS / (BOARDS * CHANNELS * 2))
        for host in mine:
            figures["writer_cpu_s"] += writer_cpu(folder, rows_per_host, level, env, per_second)
        os.unlink(path)
    return figures


def writer_cpu(folder, rows, level, env, per_second):
    run = {"tool": "bench", "invocation": "bench", "start_time_utc": "2026-01-01T00:00:00Z",
           "host_name": "bench", "library_version": 0,
           "boards": [{"id": b, "serial": "", "firmware": -1} for b in range(BOARDS)],
           "channels": list(range(CHANNELS)), "range": 0, "range_volts": 10.24,
           "input_mode": "single_ended", "code": "straight_binary", "scale": 0.0003125,
           "offset": 32768.0, "units": "V", "sample_period_s": 1e-5, "trigger_row": 0,
           "first_row_time_s": 0.0, "ring": False, "rows": 0, "gaps": [], "lost_scans": 0,
           "complete": False, "interrupted": False,
           "settings": {"channels": list(range(CHANNELS)), "range": 0, "range_volts": 10.24,
                        "input_mode": "single_ended", "code": "straight_binary",
                        "trigger": "soft", "trigger_source": 0, "trigger_type": 0,
                        "level_low": 100, "level_high": 155, "pre_trigger_memory_code": 0,
                        "clock_source": 0, "period_us": 64, "external_clock_hz": 0,
                        "external_divider": 0, "scan_interval_us": 4,
                        "transfer_size_code": 13, "event_mask": -1, "ring": False}}
    path = os.path.join(folder, "writer.h5")
    done = subprocess.run([sys.executable, "-c", WRITER, path, str(rows), str(ROWS), str(level),
                           json.dumps(run), str(per_second)], env=env, capture_output=True,
                          text=True,
                          timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"the writer failed: {done.stderr}")
    os.unlink(path)
    return json.loads(done.stdout)["cpu_s"]


def spread(values, unit, digits=1):
    values = sorted(values)
    text = f"{statistics.median(values):.{digits}f} {unit}"
    if len(values) > 1:
        text += f" (runs {', '.join(f'{v:.{digits}f}' for v in values)})"
    return text


def report(name, rungs):
    """One line per figure of the rungs (the same setting, repeated runs)."""
    mb_cpu = [1000 * r["cpu_s"] / r["written_mb"] for r in rungs]
    writer = [1000 * r["writer_cpu_s"] / r["written_mb"] for r in rungs]
    ratio = [a / b for a, b in zip(mb_cpu, writer)]
    print(f"{name}_store_rate: {spread([r['store_mb_s'] for r in rungs], 'MB/s')}")
    print(f"{name}_behind_at_end: {spread([r['behind_s'] for r in rungs], 's', 2)}")
    print(f"{name}_store_cpu_per_mb: {spread(mb_cpu, 'ms', 2)}")
    print(f"{name}_writer_cpu_per_mb: {spread(writer, 'ms', 2)}")
    print(f"{name}_store_over_writer: {spread(ratio, 'x', 2)}")
    print(f"{name}_peak_memory: {spread([r['peak_mib'] for r in rungs], 'MiB', 0)}")
    print(f"{name}_blocks_lost: {spread([r['lost_blocks'] for r in rungs], 'blocks', 0)} of "
          f"{int(rungs[0]['rate'] * 1e6 * rungs[0]['seconds'] / (CHANNELS * 2 * ROWS))}, "
          f"every one counted as a gap; every word checked, 0 wrong")
    print(f"{name}_dropped_by_publishers: "
          f"{spread([r['dropped'] for r in rungs], 'blocks', 0)} (the rest Redis trimmed)")
    sys.stdout.flush()


def main():
    args = sys.argv[1:]
    if "--help" in args or "-h" in args:
        print(__doc__.strip())
        return
    quick = "--quick" in args
    runs = 3
    level = 1
    if "--runs" in args:
        runs = int(args[args.index("--runs") + 1])
    if "--compress" in args:
        level = int(args[args.index("--compress") + 1])
    rest = [a for i, a in enumerate(args) if not a.startswith("--")
            and (i == 0 or args[i - 1] not in ("--runs", "--compress"))]
    build = os.path.abspath(rest[0] if rest else "build")
    load = os.path.join(build, "bench", "quenlix-publish-load")
    if not os.path.exists(load):
        sys.exit(f"{load} is not built")
    if shutil.which("redis-server") is None:
        sys.exit("redis-server is not installed (scripts/setup.sh installs it)")
    seconds = 4 if quick else 6
    rates = [32, 128] if quick else [32, 128, 256, 512]
    print(f"machine: {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}); "
          f"{HOSTS} publishers x {BOARDS} boards x {CHANNELS} channels, blocks of {ROWS} rows, "
          f"{seconds} s a rung, streams trimmed to {TRIM_SECONDS} s, deflate {level}, "
          f"{runs} runs each")
    with tempfile.TemporaryDirectory() as folder:
        best = 0.0
        for rate in rates:
            rungs = [one_rung(load, folder, rate, seconds, level) for _ in range(runs)]
            report(f"store_{rate}_mb_s", rungs)
            best = max(best, max(r["store_mb_s"] for r in rungs))
        print(f"store_highest_rate: {best:.1f} MB/s")
        over = [one_rung(load, folder, 2 * best, seconds, level) for _ in range(runs)]
        report("store_twice_highest", over)
        kept = min(r["store_mb_s"] for r in over) / best
        print(f"store_twice_highest_keeps: {100 * kept:.0f} % of the highest rate (target >= 90 %)")
        cores = len(os.sched_getaffinity(0))
        # Each store offered more than one store takes, from a server of its own.
        per_store = 1.25 * best
        for stores in (1, 2, 4):
            if cores < 2 * stores + 2:
                print(f"stores_{stores}: skipped, {cores} cores")
                continue
            pins = {"stores": list(range(stores)),
                    "servers": list(range(stores, 2 * stores)),
                    "load": list(range(2 * stores, cores))}
            rungs = [one_rung(load, folder, per_store * stores, seconds, level, stores, pins)
                     for _ in range(runs)]
            report(f"stores_{stores}_on_{stores}_cores", rungs)


if __name__ == "__main__":
    main()
