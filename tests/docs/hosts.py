"""The fixture hosts the site's examples run on, each in a private mount namespace:

    vm              the 2-CPU VM the pages show: 2 cores, 23.54 GiB, no graphics card
    four-cards      two NVIDIA cards of different models (the management library's
                    stand-in answering for both), an AMD discrete card with memory in use
                    and an Intel integrated card without a render node
    four-cards-ctr  the same in a container given the render nodes of card0, card1 and
                    card2 and one NVIDIA GPU, /dev/nvidiactl and /dev/nvidia1
    pod             a Kubernetes pod limited to 4 GiB and 1.5 CPUs on v2, given the 8 GiB
                    card of three, on a host of 8 cores and 16 threads
    eight-gpus      an ASPEED BMC's card beside eight H100s that NVIDIA's driver has bound
                    with no DRM card, the first two in MIG mode (the stand-in answering for
                    the GPUs and their MIG devices)
    eight-gpus-ctr  the same in a container given /dev/nvidiactl, /dev/nvidia0 and the
                    capability nodes of one MIG device, its 1g.10gb
    strix-halo, strix-halo-96, discrete-amd, gb10, wsl, arc-b580, dmem-pod
                    the machines bought to run models (tests/python/model_hosts.py), each
                    given its card's nodes
    two-socket      tests/fixtures/hosts/two-socket: two H100s on NUMA nodes 0 and 1, the
                    second behind a PCIe switch with an x8 uplink and idle at 2.5 GT/s
    strix-halo-npu  tests/fixtures/hosts/strix-halo: an APU's gfx1151 GPU and its XDNA NPU,
                    in a container given the NPU's node /dev/accel/accel0

An example's commands find `orvel` and `python` on PATH as wrappers that set up the
process's own view (the sysinfo interposer, the stand-in, its cgroup files bound over
/proc/<pid>/) and exec the command under test.

To run a program of your own on one, as a report's reader reproduces it: root (the hosts
bind their files over /sys, /proc and /dev in a private mount namespace, `unshare -m`), a
C compiler (the interposer and the stand-in are built from tests/), and a Python with
pytest and the orvel package installed (the hosts reuse the tests' fixtures), from the
source tree:

    sudo PYTHONPATH=tests/docs python tests/docs/hosts.py four-cards-ctr 'orvel --devices --within-limits'
    sudo PYTHONPATH=tests/docs python tests/docs/hosts.py pod 'python my_program.py'

The line runs in the host's shell with its `orvel` and `python` first on PATH, in the
host's work directory (a program's file is then given by its absolute path); its output,
its standard error and its status are the program's. The hosts are made afresh under a
temporary directory and removed after."""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
sys.path.insert(0, str(TESTS / "python"))
from sysfs import SysfsTree  # noqa: E402
from test_cards import STUB as NVML_STUB, mixed_host  # noqa: E402
from test_driver_gpus import STUB as EIGHT_GPU_STUB, eight_gpu_node  # noqa: E402
import model_hosts  # noqa: E402

# The readers' container cases, whose conftest that module imports as "conftest".
sys.path.insert(0, str(TESTS / "readers"))
from test_limits import CASES, CPUINFO as CPUINFO_16, cards as three_cards  # noqa: E402

POD = CASES["Kubernetes pod on v2, given the 8 GiB card"][0]

VM_RAM = 25275944960
RUNTIME_VARIABLES = ("CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER", "ROCR_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES")


def compile_library(out: Path, source: Path) -> Path:
    out.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-Wall", "-Wextra", "-Werror", "-o", str(out), str(source),
                    "-ldl"], check=True)
    return out


def four_cards(root: Path) -> None:
    """The card inventory's mixed host (tests/python/test_cards.py) over root/sys, NVIDIA's
    driver files under root/driver, with the device numbers of each card's nodes."""
    mixed_host(root)
    tree = SysfsTree(root / "sys")
    for i in range(4):
        tree.add_file(f"class/drm/card{i}/dev", f"226:{i}\n")
    for minor in range(128, 131):
        tree.add_file(f"class/drm/renderD{minor}/dev", f"226:{minor}\n")


def eight_gpus_ctr(root: Path) -> None:
    """The eight GPUs' node with the driver's capability files of the first GPU's two GPU
    instances and their compute instances, the /proc/devices that names their major, and
    the driver's version (R570)."""
    eight_gpu_node(root)
    mig = root / "driver" / "nvidia" / "capabilities" / "gpu0" / "mig"
    for access, minor in (("gi1", 12), ("gi1/ci0", 13), ("gi2", 21), ("gi2/ci0", 22)):
        (mig / access).mkdir(parents=True, exist_ok=True)
        (mig / access / "access").write_text(f"DeviceFileMinor: {minor}\nDeviceFileMode: 292\nDeviceFileModify: 1\n")
    (root / "proc-devices").write_text("Character devices:\n  1 mem\n195 nvidia\n235 nvidia-caps\n\n"
                                       "Block devices:\n  8 sd\n")
    (root / "driver" / "nvidia" / "version").write_text(
        "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  570.86.15  Release Build  "
        "(dvs-builder@U16-I3-B03-4-3)  Thu Jan 23 2025\nGCC version:  gcc version 12.2.0 (Debian 12.2.0-14)\n")


def pod(root: Path) -> None:
    """The readers' Kubernetes pod (tests/readers/test_limits.py): its host's three cards
    over root/sys, its cgroup tree and its own /proc files beside them."""
    tree = SysfsTree(root / "sys")
    three_cards(tree)
    (tree.root / "fs" / "cgroup").mkdir(parents=True)
    for relative, text in POD.files.items():
        path = root / "cgroup-tree" / relative.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        if text is None:
            os.mkfifo(path)
        else:
            path.write_text(text)
    (root / "proc-cgroup").write_bytes(os.fsencode(POD.proc_cgroup))
    (root / "proc-mountinfo").write_text(POD.mountinfo)


def host_tree(name: str):
    """A host of tests/fixtures/hosts: its tree as root/sys, its /proc/driver as root/driver."""
    def build(root: Path) -> None:
        tree = TESTS / "fixtures" / "hosts" / name
        shutil.copytree(tree, root / "sys", symlinks=True)
        if (tree / "proc" / "driver").is_dir():
            shutil.copytree(tree / "proc" / "driver", root / "driver", symlinks=True)
    return build


# The management library's stand-in on the two-socket host.
TWO_SOCKET_STUB = (
    "totals=85520809984,85520809984;used=1073741824,0;bus_ids=00000000:01:00.0,00000000:83:00.0;minors=0,1;"
    "names=NVIDIA H100 PCIe,NVIDIA H100 PCIe;ccs=9.0,9.0;archs=9,9;driver_version=550.54.14;cuda_version=12040"
)


@dataclass
class Host:
    cpuinfo: Path
    build: object  # (root) -> None: the tree under root/sys and the rest
    nodes: tuple[str, ...] = ()  # under /dev: "dri/renderD128:226:128"
    nvml: str | None = None  # the stand-in's answers (ORVEL_NVML_STUB), None: no library
    pod: bool = False  # root/proc-cgroup and root/proc-mountinfo bound over the process's own
    ram: int = VM_RAM  # sysinfo's total memory
    cpus: str = POD.cpus  # a pod's affinity (taskset -c)


HOSTS = {
    "vm": Host(HERE / "fixtures" / "vm.cpuinfo", lambda root: (root / "sys" / "class" / "drm").mkdir(parents=True)),
    "four-cards": Host(HERE / "fixtures" / "vm.cpuinfo", four_cards, nvml=NVML_STUB),
    "four-cards-ctr": Host(HERE / "fixtures" / "vm.cpuinfo", four_cards, nodes=(
        "dri/renderD128:226:128", "dri/renderD129:226:129", "dri/renderD130:226:130", "nvidiactl:195:255",
        "nvidia1:195:1"), nvml=NVML_STUB),
    "pod": Host(CPUINFO_16, pod, nodes=tuple(POD.nodes), pod=True),
    "eight-gpus": Host(HERE / "fixtures" / "vm.cpuinfo", eight_gpu_node, nvml=EIGHT_GPU_STUB),
    "eight-gpus-ctr": Host(HERE / "fixtures" / "vm.cpuinfo", eight_gpus_ctr, nodes=(
        "nvidiactl:195:255", "nvidia0:195:0", "nvidia-caps/nvidia-cap12:235:12", "nvidia-caps/nvidia-cap13:235:13"),
        nvml=EIGHT_GPU_STUB),
    "strix-halo": Host(CPUINFO_16, model_hosts.strix_halo, nodes=("dri/card0:226:0", "dri/renderD128:226:128"),
                       ram=model_hosts.RAM["strix_halo"]),
    "strix-halo-96": Host(CPUINFO_16, model_hosts.strix_halo_96, nodes=("dri/card0:226:0", "dri/renderD128:226:128"),
                          ram=model_hosts.RAM["strix_halo_96"]),
    "discrete-amd": Host(CPUINFO_16, model_hosts.discrete_amd, nodes=("dri/card0:226:0", "dri/renderD128:226:128"),
                         ram=model_hosts.RAM["discrete_amd"]),
    "gb10": Host(CPUINFO_16, model_hosts.gb10, nodes=("nvidiactl:195:255", "nvidia0:195:0"), nvml=model_hosts.GB10_STUB,
                 ram=model_hosts.RAM["gb10"]),
    "wsl": Host(CPUINFO_16, model_hosts.wsl, nodes=("dxg:10:63",), nvml=model_hosts.WSL_STUB,
                ram=model_hosts.RAM["wsl"]),
    "arc-b580": Host(CPUINFO_16, model_hosts.arc_b580, nodes=("dri/card0:226:0", "dri/renderD128:226:128"),
                     ram=model_hosts.RAM["arc_b580"]),
    "dmem-pod": Host(CPUINFO_16, model_hosts.dmem_pod, nodes=("dri/card0:226:0", "dri/renderD128:226:128"), pod=True,
                     ram=model_hosts.RAM["dmem_pod"]),
    "two-socket": Host(HERE / "fixtures" / "vm.cpuinfo", host_tree("two-socket"), nvml=TWO_SOCKET_STUB),
    "strix-halo-npu": Host(HERE / "fixtures" / "vm.cpuinfo", host_tree("strix-halo"), nodes=(
        "accel/accel0:261:0", "dri/renderD128:226:128"), ram=model_hosts.RAM["strix_halo"]),
}

# Mounts in the example's namespace, then the example's shell. $1 the host's root.
SETUP = r"""
set -e
mount --bind "$1/sys" /sys
[ ! -d "$1/driver" ] || mount --bind "$1/driver" /proc/driver
mount --bind "$1/cpuinfo" /proc/cpuinfo
[ ! -f "$1/proc-devices" ] || mount --bind "$1/proc-devices" /proc/devices
if [ -n "$ORVEL_EXAMPLE_NODES" ]; then
    mount -t tmpfs -o mode=755 dev-fixture /dev
    for node in $ORVEL_EXAMPLE_NODES; do
        path=${node%%:*}; numbers=${node#*:}
        mkdir -p "/dev/$(dirname "$path")"
        mknod -m 666 "/dev/$path" c "${numbers%%:*}" "${numbers#*:}"
    done
fi
if [ -d "$1/cgroup-tree" ]; then
    mount -t tmpfs -o mode=755 cgroup-fixture /sys/fs/cgroup
    cp -a "$1/cgroup-tree/." /sys/fs/cgroup/
fi
cd "$1/work"
shift
exec sh -c "$1"
"""


def wrapper(root: Path, host: Host, real: str, preload: Path, stub: Path | None, overridable: bool) -> str:
    """A program that gives the command under test its host's view, in its own pid;
    ORVEL_EXAMPLE_REAL names another command to run in its place (the native program)."""
    real = f'"${{ORVEL_EXAMPLE_REAL:-{real}}}"' if overridable else shlex.quote(real)
    lines = ["#!/bin/sh", f"export LD_PRELOAD={shlex.quote(str(preload))}",
             f"export ORVEL_FAKE_SYSINFO=totalram={host.ram},mem_unit=1"]
    if stub is not None and host.nvml is not None:
        lines += [f"export LD_LIBRARY_PATH={shlex.quote(str(stub))}", f"export ORVEL_NVML_STUB={shlex.quote(host.nvml)}"]
    if host.pod:
        lines += [f'mount --bind {shlex.quote(str(root / "proc-cgroup"))} /proc/$$/cgroup',
                  f'mount --bind {shlex.quote(str(root / "proc-mountinfo"))} /proc/$$/mountinfo',
                  f'exec taskset -c {host.cpus} {real} "$@"']
    else:
        lines.append(f'exec {real} "$@"')
    return "\n".join(lines) + "\n"


class Hosts:
    """The fixture hosts, made once under base, and how to run a shell line on one."""

    def __init__(self, base: Path, orvel: str, python: str) -> None:
        self.base, self.orvel, self.python = base, orvel, python
        self.preload = compile_library(base / "lib" / "fake_sysinfo.so", TESTS / "interpose" / "fake_sysinfo.c")
        self.stub = compile_library(base / "lib" / "nvml" / "libnvidia-ml.so.1", TESTS / "nvml_stub" / "nvml_stub.c").parent
        self.made: set[str] = set()

    def root(self, name: str) -> Path:
        host = HOSTS[name]
        root = self.base / name
        if name not in self.made:
            root.mkdir()
            host.build(root)  # type: ignore[operator]
            (root / "cpuinfo").write_bytes(host.cpuinfo.read_bytes())
            (root / "work").mkdir()
            bin_dir = root / "bin"
            bin_dir.mkdir()
            stub = self.stub if host.nvml is not None else None
            for program, real in (("orvel", self.orvel), ("python", self.python)):
                (bin_dir / program).write_text(wrapper(root, host, real, self.preload, stub, program == "orvel"))
                (bin_dir / program).chmod(0o755)
            self.made.add(name)
        return root

    def run(self, name: str, line: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
        root = self.root(name)
        full_env = {key: value for key, value in os.environ.items() if key not in RUNTIME_VARIABLES}
        full_env.update(env or {})
        full_env["PATH"] = f"{root / 'bin'}:{full_env['PATH']}"
        full_env["ORVEL_EXAMPLE_NODES"] = " ".join(HOSTS[name].nodes)
        return subprocess.run(["unshare", "-m", "--", "sh", "-c", SETUP, "sh", str(root), line],
                              capture_output=True, text=True, env=full_env, timeout=120)


if __name__ == "__main__":
    import shutil
    import tempfile

    if len(sys.argv) != 3 or sys.argv[1] not in HOSTS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(HOSTS)}}} 'SHELL LINE'")
    orvel_command = shutil.which("orvel")
    if orvel_command is None:
        sys.exit("no orvel command on PATH: install the package first")
    made = Path(tempfile.mkdtemp(prefix="orvel-hosts."))
    try:
        done = Hosts(made, orvel_command, sys.executable).run(sys.argv[1], sys.argv[2])
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
    finally:
        shutil.rmtree(made, ignore_errors=True)
    sys.exit(done.returncode)
