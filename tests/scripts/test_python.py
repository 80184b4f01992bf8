"""Which interpreter scripts/run builds with: the newest Python 3 of 3.10 or later, from
PATH or pyenv, whatever else answers to a python3 name."""

from __future__ import annotations

from pathlib import Path

import pytest

from conftest import Bench


def python(minor: int) -> str:
    """An interpreter's stand-in that answers the version question as Python 3.MINOR."""
    return f"#!/bin/sh\necho {minor}\n"


@pytest.mark.parametrize(("on_path", "under_pyenv", "chosen"), [
    # Debian's python3 loses to a newer python3.N; a python3.N-config is not an interpreter.
    ({"python3": 11, "python3.13": 13, "python3.13-config": None}, {}, "bin/python3.13"),
    # pyenv's newest wins over PATH's; a 3.9 never counts, however it is named.
    ({"python3": 11, "python3.20": 9}, {"3.14.0": 14, "3.10.13": 10}, "pyenv/versions/3.14.0/bin/python3"),
])
def test_the_newest_python_of_3_10_or_later(bench: Bench, on_path: dict[str, int | None],
                                            under_pyenv: dict[str, int], chosen: str) -> None:
    for name, minor in on_path.items():
        bench.stand_in(name, python(minor) if minor is not None else "#!/bin/sh\nexit 1\n")
    for version, minor in under_pyenv.items():
        binary = bench.base / "pyenv" / "versions" / version / "bin" / "python3"
        binary.parent.mkdir(parents=True)
        binary.write_text(python(minor))
        binary.chmod(0o755)
    found = bench.run("find_newest_python", PATH=f"{bench.bin}:/usr/bin:/bin", PYENV_ROOT=str(bench.base / "pyenv"))
    assert found.returncode == 0, found.stderr
    assert Path(found.stdout.strip()) == bench.base / chosen
