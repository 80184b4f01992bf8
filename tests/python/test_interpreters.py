"""The installed shared object loaded by interpreters other than 3.10: the entry must
refuse them with its own message before any module object exists."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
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
    root = _pyenv_root()
    if root is None:
        return None
    found = sorted(root.glob(f"versions/{minor}.*/bin/python{minor}"))
    return found[-1] if found else None


@pytest.mark.parametrize("minor", ["3.9", "3.11", "3.12", "3.13"])
def test_other_interpreter_is_refused(minor: str) -> None:
    python = _interpreter(minor)
    if python is None:
        pytest.skip(f"no pyenv interpreter for Python {minor}")
    done = subprocess.run([str(python), "-c", LOAD_SCRIPT, _orvel.__file__],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["outcome"] == [
        "ImportError",
        "Python version mismatch: module was compiled for Python 3.10, but the interpreter "
        "version is incompatible: " + result["version"] + ".",
    ]
    assert result["left_in_modules"] is False
