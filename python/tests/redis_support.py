"""A Redis server of the tests' own: on a free loopback port, nothing saved, stopped at the end.

The fixture `redis_server` skips the test, saying why, when redis-server or python3-redis is
not installed (scripts/setup.sh installs both).
"""

import os
import shutil
import signal
import socket
import subprocess
import time

import pytest


def free_port():
    """A loopback TCP port nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_env():
    """The server's environment: not the sanitizer runtime the tests may preload for the
    package, which the server was not built for."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class RedisServer:
    """redis-server on 127.0.0.1:port, started and stopped (or killed) on demand."""

    def __init__(self, port, folder, password=None, config=None):
        self.port = port
        self.folder = folder
        self.password = password  # --requirepass
        self.config = config  # a configuration file read first; the options here override it
        self.process = None

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}"

    def start(self):
        import redis

        self.process = subprocess.Popen(
            ["redis-server", *([str(self.config)] if self.config else []), "--port",
             str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
             str(self.folder), "--protected-mode", "yes",
             *(["--requirepass", self.password] if self.password else [])],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=server_env())
        client = self.client(socket_connect_timeout=0.2)
        deadline = time.monotonic() + 10
        while True:
            try:
                if client.ping():
                    break
            except redis.exceptions.ConnectionError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"redis-server did not answer on port {self.port}")
                time.sleep(0.02)
        client.close()

    def kill(self):
        """Ends the server at once, as a crash would: what it held is gone."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=10)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()

    def client(self, **options):
        import redis

        return redis.Redis(host="127.0.0.1", port=self.port, password=self.password, **options)


def started(tmp_path, password=None, config=None):
    """A RedisServer started on a free port (with the configuration file `config` under the
    options the tests need), or the test skipped saying what is missing."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed (scripts/setup.sh installs it)")
    pytest.importorskip("redis", reason="python3-redis is not installed (scripts/setup.sh)")
    for attempt in range(3):
        server = RedisServer(free_port(), tmp_path, password, config)
        try:
            server.start()
            return server
        except RuntimeError:
            # A server that exited at once may have lost its port to another process (tests
            # run side by side) between the choice and the start: once more on another.
            if server.process.poll() is None or attempt == 2:
                server.stop()
                raise


@pytest.fixture
def redis_server(tmp_path):
    server = started(tmp_path)
    yield server
    server.stop()


@pytest.fixture
def redis_server_with_password(tmp_path):
    """A server that wants the password "sesame" (the test's own, not a secret)."""
    server = started(tmp_path, password="sesame")
    yield server
    server.stop()


def publish_env(**extra):
    """The environment of a quenlix-acq run that publishes: no password but one in `extra`."""
    env = dict(os.environ)
    env.pop("QUENLIX_REDIS_PASSWORD", None)
    env.update(extra)
    return env
