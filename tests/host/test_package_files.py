"""Tools see the library as an installed package: every module names the extension's file, the loader answers as a file
loader, importlib.resources and pkgutil read the install folder, a location spelt through symlinks is served, and the
spec and loader pickle. Each program runs in a fresh interpreter, beside the same program on a plain-Python package of
the library's shape where the two can be compared. `PKG` in a program stands for the package's name."""

import pathlib
import shutil
import textwrap

import pytest
from isolated import outcomes_together
from plain_package import write_plain_package
from test_module_namespaces import BINDINGS

import vorn_retrieval

PLAIN = "plain_retrieval"
FOLDER = pathlib.Path(vorn_retrieval.__file__).parent


@pytest.fixture(scope="module")
def plain_location(tmp_path_factory):
    directory = tmp_path_factory.mktemp("plain")
    write_plain_package(str(directory), PLAIN)
    return directory


def run(package, program, location=None, **values):
    """What `program` prints on `package` (found in `location` first when given), which must exit cleanly."""
    code = textwrap.dedent(program)
    for name, value in values.items():
        code = code.replace(name, repr(value))
    code = code.replace("PKG", package)
    if location:
        code = f"import sys\nsys.path.insert(0, {str(location)!r})\n" + code
    [(status, printed, errors)] = outcomes_together(code, times=1)
    assert (status, errors) == (0, "")
    return printed.replace(package, "PKG")


def folders(plain_location):
    return {"vorn_retrieval": FOLDER, PLAIN: plain_location / PLAIN}


EVERY_MODULE = """
    import importlib, inspect, os
    problems, classes = [], 0
    for name in NAMES:
        module = importlib.import_module(name)
        file, loader = module.__file__, module.__spec__.loader
        if not (os.path.isfile(file) and inspect.getfile(module) == file and loader.get_filename(name) == file):
            problems.append(f"{name} names {file!r}")
        if inspect.getabsfile(module) != os.path.normcase(os.path.abspath(inspect.getsourcefile(module) or file)):
            problems.append(f"{name}: getabsfile")
        if loader.is_package(name) != hasattr(module, "__path__"):
            problems.append(f"{name}: is_package")
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__ == name:
                classes += 1
                if inspect.getfile(value) != file:
                    problems.append(f"{value!r} names {inspect.getfile(value)!r}")
    try:
        loader.get_filename("json")
    except ImportError as error:
        print(type(error).__name__, error.name)
    print(problems, len({importlib.import_module(name).__file__ for name in NAMES}), classes > 50)
"""


def test_every_module_and_class_names_the_extensions_file():
    names = [name.replace("vorn_retrieval", "PKG", 1) for name in BINDINGS]
    assert run("vorn_retrieval", EVERY_MODULE, NAMES=names) == "ImportError json\n[] 1 True\n"


# The install folder reached through a symlinked folder, and `__path__` put through realpath by a tool: submodules not
# yet imported are found through the resolved location, and below it.
SYMLINKED = """
    import importlib, os, sys
    sys.path.insert(0, SITE)
    import PKG
    print(PKG.__file__.startswith(SITE))
    PKG.__path__[:] = [os.path.realpath(location) for location in PKG.__path__]
    loaded = [importlib.import_module(name) for name in ["PKG.reranker.tei_reranker", "PKG.retriever.graph_retriever",
                                                         "PKG.retriever.graph_retriever.util", "PKG.schema"]]
    print([module.__name__ for module in loaded])
    print([os.path.realpath(module.__file__) == module.__file__ for module in loaded])
    print([os.path.realpath(path) == path for module in loaded for path in getattr(module, "__path__", [])])
"""


def test_a_symlinked_install_folder_is_served_through_its_resolved_location(plain_location, tmp_path):
    outputs = []
    for package, folder in folders(plain_location).items():
        (tmp_path / package / "real").mkdir(parents=True)
        (tmp_path / package / "real" / package).symlink_to(folder, target_is_directory=True)
        (tmp_path / package / "site").symlink_to(tmp_path / package / "real", target_is_directory=True)
        outputs.append(run(package, SYMLINKED, SITE=str(tmp_path / package / "site")))
    assert outputs[0] == outputs[1]
    assert outputs[0].startswith("True\n['PKG.reranker.tei_reranker'")


# A reload of the root finds the package again in its install folder, which then becomes its location, as a plain
# package's: the submodules imported before and after, and their reloads, are still served.
RELOADED = """
    import importlib
    import PKG, PKG.exceptions
    importlib.reload(PKG)
    import PKG.retriever.graph_retriever
    from PKG import chunk_processor
    reloaded = [importlib.reload(module) for module in [PKG.exceptions, PKG.retriever, PKG]]
    print([module.__name__ for module in reloaded], chunk_processor.__name__)
    print(importlib.import_module("PKG.reranker.tei_reranker").__file__ == PKG.__file__)
"""


def test_a_reloaded_root_still_serves_its_submodules(plain_location):
    outputs = [run("vorn_retrieval", RELOADED), run(PLAIN, RELOADED, plain_location)]
    assert outputs[0].splitlines()[0] == outputs[1].splitlines()[0]
    assert outputs[0].splitlines()[1] == "True"


# Locations that do not name the extension's file, each spelt through a symlink too: still refused.
REFUSED = """
    import os
    from importlib.machinery import PathFinder
    import PKG
    real = os.path.realpath(PKG.__path__[0])
    found = lambda location: PathFinder.find_spec("PKG.utils.sql_utils", [location]) is not None
    print(found(real + "/utils"), found(SITE + "/" + os.path.basename(real) + "/utils"))
    # The install folder holds the extension as its `__init__`: the package's own folder, however spelt.
    print(found(os.path.dirname(real) + "/utils"), found(SITE + "/utils"))
    print([found(location) for location in [real + "x/utils", real + "/../utils", real + "/utils/", real + ".utils",
                                            COPY + "/utils", os.path.dirname(COPY) + "/utils",
                                            os.path.dirname(os.path.dirname(real)) + "/utils"]])
"""


def test_locations_that_name_another_file_are_refused(tmp_path):
    copy = tmp_path / "copy" / pathlib.Path(vorn_retrieval.__file__).name
    copy.parent.mkdir()
    shutil.copyfile(vorn_retrieval.__file__, copy)  # the same bytes, another file
    (tmp_path / "site").symlink_to(FOLDER, target_is_directory=True)
    assert run("vorn_retrieval", REFUSED, SITE=str(tmp_path / "site"), COPY=str(copy)) == (
        "True True\nTrue True\n[False, False, False, False, False, False, False]\n"
    )


# A site folder holding only the package: what pkgutil lists and walks there, as pydoc's search does, and what
# importlib.resources reads in the package's folders.
INSTALL_FOLDER = """
    import importlib.resources as resources, os, pathlib, pkgutil, sys
    sys.path.insert(0, SITE)
    print([(module.name, module.ispkg) for module in pkgutil.iter_modules([SITE])])
    walked = sorted(module.name for module in pkgutil.walk_packages([SITE]))
    print(len(walked), [name for name in walked if "tei_" in name or "graph_retriever" in name][:3])
    import PKG
    root = resources.files("PKG")
    print(root == pathlib.Path(PKG.__file__).parent, root.is_dir(), pathlib.Path(PKG.__file__) in root.iterdir())
    for name in ["PKG.retriever", "PKG.retriever.graph_retriever", "PKG.utils.sql_utils", "PKG.constants"]:
        folder = resources.files(name)
        print(name, folder.name, folder.is_dir(), folder.is_file(), (folder / "missing.txt").is_file())
        try:
            resources.read_text(name, "missing.txt")
        except FileNotFoundError as error:
            print(" FileNotFoundError", os.path.relpath(error.filename, root))
        with resources.as_file(folder) as path:
            print(" as a file:", os.path.isdir(path), os.path.basename(path))
"""


def test_pkgutil_and_importlib_resources_read_the_install_folder_as_a_plain_packages(plain_location, tmp_path):
    outputs = []
    for package, folder in folders(plain_location).items():
        (tmp_path / package).mkdir()
        (tmp_path / package / package).symlink_to(folder, target_is_directory=True)
        outputs.append(run(package, INSTALL_FOLDER, SITE=str(tmp_path / package)))
    assert outputs[0] == outputs[1]
    assert outputs[0].startswith("[('PKG', True)]\n75 ['PKG.reranker.tei_reranker'")


# The spec and the loader of a module and of a package, pickled and loaded in another process.
PICKLED = """
    import os, pickle, subprocess, sys
    import PKG.utils.sql_utils as module, PKG.retriever as package
    dumped = [pickle.dumps(value).hex() for value in [module.__spec__, package.__spec__, module.__loader__]]
    load = '''if True:
        import os, pickle, sys
        spec, package, loader = [pickle.loads(bytes.fromhex(value)) for value in sys.argv[1:]]
        import PKG
        print(spec.name, spec.loader.get_filename(spec.name) == spec.origin, spec.loader.is_package(spec.name))
        locations = [os.path.relpath(location, PKG.__path__[0]) for location in package.submodule_search_locations]
        print(package.name, package.loader.is_package(package.name), locations)
        print(loader.get_filename(spec.name) == spec.origin)
    '''
    loaded = subprocess.run([sys.executable, "-c", load, *dumped], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    print(loaded.stdout + loaded.stderr, end="")
"""


def test_the_spec_and_loader_pickle_and_load_in_another_process(plain_location):
    outputs = [run(package, PICKLED, plain_location) for package in ["vorn_retrieval", PLAIN]]
    assert outputs[0] == outputs[1] == "PKG.utils.sql_utils True False\nPKG.retriever True ['retriever']\nTrue\n"


UNPICKLABLE = """
    import copy, pickle
    import PKG, PKG.utils.sql_utils as module
    print(copy.deepcopy(module.__spec__).loader is module.__loader__)
    finder = type(module.__loader__)(PKG.__path__[0] + "/query_transformer")  # it has loaded nothing
    try:
        pickle.dumps(finder)
    except TypeError as error:
        print(str(error).startswith(f"cannot pickle {finder!r}"))
"""


def test_a_finder_that_loaded_no_module_refuses_to_pickle():
    assert run("vorn_retrieval", UNPICKLABLE) == "True\nTrue\n"
