"""A plain-Python package of the library's shape, the reference beside which programs probe the import machinery:
the same modules, each importing what the library's module imports, in the same order, then binding the names that
other modules take from it."""

import os

from test_module_namespaces import BINDINGS

ROOT = "vorn_retrieval"


def _renamed(module, name):
    return name + module[len(ROOT):] if module == ROOT or module.startswith(ROOT + ".") else module


def write_plain_package(directory, name):
    """Writes the package as `name` under `directory`."""
    packages = {module.rpartition(".")[0] for module in BINDINGS}
    taken = {module: [] for module in BINDINGS}  # names other modules take from a module, which it must bind
    for bindings in BINDINGS.values():
        for origin in bindings.values():
            source, _, attribute = origin.partition(":")
            if attribute and source in BINDINGS and f"{source}.{attribute}" not in BINDINGS:
                if attribute not in BINDINGS[source] and attribute not in taken[source]:
                    taken[source].append(attribute)
    for module, bindings in BINDINGS.items():
        lines = []
        for bound, origin in bindings.items():
            source, _, attribute = origin.partition(":")
            source = _renamed(source, name)
            lines.append(f"from {source} import {attribute} as {bound}" if attribute else f"import {source} as {bound}")
        lines += [f"{defined} = {defined!r}" for defined in taken[module]]
        parts = [name, *module.split(".")[1:]]
        path = os.path.join(directory, *parts, "__init__.py") if module in packages else \
            os.path.join(directory, *parts) + ".py"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write("\n".join(lines) + "\n")
