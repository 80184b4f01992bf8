"""--output as a polling reader sees it: the old file or the new one, never a part, and
nothing left behind when the write fails."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path

from conftest import RECORDS, Namespace, run
from sysfs import SysfsTree

REWRITES = 300

# Re-reads FILE until STOP exists (at most 120 s; REPORT.ready once reading) and reports
# every distinct content with how often it was seen, the reads that found no file, and the
# other names in FILE's directory that a reader would pick up (NFD: any not starting
# with "."; node_exporter: any *.prom).
READER = textwrap.dedent(
    """
    import collections, json, os, sys, time
    path, stop, report = sys.argv[1:4]
    directory, name = os.path.split(path)
    seen, missing, visible = collections.Counter(), 0, set()
    deadline = time.monotonic() + 120
    while not os.path.exists(stop) and time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                seen[f.read().decode("latin-1")] += 1
        except FileNotFoundError:
            missing += 1
        visible.update(n for n in os.listdir(directory)
                       if n != name and (not n.startswith(".") or n.endswith(".prom")))
        if sum(seen.values()) + missing == 1:
            open(report + ".ready", "w").close()
    with open(report, "w") as f:
        json.dump({"seen": seen, "missing": missing, "visible": sorted(visible)}, f)
    """
)

# The Python command rewrites FILE in one process: its main() once per write, as the script runs it.
PY_WRITER = textwrap.dedent(
    """
    import sys
    from orvel.__main__ import main
    target, count, *records = sys.argv[1:]
    for i in range(int(count)):
        status = main(["--facts", records[i % len(records)], "--format", "prometheus", "--output", target])
        if status != 0:
            sys.exit(f"write {i} exited {status}")
    """
)


def rewrite(command_name: str, command: list[str], target: Path, records: list[Path]) -> None:
    if command_name == "python":
        done = subprocess.run([sys.executable, "-c", PY_WRITER, str(target), str(REWRITES), *map(str, records)],
                              capture_output=True, text=True, cwd="/", timeout=300)
        assert done.returncode == 0, done.stderr
        return
    for i in range(REWRITES):
        done = run(command, "--facts", str(records[i % len(records)]), "--format", "prometheus",
                   "--output", str(target))
        assert done.status == 0, done.err


def test_reader_sees_only_whole_files(command_name: str, command: list[str], tmp_path: Path) -> None:
    records = []
    for i, key in enumerate(["rig, 24 GiB dgpu", "mini, all zero"]):
        records.append(tmp_path / f"facts{i}.json")
        records[-1].write_text(json.dumps(RECORDS[key]))
    wanted = set()
    for path in records:
        done = run(command, "--facts", str(path), "--format", "prometheus")
        assert done.status == 0, done.err
        wanted.add(done.out.decode("latin-1"))
    assert len(wanted) == 2

    out_dir = tmp_path / "textfile"
    out_dir.mkdir()
    target = out_dir / "orvel.prom"
    run(command, "--facts", str(records[0]), "--format", "prometheus", "--output", str(target))
    stop, report = tmp_path / "stop", tmp_path / "report.json"
    reader = subprocess.Popen([sys.executable, "-c", READER, str(target), str(stop), str(report)])
    try:
        for _ in range(200):  # up to 20 s for the reader to start
            if Path(f"{report}.ready").exists() or reader.poll() is not None:
                break
            time.sleep(0.1)
        old_umask = os.umask(0o077)  # the file is for a collector running as another user
        try:
            rewrite(command_name, command, target, records)
        finally:
            os.umask(old_umask)
    finally:
        stop.touch()
        reader.wait(timeout=180)
    assert reader.returncode == 0
    result = json.loads(report.read_text())
    assert result["missing"] == 0
    assert result["visible"] == [], "a reader of the directory would pick these up"
    assert set(result["seen"]) <= wanted, [text for text in result["seen"] if text not in wanted][:1]
    assert set(result["seen"]) == wanted, "the reader never saw the file change"
    assert os.listdir(out_dir) == ["orvel.prom"]
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o644


def assert_write_failed(done_status: int, out: bytes, err: bytes, target: Path) -> None:
    assert (done_status, out) == (1, b""), err
    assert err.startswith(f"orvel: {target}: ".encode()) and err.count(b"\n") == 1 and err.endswith(b"\n"), err
    assert b"Traceback" not in err


def test_missing_directory(command: list[str], tmp_path: Path) -> None:
    target = tmp_path / "missing" / "orvel.prom"
    done = run(command, "--format", "nfd", "--output", str(target))
    assert_write_failed(done.status, done.out, done.err, target)
    assert os.listdir(tmp_path) == []


def test_target_is_a_directory(command: list[str], tmp_path: Path) -> None:
    target = tmp_path / "orvel.prom"
    (target / "inside").mkdir(parents=True)
    done = run(command, "--format", "prometheus", "--output", str(target))
    assert_write_failed(done.status, done.out, done.err, target)
    assert os.listdir(tmp_path) == ["orvel.prom"] and os.listdir(target) == ["inside"]


OLD = b"# the earlier file\n"


def test_read_only_directory(command: list[str], namespace: Namespace, tmp_path: Path) -> None:
    # Root writes anywhere a mode allows nothing; a read-only mount stops it.
    out_dir = tmp_path / "features.d"
    out_dir.mkdir()
    target = out_dir / "orvel"
    target.write_bytes(OLD)
    script = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
    done = subprocess.run(["unshare", "-m", "--", "sh", "-c", script, "sh", str(out_dir), *command,
                           "--format", "nfd", "--output", str(target)], capture_output=True, timeout=60)
    assert_write_failed(done.returncode, done.stdout, done.stderr, target)
    assert b"Read-only file system" in done.stderr
    assert target.read_bytes() == OLD and os.listdir(out_dir) == ["orvel"]


def test_failed_probe_keeps_the_file(command: list[str], namespace: Namespace, tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    (tree.drm_dir / "version").unlink()
    tree.drm_dir.rmdir()
    tree.add_file("class/drm", "not a directory\n")
    out_dir = tmp_path / "textfile"
    out_dir.mkdir()
    target = out_dir / "orvel.prom"
    target.write_bytes(OLD)
    argv = [*command, "--format", "prometheus", "--output", str(target)]
    done = namespace.run(f"import os; os.execv({argv[0]!r}, {argv!r})", sys_tree=tree.root)
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    assert done.stderr.startswith("orvel: ") and done.stderr.count("\n") == 1 and "/sys/class/drm" in done.stderr
    assert target.read_bytes() == OLD and os.listdir(out_dir) == ["orvel.prom"]
