"""The command line, run as `python -m orvel` and as the installed `orvel` script."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path
from typing import TYPE_CHECKING

import pytest

import _orvel
import orvel
from orvel import __main__ as cli
from orvel import _core
from sysfs import SysfsTree

if TYPE_CHECKING:
    from conftest import Namespace

SCRIPT = Path(sys.executable).with_name("orvel")
LAUNCHERS = {
    "module": [sys.executable, "-m", "orvel"],
    "script": [str(SCRIPT)],
}
GiB = 1 << 30


@pytest.fixture(params=sorted(LAUNCHERS))
def launcher(request: pytest.FixtureRequest) -> list[str]:
    argv = LAUNCHERS[request.param]
    if request.param == "script" and not SCRIPT.exists():
        pytest.fail(f"the console script is not installed next to the interpreter: {SCRIPT}")
    return argv


def run(argv: list[str], *args: str) -> subprocess.CompletedProcess[str]:
    # From / so that the installed package is used, not the source tree.
    return subprocess.run([*argv, *args], capture_output=True, text=True, cwd="/", timeout=60)


def test_json_matches_the_module(launcher: list[str]) -> None:
    done = run(launcher, "--json")
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert list(out) == ["tier", "reason", "facts"]
    assert [out["tier"], out["reason"]] == list(_orvel.detect_orvel())
    facts = _orvel.detect_hw_facts()
    # Same keys in the same order, and the same values with the same JSON types.
    assert list(out["facts"].items()) == list(facts.items())
    assert all(type(out["facts"][k]) is type(v) for k, v in facts.items())


def test_word_alone(launcher: list[str]) -> None:
    done = run(launcher, "--word")
    assert done.returncode == 0, done.stderr
    assert done.stdout == _orvel.detect_orvel_word() + "\n"


def test_report_for_a_person(launcher: list[str]) -> None:
    done = run(launcher)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert all(re.fullmatch(r"[A-Za-z ]+: +\S.*", line) for line in lines), lines
    fields = dict((label, value.strip()) for label, value in (line.split(":", 1) for line in lines))
    tier, reason = _orvel.detect_orvel()
    facts = _orvel.detect_hw_facts()
    assert fields == {
        "tier": tier,
        "reason": reason,
        "memory": f"{facts['ram_bytes'] / GiB:.2f} GiB",
        "physical cores": str(facts["physical_cores"]),
        "logical threads": str(facts["logical_threads"]),
        "graphics": ["none", "integrated", "unified", "discrete"][facts["gpu_kind"]],
        "dedicated memory": f"{facts['vram_bytes'] / GiB:.2f} GiB",
        "discrete GPU": "yes" if facts["has_discrete_gpu"] else "no",
        "Apple silicon": "yes" if facts["is_apple_silicon"] else "no",
        "Intel Arc": "yes" if facts["is_intel_arc"] else "no",
    }


@pytest.mark.parametrize(
    ("args", "status", "pattern"),
    [
        (["--version"], 0, rf"orvel {re.escape(orvel.__version__)}\n"),
        (["--help"], 0, r"usage: orvel .*--json.*--word.*"),
        (["--json", "--word"], 2, r""),  # the modes exclude each other
        (["--bogus"], 2, r""),
    ],
)
def test_options(launcher: list[str], args: list[str], status: int, pattern: str) -> None:
    done = run(launcher, *args)
    assert done.returncode == status, done.stderr
    assert re.fullmatch(pattern, done.stdout, re.DOTALL)
    if status:
        # A usage error is one line, like every other failure.
        assert re.fullmatch(r"orvel: [^\n]+\n", done.stderr), done.stderr


def test_reports_a_failed_probe_without_traceback(namespace: Namespace, tmp_path: Path) -> None:
    # The DRM class directory as a plain file: the scan cannot list it and raises.
    tree = SysfsTree(tmp_path / "sys")
    (tree.root / "class" / "drm" / "version").unlink()
    (tree.root / "class" / "drm").rmdir()
    tree.add_file("class/drm", "not a directory\n")
    for args in (["--json"], ["--word"], []):
        # Replaced by `python -m orvel` inside the namespace, so the mounts stay.
        code = f"import os, sys; os.execv(sys.executable, [sys.executable, '-m', 'orvel', *{args!r}])"
        done = namespace.run(code, sys_tree=tree.root)
        assert done.returncode == 1, (args, done.stdout, done.stderr)
        assert done.stdout == ""
        assert done.stderr.startswith("orvel: ") and "/sys/class/drm" in done.stderr
        assert "Traceback" not in done.stderr


@pytest.mark.parametrize("args", [[], ["--json"], ["--word"]])
@pytest.mark.parametrize(
    ("error", "message"),
    [(RuntimeError("cannot open the DRM class directory: /sys/class/drm"), None), (MemoryError(), "MemoryError")],
)
def test_failed_command_in_process(
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    args: list[str],
    error: Exception,
    message: str | None,
) -> None:
    # The core reports the failures it knows as lines of its own; whatever else escapes
    # it still becomes one line.
    def fail(*_: object) -> None:
        raise error

    monkeypatch.setattr(_core, "run", fail)
    assert cli.main(args) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err == f"orvel: {message or error}\n"
