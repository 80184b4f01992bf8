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
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import RECORDS, Namespace, Run, run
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
    """REWRITES writes in two streams at once, as a timer and a person running orvel might."""
    if command_name == "python":
        writers = [subprocess.Popen([sys.executable, "-c", PY_WRITER, str(target), str(REWRITES // 2),
                                     *map(str, records[n:] + records[:n])],
                                    stderr=subprocess.PIPE, text=True, cwd="/") for n in range(2)]
        for writer in writers:
            _, err = writer.communicate(timeout=300)
            assert writer.returncode == 0, err
        return

    def write(i: int) -> Run:
        return run(command, "--facts", str(records[i % len(records)]), "--format", "prometheus",
                   "--output", str(target))

    with ThreadPoolExecutor(max_workers=2) as pool:
        for done in pool.map(write, range(REWRITES)):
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


# Mounts over DIR in a private mount namespace, each leaving DIR/orvel holding OLD.
MOUNTS = {
    # Root writes anywhere a mode allows nothing; a read-only mount stops it.
    "read-only": ('printf "$old" >"$dir/orvel" && mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir"',
                  "Read-only file system"),
    # One page: the old file fills it, so the temporary file is created but cannot be written.
    "full": ('mount -t tmpfs -o size=4k tmpfs "$dir" && printf "$old" >"$dir/orvel"', "No space left on device"),
    # The directory and the old file use both inodes: no temporary file can be made.
    "no inodes": ('mount -t tmpfs -o nr_inodes=2 tmpfs "$dir" && printf "$old" >"$dir/orvel"',
                  "No space left on device"),
}
IN_MOUNT = (
    'dir="$1" report="$2" old="$3" setup="$4"; shift 4; eval "$setup" || exit 99; '
    '"$@" >"$report/out" 2>"$report/err"; echo $? >"$report/status"; '
    'ls -A "$dir" >"$report/listing"; cat "$dir/orvel" >"$report/content"'
)


@pytest.mark.parametrize("mount", list(MOUNTS))
def test_write_fails_in_a_mount(command: list[str], namespace: Namespace, tmp_path: Path, mount: str) -> None:
    setup, reason = MOUNTS[mount]
    out_dir, report = tmp_path / "features.d", tmp_path / "report"
    out_dir.mkdir()
    report.mkdir()
    target = out_dir / "orvel"
    done = subprocess.run(["unshare", "-m", "--", "sh", "-c", IN_MOUNT, "sh", str(out_dir), str(report),
                           OLD.decode(), setup, *command, "--format", "nfd", "--output", str(target)],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    err = (report / "err").read_bytes()
    assert_write_failed(int((report / "status").read_text()), (report / "out").read_bytes(), err, target)
    assert reason.encode() in err
    assert (report / "content").read_bytes() == OLD and (report / "listing").read_text() == "orvel\n"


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
