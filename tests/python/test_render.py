"""orvel.render() and orvel.write_atomic(): what `--format` prints and how `--output`
writes, from Python in one probe, and the warning for a node's formats under limits."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import orvel


def command(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "orvel", *args], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("format", ["text", "json", "word", "prometheus", "nfd"])
def test_render_is_what_the_command_prints(format: str) -> None:
    done = command("--format", format)
    assert (done.returncode, done.stderr) == (0, "")
    assert orvel.render(format) == done.stdout  # type: ignore[arg-type]


@pytest.mark.parametrize("format", ["prometheus", "nfd"])
def test_a_nodes_format_under_limits_warns(format: str) -> None:
    done = command("--format", format, "--within-limits")
    assert done.returncode == 0
    assert done.stderr.startswith("orvel: warning: --within-limits gives this process's view, not the node's")
    assert done.stderr.count("\n") == 1
    with pytest.warns(UserWarning, match="not the node's") as caught:
        text = orvel.render(format, within_limits=True)  # type: ignore[arg-type]
    assert len(caught) == 1 and caught[0].filename == __file__
    assert text == done.stdout
    # The formats for a person or a program of this process's own do not warn.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        orvel.render("json", within_limits=True)
    assert command("--json", "--within-limits").stderr == ""


def test_render_refuses_what_the_command_refuses() -> None:
    with pytest.raises(ValueError, match=r'^unknown format "yaml"; choose text, json, word, prometheus or nfd$'):
        orvel.render("yaml")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="format must be a str, not bytes"):
        orvel.render(b"json")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="within_limits must be a bool, not int"):
        orvel.render("json", within_limits=1)  # type: ignore[arg-type]


def test_write_atomic_replaces_whole_or_not_at_all(tmp_path: Path) -> None:
    target = tmp_path / "orvel.prom"
    target.write_text("old\n")
    orvel.write_atomic(target, "new\n")
    assert target.read_text() == "new\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o644
    orvel.write_atomic(os.fsencode(tmp_path / "other"), "x")  # bytes paths too
    assert sorted(p.name for p in tmp_path.iterdir()) == ["orvel.prom", "other"]  # no temporary left
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match=f"^{fifo}: "):
        orvel.write_atomic(fifo, "x")
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    with pytest.raises(OSError, match="no-such-dir"):
        orvel.write_atomic(tmp_path / "no-such-dir" / "f", "x")
    with pytest.raises(TypeError, match="text must be a str, not bytes"):
        orvel.write_atomic(target, b"x")  # type: ignore[arg-type]
    assert target.read_text() == "new\n"
