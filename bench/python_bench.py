"""The quenlix Python package: a single run into numpy beside the same run through the C++
layer in the same process, and a stream of 16 paced boards on a simulated USB 2.0 bus read by a
Python consumer. Prints "name: value unit" lines.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--quick]
"""

import resource
import sys
import time

import quenlix


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def single_run(scans, rounds):
    devices = ",".join(f"sim:{b}/pattern=0/paced=0/log=0" for b in range(4))
    with quenlix.open(devices) as boards:
        boards.configure(channels=range(16))
        best_python = best_native = float("inf")
        for _ in range(rounds):
            start = time.perf_counter()
            run = boards.acquire(scans)
            best_python = min(best_python, time.perf_counter() - start)
            del run
            best_native = min(best_native, boards._core._acquire_native(scans))
    print(f"acquire_4x{scans}x16_python: {best_python:.3f} s")
    print(f"acquire_4x{scans}x16_cpp_layer: {best_native:.3f} s")
    print(f"acquire_python_over_cpp: {best_python / best_native:.2f} x")


def stream(seconds):
    bus = "/pattern=0/paced=1/log=0/usb_latency_us=125/usb_bytes_per_us=40"
    devices = ",".join(f"sim:{b}{bus}" for b in range(16))
    with quenlix.open(devices) as boards:
        boards.configure(ring=True, transfer_size=10)
        scans = lost = blocks = 0
        means = 0.0
        cpu = cpu_seconds()
        consumer = time.thread_time()
        start = time.perf_counter()
        for block in boards.stream(262144, seconds=seconds):
            means += float(block.data.mean())
            scans += block.data.shape[1]
            lost += block.lost_scans
            blocks += 1
        wall = time.perf_counter() - start
        consumer = time.thread_time() - consumer
        cpu = cpu_seconds() - cpu
    print(f"stream_16_boards_scans: {scans} per board in {wall:.2f} s ({blocks} blocks)")
    print(f"stream_16_boards_lost_scans: {lost}")
    print(f"stream_16_boards_python_thread_cpu: {100 * consumer / wall:.1f} % of one core")
    print(f"stream_16_boards_process_cpu: {100 * cpu / wall:.1f} % of one core")


def main():
    quick = "--quick" in sys.argv
    single_run(200000 if quick else 1000000, 2 if quick else 3)
    stream(2.0 if quick else 10.0)


if __name__ == "__main__":
    main()
