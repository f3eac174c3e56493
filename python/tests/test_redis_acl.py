"""The Redis users of docs/redis.md's "Publishing to Redis Streams" and scripts/redis-quenlix.conf,
on a server of the test's own started with that configuration: a host's user adds only to its
own streams, the readers' user adds nothing, and quenlix-acq, quenlix.subscribe and the store
each work with theirs."""

import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

import quenlix
from redis_support import publish_env, started
from test_publish import ACQ, HOST, check_board, collect

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONFIG = ROOT / "scripts" / "redis-quenlix.conf"
README = ROOT / "docs" / "redis.md"
OTHER = "otherhost"
# The commands of docs/redis.md, with the test's own passwords (not secrets).
USERS = [
    f"ACL SETUSER {HOST} on >{HOST}-pw resetkeys ~qx:{HOST}:* resetchannels -@all "
    "+xadd +ping +auth +hello",
    f"ACL SETUSER {OTHER} on >{OTHER}-pw resetkeys ~qx:{OTHER}:* resetchannels -@all "
    "+xadd +ping +auth +hello",
    "ACL SETUSER reader on >reader-pw resetkeys %R~qx:* resetchannels -@all "
    "+xread +xrange +xrevrange +xinfo +scan +ping +auth +hello",
]


def with_users_file(tmp_path):
    """The configuration's server in `tmp_path` (its dir), with the users' file it needs."""
    (tmp_path / "quenlix-users.acl").touch()
    return started(tmp_path, config=CONFIG)


@pytest.fixture
def acl_server(tmp_path):
    server = with_users_file(tmp_path)
    admin = server.client()
    for command in USERS:
        assert admin.execute_command(*command.split()) in (b"OK", "OK", True)
    yield server
    server.stop()


def test_the_configuration_is_what_its_comments_say(acl_server):
    config = acl_server.client().config_get("*")
    # port, bind, save and appendonly are the fixture's own and the same here.
    assert config["maxmemory"] == str(600 * 1024 * 1024)
    assert config["maxmemory-policy"] == "noeviction"
    assert (config["save"], config["appendonly"], config["protected-mode"]) == ("", "no", "yes")
    assert config["aclfile"] == "quenlix-users.acl"


def readme_commands():
    """The commands of docs/redis.md that make the users, as (environment, arguments) in its order."""
    text = README.read_text()
    block = text[text.index("    touch quenlix-users.acl"):]
    block = block[:block.index("redis-cli ACL SAVE") + len("redis-cli ACL SAVE")]
    commands = []
    code = "\n".join(line for line in block.splitlines() if line.startswith("    "))
    for line in re.sub(r"\\\n\s*", " ", code).splitlines():
        words = shlex.split(line)
        env = {}
        while words and re.fullmatch(r"[A-Z_]+=.*", words[0]):
            name, _, value = words.pop(0).partition("=")
            env[name] = value
        if words and words[0] == "redis-cli":
            commands.append((env, words))
    return commands


def test_the_readmes_users_work_as_written_and_outlive_a_restart(tmp_path):
    import redis

    server = with_users_file(tmp_path)
    try:
        commands = readme_commands()
        assert [c[1][1:3] for c in commands] == [["ACL", "SETUSER"]] * 3 + [["ACL", "SAVE"]]
        for env, words in commands:
            done = subprocess.run(["redis-cli", "-p", str(server.port), *words[1:]],
                                  env={**os.environ, **env}, capture_output=True, text=True,
                                  timeout=30)
            assert done.returncode == 0 and done.stdout.strip() == "OK", (words, done)
        server.stop()
        server.password = "admin-password"
        server.start()  # reads the users back from quenlix-users.acl
        lab1 = redis.Redis(host="127.0.0.1", port=server.port, username="lab1",
                           password="host-password")
        assert lab1.xadd("qx:lab1:b00", {"d": b"x"})
        with pytest.raises(redis.exceptions.NoPermissionError):
            lab1.xadd("qx:lab2:b00", {"d": b"x"})
        reader = redis.Redis(host="127.0.0.1", port=server.port, username="reader",
                             password="reader-password")
        assert len(reader.xrange("qx:lab1:b00")) == 1
        with pytest.raises(redis.exceptions.NoPermissionError):
            reader.xadd("qx:lab1:b00", {"d": b"x"})
        with pytest.raises(redis.exceptions.AuthenticationError):
            redis.Redis(host="127.0.0.1", port=server.port).ping()
    finally:
        server.stop()


def as_user(server, user):
    import redis

    return redis.Redis(host="127.0.0.1", port=server.port, username=user, password=f"{user}-pw")


REFUSED = [  # user, command: each NOPERM
    (HOST, ["XADD", f"qx:{OTHER}:b00", "*", "d", "x"]),
    (HOST, ["XADD", f"qx:{OTHER}:ctl", "*", "type", "start"]),
    (HOST, ["XADD", "elsewhere", "*", "d", "x"]),
    (HOST, ["XRANGE", f"qx:{HOST}:b00", "-", "+"]),
    (HOST, ["DEL", f"qx:{HOST}:b00"]),
    ("reader", ["XADD", f"qx:{HOST}:b00", "*", "d", "x"]),
    ("reader", ["XTRIM", f"qx:{HOST}:b00", "MAXLEN", "0"]),
    ("reader", ["DEL", f"qx:{HOST}:b00"]),
    ("reader", ["XRANGE", "elsewhere", "-", "+"]),
    ("reader", ["FLUSHALL"]),
]


@pytest.mark.parametrize("user, command", REFUSED, ids=[f"{u} {' '.join(c[:2])}"
                                                        for u, c in REFUSED])
def test_each_user_may_do_only_its_part(acl_server, user, command):
    import redis

    admin = acl_server.client()
    admin.xadd(f"qx:{HOST}:b00", {"d": b"kept"})
    with pytest.raises(redis.exceptions.NoPermissionError):
        as_user(acl_server, user).execute_command(*command)
    # Nothing was added, deleted or trimmed.
    assert admin.xlen(f"qx:{HOST}:b00") == 1
    assert admin.keys("*") == [f"qx:{HOST}:b00".encode()]


def publish(server, user, host):
    return subprocess.run(
        [ACQ, "--quiet", "--json", "--channels", "0-1", "--scans", "3000", "--publish",
         f"redis://{user}@127.0.0.1:{server.port}", "--publish-host", host],
        env=publish_env(QUENLIX_DEVICES="sim:0/pattern=0/paced=0,sim:1/pattern=0/paced=0",
                        QUENLIX_REDIS_PASSWORD=f"{user}-pw"),
        capture_output=True, text=True, timeout=60)


def test_a_host_publishes_and_readers_and_the_store_read_with_their_users(
        acl_server, tmp_path, monkeypatch):
    done = publish(acl_server, HOST, HOST)
    assert done.returncode == 0 and "publisher" not in done.stderr, done.stderr
    summary = json.loads(done.stdout)["publish"]
    assert summary["published"] > 0 and summary["dropped"] == 0
    url = f"redis://reader@127.0.0.1:{acl_server.port}"
    monkeypatch.setenv("QUENLIX_REDIS_PASSWORD", "reader-pw")
    with quenlix.subscribe(url, from_="start", timeout=2) as sub:
        blocks = collect(sub, 2)
    for board in (0, 1):
        assert check_board(blocks[board], board, 2) == (3000, 0)
    assert blocks[0][0].run is not None  # the control stream was read too
    path = tmp_path / "central.h5"
    store = subprocess.run([sys.executable, "-m", "quenlix.store", url, "-o", str(path),
                            "--timeout", "1"], capture_output=True, text=True, timeout=60)
    assert store.returncode == 0, store.stderr
    assert f"{HOST}/board_1: 3000 rows, 0 blocks" in store.stdout


def test_a_host_user_cannot_publish_as_another_host(acl_server):
    done = publish(acl_server, OTHER, HOST)
    # The run is as without Redis; every block was refused, and it says so.
    assert done.returncode == 0, done.stderr
    assert "refused a block" in done.stderr and "NOPERM" in done.stderr
    summary = json.loads(done.stdout)["publish"]
    assert summary["published"] == 0 and summary["dropped"] > 0
    assert acl_server.client().keys("*") == []
