"""A redis-server of a benchmark's own, on a free loopback port with nothing saved, and the CPU
time of processes, for bench/publish_bench.py and bench/store_bench.py."""

import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_cpu(pid):
    """User and system CPU seconds of process `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pinned(cores):
    """The command prefix that runs a command on `cores` only (none: on any core)."""
    return [] if not cores else ["taskset", "-c", ",".join(str(c) for c in cores)]


class Server:
    """A redis-server with its files in `folder`, on `cores` when given, in environment `env`
    (None: this process's). Raises RuntimeError when it does not answer within 10 s."""

    def __init__(self, folder, cores=None, env=None):
        self.port = free_port()
        self.url = f"redis://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            pinned(cores) + ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                             "--save", "", "--appendonly", "no", "--dir", folder,
                             "--protected-mode", "yes"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 10
        while self.cli("PING") != "PONG":
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("redis-server did not start")
            time.sleep(0.05)

    def cli(self, *command):
        done = subprocess.run(["redis-cli", "-p", str(self.port), *command],
                              capture_output=True, text=True)
        return done.stdout.strip()

    def cpu(self):
        return proc_cpu(self.process.pid)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
