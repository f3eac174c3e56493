"""Reading the HDF5 files: one channel over a whole run, and a stretch of every channel, in
the writer's chunks (one channel's rows each) beside chunks of every channel's rows (those of
format 2, 4096 and 16384 rows). 30 s of 16 channels at 64 us, deflate 1 with shuffle, a
waveform of a few sines with noise. Prints "name: value unit" lines.

    PYTHONPATH=build/python /usr/bin/python3 bench/hdf5_read_bench.py [--quick] [DIR]
"""

import os
import sys
import tempfile
import time

import h5py
import numpy as np

import quenlix


def waveform(rows, channels):
    t = np.arange(rows)[:, None] * 64e-6
    f = 5.0 + np.arange(channels)[None, :] * 3.0
    rng = np.random.default_rng(1)
    wave = 20000 * np.sin(2 * np.pi * f * t) + rng.normal(0, 30, (rows, channels))
    return (wave + 32768).astype(np.uint16)


def best(rounds, call):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    quick = "--quick" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--quick"]
    folder = args[0] if args else tempfile.mkdtemp(prefix="quenlix-hdf5-read-")
    rows, channels, rounds = (468750 // 6, 16, 3) if quick else (468750, 16, 5)
    seconds = rows * 64e-6
    data = waveform(rows, channels)
    with quenlix.open("sim:0/pattern=0/paced=0/log=0") as boards:
        boards.configure(channels=range(channels), period="64us")
        described = boards._core.describe(False, 0, rows, True, "bench")
    ours = os.path.join(folder, "format3.h5")
    start = time.perf_counter()
    f = quenlix._core.Hdf5File(ours, described, 1, "bench")
    f.append(data[None])
    f.finish()
    write = time.perf_counter() - start
    print(f"hdf5_write_{seconds:.0f}s_x{channels}: {write * 1e9 / data.size:.2f} ns/value, "
          f"file {os.path.getsize(ours) / data.nbytes:.2f} of the samples")
    files = {"channel_chunks": (ours, "run/board_0/input")}
    for chunk_rows in (4096, 16384):
        path = os.path.join(folder, f"rows{chunk_rows}.h5")
        with h5py.File(path, "w") as h:
            h.create_dataset("board_0", data=data, chunks=(chunk_rows, channels), shuffle=True,
                             compression="gzip", compression_opts=1)
        files[f"row_chunks_{chunk_rows}"] = (path, "board_0")
    stretch = 15625  # 1 s of every channel, from the middle of the run
    for name, (path, dataset) in files.items():
        # Each read in a file opened afresh: HDF5's chunk cache holds nothing of it yet.
        def read(rows_and_channels):
            with h5py.File(path, "r") as h:
                return h[dataset][rows_and_channels]

        channel = best(rounds, lambda: read(np.s_[:, 5]))
        every = best(rounds, lambda: read(np.s_[rows // 2:rows // 2 + stretch, :]))
        np.testing.assert_array_equal(read(np.s_[:, 5]), data[:, 5])
        print(f"hdf5_read_one_channel_{seconds:.0f}s_{name}: {channel * 1e3:.1f} ms")
        print(f"hdf5_read_1s_of_{channels}_channels_{name}: {every * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
