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

# Loads the file given as argv[1] under the name _orvel, bypassing the file-name tag
# that would keep a normal import from even trying.
LOAD_SCRIPT = textwrap.dedent(
    """
    import importlib.machinery, importlib.util, json, sys
    loader = importlib.machinery.ExtensionFileLoader("_orvel", sys.argv[1])
    spec = importlib.util.spec_from_file_location("_orvel", sys.argv[1], loader=loader)
    try:
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        outcome = ["loaded", ""]
    except BaseException as exc:
        outcome = [type(exc).__name__, str(exc)]
    print(json.dumps({"outcome": outcome, "version": sys.version,
                      "left_in_modules": "_orvel" in sys.modules}))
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


@pytest.mark.parametrize("minor", [m for m in ("3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15")
                                   if m != BUILT_FOR])
def test_other_interpreter_is_refused(minor: str) -> None:
    python = _interpreter(minor)
    if python is None:
        pytest.skip(f"no interpreter for Python {minor} on PATH or under pyenv")
    done = subprocess.run([str(python), "-c", LOAD_SCRIPT, _orvel.__file__],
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
# module, and the main interpreter's module must work in between.
SUBINTERP_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import _testcapi
    before = _testcapi.run_in_subinterp("import _orvel")
    import _orvel
    main = [_orvel.__doc__, _orvel.__version__, _orvel.detect_orvel_word() == _orvel.detect_orvel()[0]]
    after = _testcapi.run_in_subinterp("import _orvel")
    print(json.dumps({"before": before, "main": main, "after": after}))
    """
)


def test_sub_interpreter_is_refused() -> None:
    pytest.importorskip("_testcapi")
    try:
        done = subprocess.run([sys.executable, "-c", SUBINTERP_SCRIPT],
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("importing _orvel in a sub-interpreter hung")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "before": -1,
        "main": ["Orvel hardware classification (native extension)", "0.1.0", True],
        "after": -1,
    }
    message = ("ImportError: _orvel: sub-interpreters are not supported; import it in the main "
               "interpreter (under mod_wsgi, 'WSGIApplicationGroup %{GLOBAL}' runs the application there)")
    assert done.stderr.count(message) == 2, done.stderr
