"""Both commands with --within-limits, end to end: a private mount namespace per run,
holding a tmpfs over /sys/fs/cgroup with a fixture hierarchy, fixture files bound over
the process's own /proc/<pid>/cgroup and /proc/<pid>/mountinfo, a tmpfs /dev with the
card nodes the container was given, and the DRM fixtures over /sys. The command is
exec'd from the shell that made the mounts, so the files bound under its pid are its
own. No cgroup of the machine is created, joined or changed."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import GiB, Namespace, Run, classified, run, tool
from sysfs import SysfsTree

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"
# Four packages of two cores of two threads, four of them offline: 16 processors.
CPUINFO = FIXTURES / "cpuinfo" / "16em64t-4s2c2t-offlines.cpuinfo"

V2_MOUNTS = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
POD = "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1234.slice"
SCOPE = POD + "/cri-containerd-5678.scope"

# Mounts, then the command in place of the shell. $1 the fixture /sys, $2 the cgroup
# tree, $3 the cgroup file, $4 the mountinfo file, $5 the cpuinfo, $6 the card nodes
# ("dri/card0:226:0 nvidia0:195:0", or "dri/card1:226:1:600" for a node of another
# user's with that mode), $7 the CPUs to run on; the command follows, without the
# capabilities that pass over file modes, as a container's root runs.
MOUNT_AND_EXEC = r"""
set -e
mount --bind "$1" /sys
mount -t tmpfs -o mode=755 cgroup-fixture /sys/fs/cgroup
cp -a "$2"/. /sys/fs/cgroup/
mount --bind "$5" /proc/cpuinfo
mount -t tmpfs -o mode=755 dev-fixture /dev
for node in $6; do
    path=${node%%:*}; numbers=${node#*:}; major=${numbers%%:*}; numbers=${numbers#*:}
    mkdir -p "/dev/$(dirname "$path")"
    mknod "/dev/$path" c "$major" "${numbers%%:*}"
    case $numbers in *:*) chmod "${numbers#*:}" "/dev/$path"; chown 65534:65534 "/dev/$path";; esac
done
mount --bind "$3" /proc/$$/cgroup
mount --bind "$4" /proc/$$/mountinfo
cpus=$7
shift 7
exec setpriv --bounding-set -dac_override,-dac_read_search taskset -c "$cpus" "$@"
"""

# The three functions of the package, run in the container as the commands are.
CALLS = """
import json, orvel
try:
    word, reason, facts = orvel.detect_within_limits()
    within = {"tier": word, "reason": reason, "facts": facts, "rules": orvel.explain(within_limits=True),
              "limits": orvel.limits()}
except RuntimeError as exc:
    within = {"raised": str(exc)}
    # The limits count the usable cards: without a scan there is no count to give.
    try:
        orvel.limits()
    except RuntimeError as limits_exc:
        within["limits_raised"] = str(limits_exc)
print(json.dumps(within))
"""

# One block: what lxcfs serves a container on one CPU, renumbered from 0.
ONE_BLOCK = "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\ncpu cores\t: 1\n\n"


@dataclass
class Container:
    """A fixture container: its cgroup hierarchy, its files under /proc and its nodes."""

    mountinfo: str
    proc_cgroup: str  # undecodable bytes as surrogates, as os.fsdecode gives them
    files: dict[str, str | None]  # under /sys/fs/cgroup; None makes a FIFO
    nodes: list[str] = field(default_factory=list)
    cpuinfo: str | None = None  # the fixture of 16 processors when None
    cpus: str = "0,1"  # of the fixture: processors 0 and 1, two cores of two packages

    def run(self, tmp_path: Path, sys_tree: Path, command: list[str], *args: str) -> Run:
        cgroup = tmp_path / "cgroup-tree"
        if not cgroup.exists():
            for relative, text in self.files.items():
                path = cgroup / relative.lstrip("/")
                path.parent.mkdir(parents=True, exist_ok=True)
                if text is None:
                    os.mkfifo(path)
                else:
                    path.write_text(text)
            cgroup.mkdir(exist_ok=True)
            (tmp_path / "cgroup").write_bytes(os.fsencode(self.proc_cgroup))
            (tmp_path / "mountinfo").write_text(self.mountinfo)
            if self.cpuinfo is not None:
                (tmp_path / "cpuinfo").write_text(self.cpuinfo)
        cpuinfo = CPUINFO if self.cpuinfo is None else tmp_path / "cpuinfo"
        argv = ["unshare", "-m", "--", "sh", "-c", MOUNT_AND_EXEC, "sh", str(sys_tree), str(cgroup),
                str(tmp_path / "cgroup"), str(tmp_path / "mountinfo"), str(cpuinfo), " ".join(self.nodes),
                self.cpus, *command, *args]
        done = subprocess.run(argv, capture_output=True, timeout=60, cwd="/")
        return Run(done.returncode, done.stdout, done.stderr)


def cards(tree: SysfsTree) -> None:
    """An Intel Arc card (card0) and two AMD cards, 16 GiB (card1) and 8 GiB (card2), each
    with its driver link and its nodes' numbers, as a container's read-only /sys shows the
    host's."""
    tree.add_card("card0", vendor="0x8086\n", device="0x56a0\n")
    tree.add_card("card1", vendor="0x1002\n", device="0x73bf\n", vram=f"{16 * GiB}\n")
    tree.add_card("card2", vendor="0x1002\n", device="0x73ff\n", vram=f"{8 * GiB}\n")
    for minor, (card, driver) in enumerate((("card0", "i915"), ("card1", "amdgpu"), ("card2", "amdgpu"))):
        tree.add_file(f"class/drm/{card}/dev", f"226:{minor}\n")
        tree.add_render_node(card, 128 + minor)
        tree.add_file(f"class/drm/{card}/device/drm/renderD{128 + minor}/dev", f"226:{128 + minor}\n")
        os.symlink(f"../../../bus/pci/drivers/{driver}", tree.pci_dir(card) / "driver")


# name: (container, effective facts that differ from the host's, limits, the usable cards,
# the files noted in the limits step, as "file (why)", when the case is about them)
CASES: dict[str, tuple[Container, dict[str, object], dict[str, object], list[str], list[str] | None]] = {
    # The card's primary and render nodes, as AMD's device plugin gives a pod its card (with /dev/kfd).
    "Kubernetes pod on v2, given the 8 GiB card": (
        Container(V2_MOUNTS, f"0::{SCOPE}\n", {
            f"{POD}/memory.max": f"{4 * GiB}\n", f"{POD}/cpu.max": "400000 100000\n",
            f"{SCOPE}/memory.max": "max\n", f"{SCOPE}/cpu.max": "150000 100000\n",
            "kubepods.slice/memory.max": f"{16 * GiB}\n",
        }, ["dri/card2:226:2", "dri/renderD130:226:130"]),
        {"ram_bytes": 4 * GiB, "physical_cores": 2, "logical_threads": 2, "vram_bytes": 8 * GiB},
        {"memory_bytes": 4 * GiB, "cpu_quota": 1.5, "cgroup": "v2", "cgroup_path": SCOPE},
        ["card2"], None,
    ),
    "Docker on v1 without a cgroup namespace, no card": (
        Container(
            "32 23 0:29 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
            "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"
            "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"
            "41 32 0:38 /docker/abc /sys/fs/cgroup/systemd ro - cgroup cgroup rw,name=systemd\n",
            "12:name=systemd:/docker/abc\n4:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n",
            {"memory/memory.limit_in_bytes": f"{2 * GiB}\n", "cpu,cpuacct/cpu.cfs_quota_us": "50000\n",
             "cpu,cpuacct/cpu.cfs_period_us": "100000\n"}),
        {"ram_bytes": 2 * GiB, "physical_cores": 1, "logical_threads": 1, "gpu_kind": 0, "vram_bytes": 0,
         "has_discrete_gpu": False},
        {"memory_bytes": 2 * GiB, "cpu_quota": 0.5, "cgroup": "v1", "cgroup_path": "/docker/abc"},
        [], None,
    ),
    "hybrid host, no limits, every card": (
        Container(
            "32 23 0:29 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
            "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
            "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
            "4:memory:/user.slice\n0::/user.slice\n",
            {"memory/user.slice/memory.limit_in_bytes": "9223372036854771712\n",
             "memory/memory.limit_in_bytes": "9223372036854771712\n", "unified/user.slice/cgroup.events": ""},
            ["dri/card0:226:0", "dri/card1:226:1", "dri/card2:226:2"]),
        {"physical_cores": 2, "logical_threads": 2},
        {"memory_bytes": None, "cpu_quota": None, "cgroup": "v1", "cgroup_path": "/user.slice"},
        ["card0", "card1", "card2"], None,
    ),
    "a FIFO for the own memory.max, a card node of another user's": (
        Container(V2_MOUNTS, "0::/pod\n", {"pod/memory.max": None, "pod/cpu.max": "max\n",
                                            "memory.max": f"{8 * GiB}\n"},
                  ["dri/card1:226:1:600", "dri/card2:226:2:666"]),
        {"ram_bytes": 8 * GiB, "physical_cores": 2, "logical_threads": 2, "vram_bytes": 8 * GiB},
        {"memory_bytes": 8 * GiB, "cpu_quota": None, "cgroup": "v2", "cgroup_path": "/pod"},
        ["card2"], ["/sys/fs/cgroup/pod/memory.max (unreadable)"],
    ),
    "a cgroup name and a mount point that are not UTF-8": (
        Container("30 23 0:26 / /sys/fs/cgroup/v\\012\\377 rw - cgroup2 cgroup2 rw\n", "0::/ctr\udcff\n",
                  {"v\n\udcff/ctr\udcff/memory.max": f"{2 * GiB}\n", "v\n\udcff/ctr\udcff/cpu.max": "max\n"}),
        {"ram_bytes": 2 * GiB, "physical_cores": 2, "logical_threads": 2, "gpu_kind": 0, "vram_bytes": 0,
         "has_discrete_gpu": False},
        {"memory_bytes": 2 * GiB, "cpu_quota": None, "cgroup": "v2", "cgroup_path": "/ctr\\xff"},
        [], [],
    ),
    "lxcfs: the listing renumbered from 0, the process on CPU 1": (
        Container(V2_MOUNTS, "0::/\n", {}, cpuinfo=ONE_BLOCK, cpus="1"),
        {"gpu_kind": 0, "vram_bytes": 0, "has_discrete_gpu": False},
        {"memory_bytes": None, "cpu_quota": None, "cgroup": "v2", "cgroup_path": "/"},
        [], [],
    ),
}


@pytest.fixture
def sys_tree(namespace: Namespace, tmp_path: Path) -> Path:
    if shutil.which("mknod") is None or shutil.which("taskset") is None:
        pytest.skip("needs mknod (coreutils) and taskset (util-linux)")
    if not {0, 1} <= os.sched_getaffinity(0):
        pytest.skip("needs CPUs 0 and 1")
    tree = SysfsTree(tmp_path / "sys")
    cards(tree)
    (tree.root / "fs" / "cgroup").mkdir(parents=True)
    return tree.root


@pytest.mark.parametrize("case", list(CASES))
def test_within_limits(case: str, both: dict[str, list[str]], sys_tree: Path, tmp_path: Path) -> None:
    container, changed, limits, usable, ignored = CASES[case]
    runs = {name: container.run(tmp_path, sys_tree, command, "--within-limits", "--json", "--explain")
            for name, command in both.items()}
    assert runs["native"] == runs["python"], case
    done = runs["python"]
    assert done.status == 0 and not done.err, done.err
    out = json.loads(done.out)
    assert list(out) == ["tier", "reason", "facts", "host_facts", "limits", "rules"]
    # The package's three functions see what the commands see.
    calls = container.run(tmp_path, sys_tree, [sys.executable, "-c", CALLS])
    assert calls.status == 0, calls.err
    assert json.loads(calls.out) == {k: out[k] for k in ("limits", "tier", "reason", "facts", "rules")}
    host = out["host_facts"]
    cores, threads = (8, 16) if container.cpuinfo is None else (1, 1)
    assert (host["ram_bytes"] > 0, host["physical_cores"], host["logical_threads"], host["vram_bytes"]) == (
        True, cores, threads, 16 * GiB)
    effective = {**host, **changed}
    if "ram_bytes" not in changed:
        effective["ram_bytes"] = host["ram_bytes"]
    assert out["facts"] == effective
    # The tier is the classifier's on the effective facts, unchanged.
    assert [out["tier"], out["reason"]] == list(classified(effective))
    assert {k: out["limits"][k] for k in limits} == limits
    assert out["limits"]["cpus_allowed"] == len(container.cpus.split(","))

    step = out["rules"][0]
    if ignored is not None:
        assert [f"{note['file']} ({note['why']})" for note in step["ignored"]] == ignored
    if container.cpuinfo is not None:
        assert step["facts"]["physical_cores"]["source"] == "/proc/cpuinfo"
    assert step["rule"] == "limits" and [s["rule"] for s in out["rules"][1:]][0] == "ram_gate"
    assert sorted(c["card"] for c in step["cards"] if c["usable"]) == usable
    assert {name: row["effective"] for name, row in step["facts"].items()} == effective
    assert {name: row["host"] for name, row in step["facts"].items()} == host
    if limits["memory_bytes"] is not None:
        ram = step["facts"]["ram_bytes"]
        assert ram["limit"] == limits["memory_bytes"] and ram["source"].startswith("/sys/fs/cgroup/")

    # Every format from the same view, and the same bytes from both commands.
    for args in (["--format", "prometheus"], ["--format", "nfd"], ["--word"], ["--explain"]):
        pair = [container.run(tmp_path, sys_tree, command, "--within-limits", *args) for command in both.values()]
        assert pair[0] == pair[1] and pair[0].status == 0, (args, pair)
        if args == ["--word"]:
            assert pair[0].text == out["tier"] + "\n"
        if args == ["--explain"]:
            assert "limits: cgroup " + limits["cgroup"] in pair[0].text
        if args == ["--format", "prometheus"]:
            exposition = pair[0].text
            check = subprocess.run([tool("promtool"), "check", "metrics"], input=exposition.encode(),
                                   capture_output=True)
            assert check.returncode == 0, check.stdout + check.stderr
            lines = exposition.splitlines()
            assert f"orvel_ram_bytes {effective['ram_bytes']}" in lines
            assert (f"orvel_limit_memory_bytes {limits['memory_bytes']}" in lines) == (
                limits["memory_bytes"] is not None)
            quota = limits["cpu_quota"]
            assert any(line.startswith("orvel_limit_cpu_quota ") for line in lines) == (quota is not None)
            if quota is not None:
                assert f"orvel_limit_cpu_quota {quota:g}" in lines


def test_failed_drm_scan(both: dict[str, list[str]], namespace: Namespace, tmp_path: Path) -> None:
    """One text from both commands, with or without the limits, and one exception from Python."""
    tree = SysfsTree(tmp_path / "sys")
    (tree.root / "class" / "drm" / "version").unlink()
    (tree.root / "class" / "drm").rmdir()
    tree.add_file("class/drm", "not a directory\n")
    (tree.root / "fs" / "cgroup").mkdir(parents=True)
    container = Container(V2_MOUNTS, "0::/\n", {})
    for args in ([], ["--within-limits"]):
        pair = [container.run(tmp_path, tree.root, command, *args) for command in both.values()]
        assert pair[0] == pair[1], args
        assert (pair[0].status, pair[0].out) == (1, b"")
        assert pair[0].err == b"orvel: cannot open the DRM class directory: /sys/class/drm: Not a directory\n"
    calls = json.loads(container.run(tmp_path, tree.root, [sys.executable, "-c", CALLS]).out)
    assert "/sys/class/drm" in calls["raised"] and calls["limits_raised"] == calls["raised"]


def test_within_limits_with_facts_is_a_usage_error(both: dict[str, list[str]], tmp_path: Path) -> None:
    record = tmp_path / "facts.json"
    record.write_text(json.dumps({"ram_bytes": 1}))
    results = [run(command, "--within-limits", "--facts", str(record)) for command in both.values()]
    assert results[0] == results[1]
    assert results[0].status == 2 and results[0].out == b""
    assert results[0].err == b"orvel: --within-limits goes without --facts: a facts record carries no limits\n"


def test_real_affinity(both: dict[str, list[str]]) -> None:
    """Under taskset -c 0 the process may use one thread of one core."""
    taskset = shutil.which("taskset")
    if taskset is None:
        pytest.skip("needs taskset (util-linux)")
    results = [run([taskset, "-c", "0", *command], "--within-limits", "--json") for command in both.values()]
    assert results[0] == results[1]
    out = json.loads(results[0].out)
    assert out["limits"]["cpus_allowed"] == 1
    assert out["facts"]["logical_threads"] == 1
    assert out["facts"]["physical_cores"] == (1 if out["host_facts"]["physical_cores"] > 0 else 0)


def test_this_machine_as_it_is(both: dict[str, list[str]]) -> None:
    """Without a limit the view changes no fact; it names the hierarchy it read."""
    results = [run(command, "--within-limits", "--json") for command in both.values()]
    assert results[0] == results[1]
    out = json.loads(results[0].out)
    limits = out["limits"]
    host = out["host_facts"]
    assert limits["cgroup"] in ("v1", "v2", None)
    if limits["memory_bytes"] is None and limits["cpu_quota"] is None and limits["cpus_allowed"] == host[
            "logical_threads"]:
        assert out["facts"] == host
    # The default view is the host's, as the three plain functions give it.
    plain = json.loads(run(list(both.values())[0], "--json").out)
    assert plain["facts"] == host
