"""Publishing to Redis Streams: what publishing 16 simulated boards at full rate (16 channels at
64 us, 8 MB/s) adds to quenlix-acq's CPU, the redis-server's CPU meanwhile, and the highest rate
at which one Python reader (quenlix.subscribe, every word checked) still loses nothing. Starts a
redis-server of its own on a free loopback port, nothing saved, and stops it. Prints
"name: value unit" lines.

    PYTHONPATH=build/python /usr/bin/python3 bench/publish_bench.py [--quick] [BUILD_DIR]

The CPU figures: quenlix-acq runs a ring of the 16 boards into a raw file, alternately with
and without --publish (the median of each); the reader's rate: blocks of the counter pattern
from bench/publish_load.cpp, the layer's publisher paced to a rate, every board's stream
trimmed to 1 s, read by a reader in a process of its own, at doubling rates until the reader
loses a block (Redis trimmed it before it was read: the reader fell over 1 s behind). The
reader also checks that each run's description names the blocks' channels. Last, the central
store (python3 -m quenlix.store) writes the same blocks at the 16 boards' rate into an HDF5
file, which is read back: every board's rows and every word of the pattern, or the benchmark
fails.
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

from redis_server import Server, proc_cpu

READER = r"""
import json, sys, time, resource
import numpy as np
import quenlix

url, boards, channels = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# The counter pattern repeats every 65536 words: a block is a window into one period.
words = np.arange(65536 + 65536 * 4, dtype=np.int64)
pattern = [((words + 0x1000 * b) & 0xFFFF).astype(np.uint16) for b in range(boards)]
ended, blocks, data_bytes, lost, bad, bad_runs = set(), 0, 0, 0, 0, 0
first = last = None
print("ready", flush=True)
with quenlix.subscribe(url, from_="start", timeout=30) as sub:
    for block in sub:
        last = time.monotonic()
        if first is None:
            first, cpu = last, resource.getrusage(resource.RUSAGE_SELF)
        behind = time.time_ns() - block.publish_time_ns
        lost += block.transport_lost
        if block.first_of_run and (block.run is None or len(block.run["channels"]) != channels):
            bad_runs += 1  # a description the central store would refuse the blocks of
        if block.end_of_run:
            ended.add(block.board)
            if len(ended) == boards:
                break
            continue
        n = block.data.size
        at = (block.first_scan * channels) % 65536
        if n <= len(pattern[0]) - at:
            bad += int(np.count_nonzero(block.data.reshape(-1) != pattern[block.board][at:at + n]))
        else:
            bad += n  # larger than the bench sends
        blocks += 1
        data_bytes += 2 * n
    malformed = sub.malformed
end = resource.getrusage(resource.RUSAGE_SELF)
used = (end.ru_utime + end.ru_stime) - (cpu.ru_utime + cpu.ru_stime) if first else 0.0
print(json.dumps({"blocks": blocks, "bytes": data_bytes, "transport_lost": lost, "bad_words": bad,
                  "bad_descriptions": bad_runs, "ended": len(ended), "malformed": malformed,
                  "cpu_s": used,
                  "wall_s": (last - first) if first else 0.0,
                  "behind_s": behind / 1e9 if first else 0.0}))
"""


def run_acq(acq, folder, seconds, url, server):
    """One ring run of 16 paced boards into a raw file, publishing to `url` unless None.
    Returns (CPU seconds of quenlix-acq, wall seconds, the server's CPU seconds, summary)."""
    devices = ",".join(f"sim:{b}/pattern=0/paced=1/log=0" for b in range(16))
    path = os.path.join(folder, "run.bin")
    command = [acq, "--quiet", "--json", "--ring", str(seconds), "--scans", "262144", "-o", path]
    if url is not None:
        command += ["--publish", url, "--publish-host", "bench"]
    env = dict(os.environ, QUENLIX_DEVICES=devices)
    server_cpu = server.cpu()
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE)
    publisher_cpu = 0.0
    out = b""
    os.set_blocking(process.stdout.fileno(), False)
    while True:  # the publisher thread's own CPU, as last seen
        publisher_cpu = max(publisher_cpu, thread_cpu(process.pid, "qx-publisher"))
        out += process.stdout.read() or b""
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid == process.pid:
            break
        time.sleep(0.1)
    out += process.stdout.read() or b""
    process.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    server_cpu = server.cpu() - server_cpu
    summary = json.loads(out)
    os.unlink(path)
    os.unlink(path + ".json")
    if process.returncode != 0 or summary["lost_scans"] != 0:
        raise RuntimeError(f"quenlix-acq failed or lost scans: {summary}")
    return usage.ru_utime + usage.ru_stime, wall, server_cpu, publisher_cpu, summary


def thread_cpu(pid, name):
    """CPU seconds of the threads of process `pid` called `name` (0 when there is none)."""
    total = 0.0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    total += proc_cpu(f"{pid}/task/{tid}")
    except OSError:
        pass  # the process or thread ended meanwhile
    return total


def acquisition_cpu(acq, folder, server, seconds, rounds):
    without, with_, server_share, thread = [], [], [], []
    for _ in range(rounds):
        cpu, _, _, _, _ = run_acq(acq, folder, seconds, None, server)
        without.append(cpu / seconds)
        cpu, _, server_cpu, publisher_cpu, summary = run_acq(acq, folder, seconds, server.url,
                                                             server)
        published = summary["publish"]
        if published["dropped"] or published["outages"]:
            raise RuntimeError(f"the publisher dropped blocks: {published}")
        with_.append(cpu / seconds)
        server_share.append(server_cpu / seconds)
        thread.append(publisher_cpu / seconds)
        server.cli("FLUSHALL")
    rate = 16 * 16 * 2 / 64e-6 / 1e6
    print(f"publish_16_boards_rate: {rate:.1f} MB/s")
    print(f"acq_16_boards_cpu_without_publish: {100 * statistics.median(without):.1f} % of one core")
    print(f"acq_16_boards_cpu_with_publish: {100 * statistics.median(with_):.1f} % of one core")
    added = statistics.median(with_) - statistics.median(without)
    print(f"acq_16_boards_publish_added_cpu: {100 * added:.1f} % of one core")
    print(f"acq_16_boards_publisher_thread_cpu: {100 * statistics.median(thread):.1f} % of one "
          "core")
    print(f"redis_server_cpu_16_boards: {100 * statistics.median(server_share):.1f} % of one core")


def reader_at(load, server, rate, seconds, env):
    """One reader of blocks published at `rate` MB/s: its report, the publisher's, the server's
    CPU share."""
    server.cli("FLUSHALL")
    reader = subprocess.Popen([sys.executable, "-c", READER, server.url, "16", "16"], env=env,
                              stdout=subprocess.PIPE, text=True)
    reader.stdout.readline()  # ready
    server_cpu = server.cpu()
    publisher = subprocess.run([load, server.url, f"r{rate:g}", str(rate), str(seconds), "1"],
                               capture_output=True, text=True, timeout=seconds + 60)
    server_cpu = server.cpu() - server_cpu
    out, _ = reader.communicate(timeout=60)
    if publisher.returncode != 0:
        raise RuntimeError(publisher.stderr)
    return json.loads(out.strip().splitlines()[-1]), json.loads(publisher.stdout), \
        server_cpu / seconds


def reader_rate(load, server, seconds, top):
    """Doubles the rate from that of 16 boards until the reader loses something or `top`
    times that rate was read whole."""
    env = dict(os.environ)
    board_rate = 16 * 16 * 2 / 64e-6 / 1e6
    best = 0
    times = 1
    while times <= top:
        rate = board_rate * times
        got, sent, server_share = reader_at(load, server, rate, seconds, env)
        if got["bad_descriptions"]:
            raise RuntimeError(f"{got['bad_descriptions']} run descriptions do not name the "
                               "blocks' 16 channels")
        whole = (got["transport_lost"] == 0 and got["bad_words"] == 0 and got["malformed"] == 0
                 and got["ended"] == 16 and sent["dropped"] == 0
                 and got["blocks"] == sent["published"])
        # Over the time the publisher sent: the reader finds new streams within 0.5 s, then
        # reads what they hold.
        mbps = got["bytes"] / sent["wall_s"] / 1e6
        cpu = 100 * got["cpu_s"] / got["wall_s"] if got["wall_s"] > 0 else 0
        name = f"reader_{times}x_16_boards"
        print(f"{name}_published: {rate:.1f} MB/s")
        print(f"{name}_received: {mbps:.1f} MB/s")
        print(f"{name}_reader_behind_at_end: {1000 * got['behind_s']:.0f} ms")
        print(f"{name}_lost_blocks: {got['transport_lost'] + sent['dropped']} of "
              f"{sent['blocks']}")
        print(f"{name}_wrong_words: {got['bad_words']}")
        print(f"{name}_reader_cpu: {cpu:.1f} % of one core")
        print(f"{name}_publisher_cpu: {100 * sent['cpu_s'] / sent['wall_s']:.1f} % of one core")
        print(f"{name}_server_cpu: {100 * server_share:.1f} % of one core")
        if not whole:
            break
        best = times
        times *= 2
    print(f"reader_highest_rate_without_loss: {best * board_rate:.1f} MB/s")
    print(f"reader_highest_rate_over_16_boards: {best} x"
          f"{' (the highest tried)' if best == top else ''}")


def store_stage(load, server, folder, seconds):
    """The central store writing what the load publishes at the 16 boards' rate (each stream
    trimmed to 60 s: the store may fall behind, not lose), then the file read back: every
    board's rows, the counter pattern word for word, and the run complete without gaps."""
    import h5py
    import numpy as np

    server.cli("FLUSHALL")
    boards, channels, rows = 16, 16, 1024
    rate = boards * channels * 2 / 64e-6 / 1e6
    path = os.path.join(folder, "central.h5")
    env = dict(os.environ)
    env.pop("HDF5_USE_FILE_LOCKING", None)
    said = tempfile.TemporaryFile(mode="w+")  # the store's summary and messages
    store = subprocess.Popen([sys.executable, "-m", "quenlix.store", server.url, "-o", path,
                              "--hosts", "store", "--timeout", "3"], env=env,
                             stdout=said, stderr=subprocess.STDOUT)
    sent = subprocess.run([load, server.url, "store", str(rate), str(seconds), "60",
                           str(boards), str(channels), str(rows)],
                          capture_output=True, text=True, timeout=seconds + 60)
    if sent.returncode != 0:
        store.kill()
        raise RuntimeError(sent.stderr)
    sent = json.loads(sent.stdout)
    # It ends 3 s after the last block it read; its own CPU from its exit.
    _, status, usage = os.wait4(store.pid, 0)
    store.returncode = os.waitstatus_to_exitcode(status)
    store_cpu = usage.ru_utime + usage.ru_stime
    said.seek(0)
    out = said.read()
    if store.returncode != 0:
        raise RuntimeError(f"the store failed: {out}")
    expected = sent["blocks"] // boards * rows
    problems = []
    wrong = 0
    with h5py.File(path, "r") as f:
        if "store" not in f:
            raise RuntimeError(f"the store wrote no group for the load's run: {out}")
        group = f["store"]
        if int(group["complete"][()]) != 1 or group["gaps"].shape[0] != 0:
            problems.append(f"the run is not complete without gaps: {out}")
        words = np.arange(expected * channels, dtype=np.int64).reshape(expected, channels)
        for b in range(boards):
            data = group[f"board_{b}/input"][()]
            if data.shape != (expected, channels):
                problems.append(f"board {b} has {data.shape}, not {(expected, channels)}")
                continue
            wrong += int(np.count_nonzero(data != ((words + 0x1000 * b) & 0xFFFF)))
    os.unlink(path)
    print(f"store_16_boards_published: {rate:.1f} MB/s for {seconds} s "
          f"({sent['published']} of {sent['blocks']} blocks)")
    print(f"store_16_boards_rows_per_board: {expected if not problems else 'WRONG'}")
    print(f"store_16_boards_wrong_words: {wrong}")
    print(f"store_16_boards_store_cpu: {100 * store_cpu / seconds:.1f} % of one core (over the "
          f"{seconds} s published)")
    if sent["dropped"] or problems or wrong:
        raise RuntimeError("the store's file is not what was published: "
                           + "; ".join(problems + [f"{wrong} wrong words",
                                                   f"{sent['dropped']} blocks dropped"]))


def main():
    quick = "--quick" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--quick"]
    build = args[0] if args else "build"
    acq = os.path.join(build, "tools/quenlix-acq/quenlix-acq")
    load = os.path.join(build, "bench/quenlix-publish-load")
    if shutil.which("redis-server") is None:
        sys.exit("redis-server is not installed (scripts/setup.sh installs it)")
    with tempfile.TemporaryDirectory() as folder:
        server = Server(folder, env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        try:
            acquisition_cpu(acq, folder, server, 4 if quick else 10, 1 if quick else 3)
            reader_rate(load, server, 2 if quick else 4, 8 if quick else 32)
            store_stage(load, server, folder, 2 if quick else 4)
        finally:
            server.stop()


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
