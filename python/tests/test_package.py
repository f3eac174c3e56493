"""The package in layers: the façade's names and the modules they come from, the reader of
published runs without the compiled module, and the compiled module against its type stub as a
whole (every class, method, function, constant and submodule, with its documentation)."""

import ast
import importlib
import os
import re
import shutil
import subprocess
import types
from pathlib import Path

import quenlix
from quenlix import _core

# The package's public names and the module each is defined in ("" for the façade itself).
PUBLIC = {
    "open": "boards", "Boards": "boards", "Event": "boards", "EVENT_NAMES": "boards",
    "sim": "boards", "lib": "boards", "Run": "runs", "Block": "runs", "volts": "runs",
    "Stream": "streams", "PublishCounts": "streams", "read": "files", "read_raw": "files",
    "Hdf5StreamWriter": "files", "Error": "_errors", "BusyError": "_errors",
    "subscribe": "stream_reader", "Subscription": "stream_reader",
    "PublishedBlock": "stream_reader", "RedisRefusedError": "stream_reader", "__version__": "",
}


def test_the_facade_gives_every_public_name_from_its_module():
    assert sorted(quenlix.__all__) == sorted(PUBLIC)
    for name, module in PUBLIC.items():
        if module:
            assert getattr(quenlix, name) is getattr(
                importlib.import_module(f"quenlix.{module}"), name), name
    assert quenlix.__version__ == _core.__version__
    assert quenlix.Boards.stream.__doc__ and quenlix.Stream.__module__ == "quenlix.streams"


# Run by a Python that finds a copy of the package's pure-Python files only.
WITHOUT_CORE = r"""
import sys
import quenlix.stream_reader
import quenlix
from quenlix import *
assert quenlix.__file__.startswith(sys.argv[1]), quenlix.__file__
assert "quenlix._core" not in sys.modules
assert quenlix.subscribe is quenlix.stream_reader.subscribe
assert issubclass(quenlix.RedisRefusedError, quenlix.Error)
print(sorted(quenlix.__all__))
try:
    quenlix.open("sim:0")
except ImportError as e:
    print(e.name)
    print(e)
try:
    quenlix.no_such_name
except AttributeError as e:
    print(e)
"""


def test_the_reader_of_published_runs_needs_no_compiled_module(tmp_path):
    package = tmp_path / "quenlix"
    package.mkdir()
    for source in Path(quenlix.__file__).parent.glob("*.py"):
        shutil.copy(source, package)
    env = dict(os.environ, PYTHONPATH=str(tmp_path), PYTHONDONTWRITEBYTECODE="1")
    # From the copy's directory: the working directory comes first on the path of -c.
    got = subprocess.run(["/usr/bin/python3", "-c", WITHOUT_CORE, str(tmp_path)], env=env,
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert got.returncode == 0, got.stderr
    names, missing, message, unknown = got.stdout.splitlines()
    assert names == str(sorted(["BusyError", "Error", "PublishedBlock", "RedisRefusedError",
                                "Subscription", "subscribe"]))
    assert missing == "quenlix._core"
    assert message.startswith("quenlix.open needs the compiled module quenlix._core, which "
                              "cannot be imported (No module named 'quenlix._core')"), message
    assert unknown == "module 'quenlix' has no attribute 'no_such_name'"


def stub():
    """The stub's declarations: {name: node} at the top and {class: {name: node}}."""
    path = Path(quenlix.__file__).parent / "_core.pyi"
    tree = ast.parse(path.read_text(encoding="utf-8"))

    def declared(body):
        out = {}
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                out[node.name] = node
            elif isinstance(node, ast.AnnAssign):
                out[node.target.id] = node
        return out

    top = declared(tree.body)
    members = {name: declared(node.body) for name, node in top.items()
               if isinstance(node, ast.ClassDef)}
    return top, members


def public(namespace):
    return {name for name in namespace if not name.startswith("_")}


def compiled_members(item):
    """The members a class or submodule of the compiled module defines itself."""
    if isinstance(item, types.ModuleType):
        return public(vars(item))
    return public(vars(item)) | ({"__init__"} if "__init__" in vars(item) else set())


def test_the_stub_declares_the_compiled_module_as_a_whole():
    top, members = stub()
    assert public(dir(_core)) | {"__version__"} == public(top) | {"__version__"}
    assert "__version__" in top
    for name, node in top.items():
        assert hasattr(_core, name), f"the stub declares {name}, which _core does not have"
        item = getattr(_core, name)
        if isinstance(node, ast.ClassDef):
            assert isinstance(item, (type, types.ModuleType)), name
            assert public(compiled_members(item)) == public(members[name]), name
            # The private ones the stub declares (the benchmark's run, copying) are there too.
            for member in members[name]:
                assert hasattr(item, member), f"{name}.{member} is declared, not defined"
            if "__init__" in vars(item) and isinstance(item, type):
                assert "__init__" in members[name], f"{name}.__init__ is not declared"
        else:
            assert not isinstance(item, (type, types.ModuleType)), name


def _signature_parameters(function):
    """Parameter names, self left out, in the signature line pybind11 puts first in a doc."""
    first = function.__doc__.lstrip().splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(")")]
    return [n for n in re.findall(r"(?:^|, )(\w+): ", inside) if n != "self"]


def _stub_parameters(node):
    arguments = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
    return [a.arg for a in arguments if a.arg != "self"]


def _described(doc):
    """Whether a doc says more than pybind11's signature line."""
    lines = [line for line in (doc or "").strip().splitlines() if line.strip()]
    return len(lines) >= 2


def test_every_class_method_and_function_of_the_compiled_module_is_documented():
    top, members = stub()
    undocumented, unnamed, mismatched = [], [], []

    def check_callable(label, function, node):
        if not _described(function.__doc__):
            undocumented.append(label)
        elif "arg0" in function.__doc__.lstrip().splitlines()[0]:
            unnamed.append(label)
        elif node is not None and isinstance(node, ast.FunctionDef) and \
                _signature_parameters(function) != _stub_parameters(node):
            mismatched.append((label, _signature_parameters(function), _stub_parameters(node)))

    for name, node in top.items():
        item = getattr(_core, name)
        if isinstance(node, ast.ClassDef):
            if not (item.__doc__ or "").strip():
                undocumented.append(name)
            for member in compiled_members(item):
                value = vars(item)[member]
                label = f"{name}.{member}"
                if isinstance(value, property):
                    if not (value.__doc__ or "").strip():
                        undocumented.append(label)
                elif callable(value):
                    check_callable(label, value, members[name].get(member))
        elif isinstance(node, ast.FunctionDef):
            check_callable(name, item, node)
    assert undocumented == []
    assert unnamed == []
    assert mismatched == []
