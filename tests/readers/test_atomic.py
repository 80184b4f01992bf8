"""--output as a polling reader sees it: the old file or the new one, never a part, and
nothing left behind when the write fails."""

from __future__ import annotations

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import RECORDS, TESTS, Namespace, Run, build_shared_library, run, unavailable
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


# Makes, in a tmpfs over DIR (so that no device node outlives the test), one of each
# kind of file that is not a regular one, runs the command with --output on each, and
# reports for each the status, the messages, the node's state before and after, and
# what DIR then holds.
NODES = textwrap.dedent(
    """
    import json, os, socket, subprocess, sys
    directory, command = sys.argv[1], json.loads(sys.argv[2])
    os.mknod(f"{directory}/char device", 0o666 | 0o020000, os.makedev(1, 3))
    os.mkfifo(f"{directory}/fifo")
    socket.socket(socket.AF_UNIX).bind(f"{directory}/socket")
    os.mkdir(f"{directory}/directory")
    def state(path):
        st = os.lstat(path)
        return [st.st_ino, st.st_mode, st.st_rdev, st.st_size]
    report = {}
    names = sorted(os.listdir(directory))
    for name in names:
        path = f"{directory}/{name}"
        before = state(path)
        done = subprocess.run([*command, "--format", "nfd", "--output", path], capture_output=True)
        report[name] = [done.returncode, done.stdout.decode(), done.stderr.decode(), before == state(path),
                        sorted(os.listdir(directory)) == names]
    print(json.dumps(report))
    """
)


def test_refuses_what_is_not_a_regular_file(command: list[str], namespace: Namespace, tmp_path: Path) -> None:
    # As root, a rename over /dev/null would leave a regular file there for every process.
    nodes = tmp_path / "nodes"
    nodes.mkdir()
    done = subprocess.run(["unshare", "-m", "--", "sh", "-c", 'mount -t tmpfs tmpfs "$1" && exec "$2" -c "$3" "$1" "$4"',
                           "sh", str(nodes), sys.executable, NODES, json.dumps(command)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert sorted(report) == ["char device", "directory", "fifo", "socket"]
    for name, (status, out, err, unchanged, nothing_added) in report.items():
        assert (status, out, err) == (1, "", f"orvel: {nodes}/{name}: not a regular file\n"), name
        assert unchanged and nothing_added, name


def test_written_once_renamed(command: list[str], tmp_path: Path) -> None:
    # A directory the writer may create and rename in, mode 0300, but not open to sync
    # it: the file is replaced, so the write succeeded. Root reads any directory, so root
    # runs the command without the capabilities that override file modes (a non-root
    # user could not run the Python command from root's home directory).
    out_dir = tmp_path / "textfile"
    out_dir.mkdir()
    target = out_dir / "orvel.prom"
    target.write_bytes(OLD)
    out_dir.chmod(0o300)
    prefix: list[str] = []
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            unavailable("needs setpriv (util-linux) to drop root's override of file modes")
        caps = "-dac_override,-dac_read_search"
        prefix = [str(setpriv), f"--inh-caps={caps}", f"--bounding-set={caps}", "--"]
    try:
        cannot_list = run([*prefix, "ls", str(out_dir)])
        done = run([*prefix, *command], "--format", "prometheus", "--output", str(target))
    finally:
        out_dir.chmod(0o700)
    assert cannot_list.status != 0, "the directory could be read: the test shows nothing"
    assert (done.status, done.out, done.err) == (0, b"", b""), done.err
    assert target.read_bytes() != OLD and target.read_bytes().startswith(b"# HELP ")
    assert os.listdir(out_dir) == ["orvel.prom"]


@pytest.fixture(scope="session")
def trace_file_calls(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The interposer that logs write, fsync, close and rename calls (see its source)."""
    return build_shared_library(tmp_path_factory.mktemp("trace") / "trace_file_calls.so",
                                TESTS / "interpose" / "trace_file_calls.c")


def test_calls_in_order(command: list[str], trace_file_calls: Path, tmp_path: Path) -> None:
    # Without the sync before the rename, a crash just after it can leave the final name
    # on an empty or partial file; without the one after, the rename itself may be lost.
    out_dir = (tmp_path / "textfile").resolve()
    out_dir.mkdir()
    target = out_dir / "orvel.prom"
    target.write_bytes(OLD)
    log = tmp_path / "calls.log"
    done = run(command, "--format", "prometheus", "--output", str(target),
               env={"LD_PRELOAD": str(trace_file_calls), "ORVEL_TRACE_UNDER": str(out_dir),
                    "ORVEL_TRACE_LOG": str(log)})
    assert (done.status, done.err) == (0, b""), done.err
    calls = [re.sub(r"/\.orvel\.prom\.[A-Za-z0-9]{6}\b", "/TEMP", line).replace(str(out_dir), "DIR")
             for line in log.read_text().splitlines()]
    # One call per kind: the data may take more than one write.
    calls = [call for i, call in enumerate(calls) if i == 0 or call != calls[i - 1]]
    assert calls == ["write DIR/TEMP", "fsync DIR/TEMP", "close DIR/TEMP", "rename DIR/TEMP DIR/orvel.prom",
                     "fsync DIR", "close DIR"]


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
