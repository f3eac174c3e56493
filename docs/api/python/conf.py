"""Sphinx's configuration of the Python package's reference (scripts/api-docs.sh builds it on
a copy of this folder, with the built package on PYTHONPATH). One page per public name: the
package's __all__ and the central store's names (quenlix.store). Every public object, member
and parameter must have its docstring: an undocumented one is a warning, and the build runs
with warnings as errors."""
import inspect
import os
import re

import quenlix
import quenlix.store

project = "quenlix"
author = "The Quenlix developers"
copyright = "2026, The Quenlix developers"
version = release = quenlix.__version__
extensions = ["sphinx.ext.autodoc"]
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True}
autodoc_typehints = "description"
autodoc_member_order = "bysource"
html_theme = "alabaster"
html_static_path = []
exclude_patterns = ["_build"]

# The central store's public names: what it defines itself, not what it imports.
STORE_NAMES = sorted(
    name for name, value in vars(quenlix.store).items()
    if not name.startswith("_") and not inspect.ismodule(value)
    and (getattr(value, "__module__", "quenlix.store") == "quenlix.store"
         or name.isupper())
    and name != "annotations")


def directive(module, name):
    """The autodoc directive of a public name."""
    value = getattr(module, name)
    full = f"{module.__name__}.{name}"
    if inspect.isclass(value):
        return f".. autoclass:: {full}\n"
    if inspect.ismodule(value):
        return f".. automodule:: {value.__name__}\n   :members:\n   :undoc-members:\n"
    if callable(value):
        return f".. autofunction:: {full}\n"
    return f".. autodata:: {full}\n   :annotation:\n"


def write_pages():
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(here, "names"), exist_ok=True)
    pages = [(quenlix, name) for name in quenlix.__all__]
    pages += [(quenlix.store, name) for name in STORE_NAMES]
    for module, name in pages:
        title = f"{module.__name__}.{name}"
        with open(os.path.join(here, "names", f"{title}.rst"), "w", encoding="utf-8") as f:
            f.write(f"{title}\n{'=' * len(title)}\n\n{directive(module, name)}")


write_pages()


def owner_names(name, attribute):
    """True when the docstring of the class that holds `name` names `attribute`: the package's
    classes describe their fields (and plain properties) in their own docstring."""
    module_name, _, rest = name.rpartition(".")
    parts = module_name.split(".")
    for split in range(len(parts), 0, -1):
        try:
            target = __import__(".".join(parts[:split]), fromlist=["_"])
        except ImportError:
            continue
        for part in parts[split:]:
            target = getattr(target, part, None)
        doc = inspect.getdoc(target) or ""
        return re.search(r"\b%s\b" % re.escape(attribute), doc) is not None
    return False


def require_docstring(app, what, name, obj, options, lines):
    """A public object without a docstring fails the build; a field or property is documented
    by its class's docstring naming it. The docstrings are plain text, as help() shows them:
    they are set as such, not read as reStructuredText."""
    short = name.rsplit(".", 1)[-1]
    if not any(line.strip() for line in lines):
        documented = what in ("attribute", "property") and owner_names(name, short)
        if not documented and not short.startswith("_"):
            from sphinx.util import logging
            logging.getLogger(__name__).warning("%s %s has no docstring", what, name)
        return
    text = [line.rstrip() for line in lines]
    lines[:] = ["::", ""] + ["   " + line if line else "" for line in text] + [""]


def setup(app):
    app.connect("autodoc-process-docstring", require_docstring)
