"""docs/redis.md's "Two hosts, one server, a live reader and the central store", pasted as it
stands into a shell in a folder of the test's own (the checkout's build and scripts linked
there), on a free port instead of 6379: every command works and prints what the page says."""

import os
import pathlib
import re
import shutil
import signal
import subprocess

import pytest

from redis_support import free_port, server_env
from test_publish import ACQ

# Both hosts' runs, the reader and the store, one after the other: seconds.
pytestmark = pytest.mark.slow

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "docs" / "redis.md"


def readme_block():
    """The commands of the two hosts' section, as a user pastes them (without the indent)."""
    text = README.read_text()
    section = text[text.index("### Two hosts, one server"):]
    start = section.index("    rm -f central.h5")
    stop = section.index("    redis-cli shutdown nosave") + len("    redis-cli shutdown nosave")
    return "\n".join(line[4:] for line in section[start:stop].splitlines()) + "\n"


def test_the_readmes_two_hosts_run_as_written(tmp_path):
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed (scripts/setup.sh installs it)")
    pytest.importorskip("redis", reason="python3-redis is not installed (scripts/setup.sh)")
    port = free_port()
    build = pathlib.Path(ACQ).resolve().parents[2]
    (tmp_path / "build").symlink_to(build)
    (tmp_path / "scripts").symlink_to(ROOT / "scripts")
    pidfile = tmp_path / "redis.pid"
    block = readme_block()
    # Only the port changes, and the server is not given the sanitizer runtime the tests may
    # preload for the package.
    server = (f"env -u LD_PRELOAD redis-server scripts/redis-quenlix.conf --daemonize yes "
              f"--port {port} --pidfile {pidfile}")
    assert block.count("redis-server scripts/redis-quenlix.conf --daemonize yes\n") == 1
    block = block.replace("redis-server scripts/redis-quenlix.conf --daemonize yes", server)
    block = block.replace("redis-cli shutdown", f"redis-cli -p {port} shutdown")
    block = block.replace("127.0.0.1:6379", f"127.0.0.1:{port}")
    env = {k: v for k, v in os.environ.items() if k not in ("QUENLIX_DEVICES",
                                                             "QUENLIX_REDIS_PASSWORD")}
    try:
        done = subprocess.run(["bash", "-c", block], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=120)
    finally:
        if pidfile.exists():
            try:
                os.kill(int(pidfile.read_text()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    out, err = done.stdout, done.stderr
    assert done.returncode == 0, (out, err)
    assert "cannot reach" not in err, err
    for host in ("lab1", "lab2"):
        for board in range(4):
            assert re.search(rf"^  {host}/board_{board}: \d+ rows, 0 blocks \(0 scans\) lost in "
                             rf"transport, 0 scans lost on the host$", out, re.M), out
            assert re.search(rf"^{host}/b0{board}: +\d+ scans/s, +\d+ scans, 0 blocks lost on "
                             rf"the way, 0 scans on the board$", out, re.M), out
        assert f"  {host}: 0 gaps of 0 scans in all, complete" in out, out
        assert re.search(rf"^{host} \['board_0', 'board_1', 'board_2', 'board_3'\] \(\d+, 16\) "
                         rf"complete: 1 gaps: 0 period: 6.4e-05$", out, re.M), out
    assert out.rstrip().endswith("lab1 as in its own file: True"), out
