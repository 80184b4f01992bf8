"""Recorded facts that are not a record: exit 2, one line, nothing else touched."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

import orvel
from conftest import run
from malformed import CASES, IDS

OLD = b"# an earlier, good file\n"


def assert_refused(done_status: int, out: bytes, err: bytes, shown_as: str, key: str | None) -> None:
    assert (done_status, out) == (2, b""), err
    lines = err.decode(errors="replace").splitlines(keepends=True)
    assert len(lines) == 1 and lines[0].endswith("\n"), err
    assert lines[0].startswith(f"orvel: {shown_as}: "), err
    assert "Traceback" not in lines[0]
    if key is not None:
        assert key in lines[0], err


@pytest.mark.parametrize(("name", "data", "key", "exception"), CASES, ids=IDS)
def test_refused_from_a_file(command: list[str], tmp_path: Path, name: str, data: bytes, key: str | None,
                             exception: type[Exception] | None) -> None:
    source = tmp_path / "facts.json"
    source.write_bytes(data)
    target = tmp_path / "orvel.prom"
    target.write_bytes(OLD)
    before = os.stat(target)
    done = run(command, "--facts", str(source), "--format", "prometheus", "--output", str(target))
    assert_refused(done.status, done.out, done.err, str(source), key)
    after = os.stat(target)
    assert target.read_bytes() == OLD
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert sorted(os.listdir(tmp_path)) == ["facts.json", "orvel.prom"]


@pytest.mark.parametrize(("name", "data", "key", "exception"), CASES, ids=IDS)
def test_refused_from_standard_input(command: list[str], name: str, data: bytes, key: str | None,
                                     exception: type[Exception] | None) -> None:
    done = run(command, "--facts", "-", "--format", "json", stdin=data)
    assert_refused(done.status, done.out, done.err, "-", key)


BARE = [case for case in CASES if case[3] is not None]


@pytest.mark.parametrize(("name", "data", "key", "exception"), BARE, ids=[case[0] for case in BARE])
def test_refused_by_classify(name: str, data: bytes, key: str | None, exception: type[Exception]) -> None:
    with pytest.raises(exception) as raised:
        orvel.classify(json.loads(data))  # type: ignore[attr-defined]
    assert type(raised.value) is exception
    if key is not None:
        assert key in str(raised.value)


def test_missing_file(command: list[str], tmp_path: Path) -> None:
    missing = tmp_path / "nowhere.json"
    done = run(command, "--facts", str(missing))
    assert done.status == 2 and done.out == b"", done.err
    assert done.err.startswith(f"orvel: {missing}: ".encode()) and done.err.count(b"\n") == 1, done.err


def test_endless_standard_input(command: list[str]) -> None:
    # A record has a bounded size; reading stops there rather than at an end that never comes.
    source = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
    try:
        done = subprocess.run([*command, "--facts", "-"], stdin=source.stdout, capture_output=True, timeout=60)
    finally:
        source.kill()
        source.wait()
        assert source.stdout is not None
        source.stdout.close()
    assert (done.returncode, done.stdout) == (2, b"") and done.stderr.startswith(b"orvel: -: "), done.stderr
    assert done.stderr.count(b"\n") == 1
