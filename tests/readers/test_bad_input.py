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
    lines = err.decode().splitlines(keepends=True)  # valid UTF-8, whatever the input held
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


# File names as given and as messages show them: one line of valid UTF-8.
NAMES = [
    (b"nowhere.json", "nowhere.json"),
    (b"no\nfile", "no\\nfile"),
    (b"caf\xc3\xa9 \xff", "caf\u00e9 \\xff"),
    (b"\x1b[31mred\r", "\\u001b[31mred\\r"),
    (b"back\\slash", "back\\\\slash"),
]


@pytest.mark.parametrize(("name", "shown"), NAMES, ids=[shown for _, shown in NAMES])
def test_names_in_messages(command: list[str], tmp_path: Path, name: bytes, shown: str) -> None:
    missing = os.fsdecode(bytes(tmp_path) + b"/" + name)
    done = run(command, "--facts", missing)
    assert (done.status, done.out) == (2, b""), done.err
    assert done.err.decode() == f"orvel: {tmp_path}/{shown}: cannot open: No such file or directory\n"
    done = run(command, "--format", "nfd", "--output", f"{missing}/orvel")
    assert (done.status, done.out) == (1, b""), done.err
    assert done.err.decode() == (f"orvel: {tmp_path}/{shown}/orvel: cannot create a temporary file in "
                                 f"{tmp_path}/{shown}: No such file or directory\n")
    # What was typed, in a usage error.
    done = run(command, "--" + os.fsdecode(name))
    assert (done.status, done.out) == (2, b""), done.err
    assert done.err.decode().startswith("orvel: ") and done.err.count(b"\n") == 1, done.err
    assert f"--{shown}" in done.err.decode()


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
