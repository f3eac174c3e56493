"""The Redis users of the README's "Publishing to Redis Streams" and scripts/redis-quenlix.conf,
on a server of the test's own started with that configuration: a host's user adds only to its
own streams, the readers' user adds nothing, and quenlix-acq, quenlix.subscribe and the store
each work with theirs."""

import json
import pathlib
import subprocess
import sys

import pytest

import quenlix
from redis_support import publish_env, started
from test_publish import ACQ, HOST, check_board, collect

CONFIG = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "redis-quenlix.conf"
OTHER = "otherhost"
# The README's commands, with the test's own passwords (not secrets).
USERS = [
    f"ACL SETUSER {HOST} on >{HOST}-pw resetkeys ~qx:{HOST}:* resetchannels -@all "
    "+xadd +ping +auth +hello",
    f"ACL SETUSER {OTHER} on >{OTHER}-pw resetkeys ~qx:{OTHER}:* resetchannels -@all "
    "+xadd +ping +auth +hello",
    "ACL SETUSER reader on >reader-pw resetkeys %R~qx:* resetchannels -@all "
    "+xread +xrange +xrevrange +xinfo +scan +ping +auth +hello",
]


@pytest.fixture
def acl_server(tmp_path):
    server = started(tmp_path, config=CONFIG)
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
