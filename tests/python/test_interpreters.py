"""The installed shared object loaded by interpreters of other releases than the one it
was built for (the one running the tests), and by a sub-interpreter: the entry must
refuse them with its own message before any module object exists, and without
hanging."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _orvel
import orvel._core

# Both shared objects of the wheel, by the name each is imported under.
MODULES = {"_orvel": _orvel.__file__, "orvel._core": orvel._core.__file__}

# Loads the file given as argv[2] under the name argv[1], bypassing the file-name tag
# that would keep a normal import from even trying.
LOAD_SCRIPT = textwrap.dedent(
    """
    import importlib.machinery, importlib.util, json, sys
    name, path = sys.argv[1:3]
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    try:
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        outcome = ["loaded", ""]
    except BaseException as exc:
        outcome = [type(exc).__name__, str(exc)]
    print(json.dumps({"outcome": outcome, "version": sys.version,
                      "left_in_modules": name in sys.modules}))
    """
)


def _pyenv_root() -> Path | None:
    if shutil.which("pyenv"):
        done = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        if done.returncode == 0 and done.stdout.strip():
            return Path(done.stdout.strip())
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    return root if root.is_dir() else None


def _interpreter(minor: str) -> Path | None:
    # pyenv's installed releases, else one on PATH that is not a pyenv shim (which only
    # runs the release pyenv has selected).
    root = _pyenv_root()
    found = sorted(root.glob(f"versions/{minor}.*/bin/python{minor}")) if root else []
    if found:
        return found[-1]
    on_path = shutil.which(f"python{minor}")
    if on_path is None or (root is not None and Path(on_path).parent == root / "shims"):
        return None
    return Path(on_path)


BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("minor", [m for m in ("3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15")
                                   if m != BUILT_FOR])
def test_other_interpreter_is_refused(minor: str, module: str) -> None:
    python = _interpreter(minor)
    if python is None:
        pytest.skip(f"no interpreter for Python {minor} on PATH or under pyenv")
    done = subprocess.run([str(python), "-c", LOAD_SCRIPT, module, MODULES[module]],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["outcome"] == [
        "ImportError",
        f"Python version mismatch: module was compiled for Python {BUILT_FOR}, but the interpreter "
        "version is incompatible: " + result["version"] + ".",
    ]
    assert result["left_in_modules"] is False


# A sub-interpreter's import must fail at once (run_in_subinterp prints its traceback to
# standard error and returns -1), before and after the main interpreter imports the
# module, and the main interpreter's module must work in between. The sub-interpreter
# loads the file itself: importing orvel._core by name would stop at the package's
# import of _orvel.
SUBINTERP_SCRIPT = textwrap.dedent(
    """
    import importlib, json, sys
    import _testcapi
    name, path, call = sys.argv[1:4]
    load = (
        "import importlib.machinery, importlib.util\\n"
        f"loader = importlib.machinery.ExtensionFileLoader({name!r}, {path!r})\\n"
        f"spec = importlib.util.spec_from_file_location({name!r}, {path!r}, loader=loader)\\n"
        "loader.exec_module(importlib.util.module_from_spec(spec))\\n"
    )
    before = _testcapi.run_in_subinterp(load)
    m = importlib.import_module(name)
    main = [m.__doc__, eval(call)]
    after = _testcapi.run_in_subinterp(load)
    print(json.dumps({"before": before, "main": main, "after": after}))
    """
)

# Each module's doc and one call that must work in the main interpreter in between.
IN_MAIN = {
    "_orvel": ("Orvel hardware classification (native extension)",
               "[m.__version__, m.detect_orvel_word() == m.detect_orvel()[0]]", ["0.1.0", True]),
    "orvel._core": ("The orvel package's private native part: recorded facts, rule traces, the command.",
                    "m.escaped('orvel').decode()", "orvel"),
}


@pytest.mark.parametrize("module", MODULES)
def test_sub_interpreter_is_refused(module: str) -> None:
    pytest.importorskip("_testcapi")
    doc, call, called = IN_MAIN[module]
    try:
        done = subprocess.run([sys.executable, "-c", SUBINTERP_SCRIPT, module, MODULES[module], call],
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"importing {module} in a sub-interpreter hung")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"before": -1, "main": [doc, called], "after": -1}
    message = (f"ImportError: {module}: sub-interpreters are not supported; import it in the main "
               "interpreter (under mod_wsgi, 'WSGIApplicationGroup %{GLOBAL}' runs the application there)")
    assert done.stderr.count(message) == 2, done.stderr
