"""Per-call cost of a probe, from Python and from C++, beside the kernel floor and the
way a Python program gathers the same facts without orvel; how the probe scales with
the number of processors in /proc/cpuinfo; how long `import orvel` takes; and, given the
shipped wheel's interpreter and the native program, what a whole `orvel --format json`
process costs with each. Ends with each measure beside its target.

    python bench/run.py --build DIR [--rounds N] [--seconds S] [--sizes 2,64,4096]
                        [--shipped-python PYTHON] [--native PROGRAM]

DIR holds orvel_bench and floor (bench/CMakeLists.txt). The interpreter running this
script must have orvel and psutil installed. Every measurement runs once per round,
round-robin, so that a slow spell of the machine touches all of them alike; the
tables show the median over the rounds.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

import _orvel
from orvel import detect_within_limits
import psutil
from releases import import_us  # bench/, the script's own directory

ROOT = Path(__file__).resolve().parent.parent
# The tests' hosts: the GB10's tree and its stand-in's answers.
sys.path.insert(0, str(ROOT / "tests" / "python"))
import model_hosts  # noqa: E402

TEMPLATE = ROOT / "tests" / "fixtures" / "cpuinfo" / "96em64t-4no4pa3ca2co.cpuinfo"
HOSTS = ROOT / "tests" / "fixtures" / "hosts"
DRM = "/sys/class/drm"
IMPORTS_PER_ROUND = 5
COMMAND_PAIRS_PER_ROUND = 10
START_RUNS_PER_ROUND = 50  # of each start-up program
COMMAND = ["--format", "json"]
NATIVE = ["fill_hw_facts_platform", "fill_limited_facts_platform", "detect_hw_facts", "detect_orvel",
          "detect_orvel_word", "classify_orvel"]
# The tests' hosts: each one's label, its call's sample and its floor's (bench/floor.c
# --host-cards, --driver-cards).
HOST_ROWS = [("two-socket host with placement", "native read_cards_host two-socket", "floor host cards two-socket"),
             ("Strix Halo (unified memory, GTT)", "native read_cards_host strix-halo", "floor host cards strix-halo"),
             ("GB10 (NVIDIA integrated, ATS)", "native read_cards gb10", "floor gb10 cards")]

# Times a batch of calls of `fn`, doubling it until it lasts `seconds`; ns per call.
TIMER = """
import time
def per_call(fn, seconds):
    fn()
    n = 1
    while True:
        start = time.perf_counter_ns()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter_ns() - start
        if elapsed >= seconds * 1e9:
            return elapsed / n
        n *= 2
"""
exec(TIMER)
per_call: Callable[[Callable[[], object], float], float]


def scan_drm() -> list[tuple[int, int]]:
    """The cards of the DRM class directory, as a Python program would list them."""
    try:
        names = os.listdir(DRM)
    except FileNotFoundError:
        return []
    cards = []
    for name in names:
        if not (name.startswith("card") and name[4:].isdigit()):
            continue
        device = f"{DRM}/{name}/device"
        try:
            with open(f"{device}/vendor") as f:
                vendor = int(f.read(), 16)
            with open(f"{device}/device") as f:
                product = int(f.read(), 16)
        except (OSError, ValueError):
            continue
        cards.append((vendor, product))
    return cards


def psutil_way() -> tuple[int, int | None, int | None, list[tuple[int, int]]]:
    return (psutil.virtual_memory().total, psutil.cpu_count(logical=False), psutil.cpu_count(), scan_drm())


def write_cpuinfo(path: Path, processors: int) -> None:
    """A real-format cpuinfo of `processors` entries: the template's first block,
    renumbered into packages of up to 32 cores of 2 threads each."""
    block = TEMPLATE.read_text().split("\n\n")[0]
    cores = max(1, min(32, processors // 2))
    siblings = min(processors, cores * 2)
    out = []
    for cpu in range(processors):
        fields = {
            "processor": cpu,
            "physical id": cpu // siblings,
            "core id": (cpu // 2) % cores,
            "siblings": siblings,
            "cpu cores": cores,
            "apicid": cpu,
            "initial apicid": cpu,
        }
        lines = []
        for line in block.splitlines():
            key = line.split(":", 1)[0].strip()
            lines.append(f"{line.split(':', 1)[0]}: {fields[key]}" if key in fields else line)
        out.append("\n".join(lines))
    path.write_text("\n\n".join(out) + "\n\n")


DRIVER_BUS_IDS = [f"0000:{bus:02x}:00.0" for bus in (0x18, 0x2A, 0x3A, 0x5D, 0x9A, 0xAB, 0xBA, 0xDB)]


def write_driver_fixture(root: Path, stub: Path) -> tuple[Path, str]:
    """A node of eight 80 GiB GPUs bound to NVIDIA's driver without DRM cards, beside a
    BMC's card, the first two in MIG mode with seven 1g.10gb devices each: sys/, the
    driver's information files under driver/, and the management library's stand-in
    copied in as libnvidia-ml.so.1. Returns the root and the stand-in's answers
    (ORVEL_NVML_STUB)."""
    sys_root = root / "sys"
    drm = sys_root / "class" / "drm"
    bmc = sys_root / "devices" / "pci0000:00" / "0000:02:00.0"
    (bmc / "drm" / "card0").mkdir(parents=True)
    drm.mkdir(parents=True)
    (bmc / "vendor").write_text("0x1a03\n")
    (bmc / "device").write_text("0x2000\n")
    os.symlink("../../../0000:02:00.0", bmc / "drm" / "card0" / "device")
    os.symlink("../../devices/pci0000:00/0000:02:00.0/drm/card0", drm / "card0")
    driver = sys_root / "bus" / "pci" / "drivers" / "nvidia"
    driver.mkdir(parents=True)
    for minor, bus in enumerate(DRIVER_BUS_IDS):
        gpu = sys_root / "devices" / "pci0000:00" / bus
        gpu.mkdir(parents=True)
        (gpu / "vendor").write_text("0x10de\n")
        (gpu / "device").write_text("0x2330\n")
        os.symlink("../../../bus/pci/drivers/nvidia", gpu / "driver")
        os.symlink(f"../../../../devices/pci0000:00/{bus}", driver / bus)
        info = root / "driver" / "nvidia" / "gpus" / bus / "information"
        info.parent.mkdir(parents=True)
        info.write_text(f"Model: \t\t NVIDIA H100 80GB HBM3\nGPU UUID: \t GPU-h100-{minor}\n"
                        f"Bus Location: \t {bus}\nDevice Minor: \t {minor}\nGPU Excluded:\t No\n")
    shutil.copy(stub, root / "libnvidia-ml.so.1")
    gib = 1 << 30
    mig = [",".join(f"{slot}/MIG-{gpu}-{slot}/{slot + 7}/0/1g.10gb/{10 * gib}/0" for slot in range(7)) for gpu in range(2)]
    answers = (f"totals={','.join([str(80 * gib)] * 8)};bus_ids={','.join('0000' + b for b in DRIVER_BUS_IDS)};"
               f"minors={','.join(str(i) for i in range(8))};mig_modes=1,1,0,0,0,0,0,0;mig_slots=7,7;"
               f"mig0={mig[0]};mig1={mig[1]}")
    return root, answers


def write_gb10_fixture(root: Path, stub: Path) -> Path:
    """The tests' GB10 (NVIDIA's integrated GPU on 000f:01:00.0, no DRM card) laid out as
    write_driver_fixture lays its node out, the stand-in copied in beside it; the stand-in
    answers as model_hosts.GB10_STUB says: NOT_SUPPORTED for the memory, ATS for the
    addressing."""
    model_hosts.gb10(root)
    shutil.copy(stub, root / "libnvidia-ml.so.1")
    return root


def write_cards_fixture(root: Path) -> Path:
    """A sysfs-shaped tree of four cards under `root` (two AMD discrete cards with memory in
    use, an AMD APU with a 96 GiB GTT, an Intel integrated card), laid out as the kernel lays
    it out, each amdgpu card with its GTT files; returns its DRM class directory."""
    cards = [("0x1002", "0x73bf", "17179869184", "amdgpu"), ("0x1002", "0x744c", "25769803776", "amdgpu"),
             ("0x1002", "0x1638", "0", "amdgpu"), ("0x8086", "0x4680", None, "i915")]
    drm = root / "class" / "drm"
    drm.mkdir(parents=True)
    (drm / "version").write_text("drm 1.1.0 20060810\n")
    for i, (vendor, device, vram, driver) in enumerate(cards):
        function = f"0000:{i + 1:02x}:00.0"
        pci = root / "devices" / "pci0000:00" / function
        (pci / "drm" / f"card{i}").mkdir(parents=True)
        (pci / "vendor").write_text(vendor + "\n")
        (pci / "device").write_text(device + "\n")
        if vram is not None:
            (pci / "mem_info_vram_total").write_text(vram + "\n")
            (pci / "mem_info_vram_used").write_text("1073741824\n")
        if driver == "amdgpu":
            (pci / "mem_info_gtt_total").write_text(f"{96 << 30}\n")
            (pci / "mem_info_gtt_used").write_text("1073741824\n")
        os.symlink(f"../../../bus/pci/drivers/{driver}", pci / "driver")
        os.symlink(f"../../../{function}", pci / "drm" / f"card{i}" / "device")
        (pci / "drm" / f"renderD{128 + i}").mkdir()
        os.symlink(f"../../devices/pci0000:00/{function}/drm/card{i}", drm / f"card{i}")
        os.symlink(f"../../devices/pci0000:00/{function}/drm/renderD{128 + i}", drm / f"renderD{128 + i}")
    return drm


def import_time_us(python: str = sys.executable) -> float:
    """Cumulative microseconds of `import orvel` in a fresh interpreter (-X importtime)."""
    done = subprocess.run([python, "-X", "importtime", "-c", "import orvel"],
                          check=True, capture_output=True, text=True)
    return import_us(done.stderr)


def command_pair(python_command: str, native_command: str, native_first: bool) -> tuple[float, float]:
    """Wall-clock ns of one whole `orvel --format json` process of each command, run back
    to back (the caller alternates the order), so that both meet the same machine."""
    def once(program: str) -> float:
        start = time.perf_counter_ns()
        subprocess.run([program, *COMMAND], check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter_ns() - start

    if native_first:
        native = once(native_command)
        return once(python_command), native
    python = once(python_command)
    return python, once(native_command)


START_PROGRAMS = ("start_plain", "start_floor_linked", "start_zstd", "start_linked")


def start_round(build: Path, shift: int, shipped_library: str | None) -> dict[str, float]:
    """CPU ns (user and system, as wait4 reports them) of one whole process of each build
    of bench/start.c, and of start_linked again with the shipped liborvel.so found first
    ("start_shipped") when given its directory, back to back, the order rotated by `shift`
    so that each meets the machine alike. CPU time, not the wall clock: on a busy machine a
    start waits for a CPU far longer than the loader works. Every run has one directory on
    its library path, the shipped library's or an empty one, so that each looks in one
    directory more."""
    runs = [(name, name, None) for name in START_PROGRAMS]
    if shipped_library:
        runs.append(("start_shipped", "start_linked", shipped_library))
    shift %= len(runs)
    out = {}
    with tempfile.TemporaryDirectory() as empty:
        for key, name, library in runs[shift:] + runs[:shift]:
            program = str(build / name)
            pid = os.posix_spawn(program, [program], dict(os.environ, LD_LIBRARY_PATH=library or empty))
            _, status, usage = os.wait4(pid, 0)
            out[key] = (usage.ru_utime + usage.ru_stime) * 1e9
            assert os.waitstatus_to_exitcode(status) == 0, key
    return out


def namespace_reason() -> str | None:
    """Why fixtures cannot be bind-mounted over /proc/cpuinfo here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if shutil.which("unshare") is None:
        return "no unshare"
    done = subprocess.run(["unshare", "-m", "--", "mount", "--bind", "/proc/cpuinfo", "/proc/cpuinfo"],
                          capture_output=True, text=True)
    return None if done.returncode == 0 else done.stderr.strip() or "unshare -m failed"


OPENAT = re.compile(r'^openat\(AT_FDCWD, "((?:[^"\\]|\\.)*)"')


def view_files(program: Path) -> list[str] | None:
    """The files the view under limits opens beyond the plain probe's and the process's
    own two (the limit files of the walk, the cards' dev files), in order, from strace of
    the native program; None without strace."""
    strace = shutil.which("strace")
    if strace is None:
        return None

    def opened(*args: str) -> list[str]:
        with tempfile.NamedTemporaryFile(prefix="orvel-strace.") as log:
            subprocess.run([strace, "-qq", "-e", "trace=openat", "-o", log.name, str(program), *args],
                           check=True, stdout=subprocess.DEVNULL)
            lines = Path(log.name).read_text().splitlines()
        return [found.group(1) for line in lines if (found := OPENAT.match(line))]

    plain = set(opened("--word"))
    own = {"/proc/self/cgroup", "/proc/self/mountinfo"}
    return [path for path in opened("--within-limits", "--word") if path not in plain and path not in own]


class Bench:
    def __init__(self, build: Path, seconds: float) -> None:
        self.build = build
        self.seconds = seconds
        self.floor_iterations = 1
        self.limits_floor_iterations = 1
        self.limit_files: list[str] | None = None
        self.cards_floor_iterations = 1
        self.driver_floor_iterations: dict[Path, int] = {}

    def calibrate_floor(self) -> None:
        probe = self.floor(100)
        self.floor_iterations = max(100, int(self.seconds * 1e9 / probe))
        self.limit_files = view_files(self.build / "orvel" / "orvel")
        probe = self.floor(100, limits=True)
        self.limits_floor_iterations = max(100, int(self.seconds * 1e9 / probe))

    def floor(self, iterations: int | None = None, prefix: list[str] | None = None, limits: bool = False) -> float:
        """ns per iteration of the floor; with `limits`, of the floor of the view under limits."""
        default = self.limits_floor_iterations if limits else self.floor_iterations
        argv = [*(prefix or []), str(self.build / "floor"), str(iterations or default)]
        if limits:
            argv += ["--limits", *(self.limit_files or [])]
        return float(subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split()[0])

    def cards_floor_argv(self, drm_dir: str, dev: str | None = None) -> list[str]:
        """The inventory's floor; with `dev`, the devices' floor (the nodes under it judged)."""
        what = ["--devices", drm_dir, dev] if dev is not None else ["--cards", drm_dir]
        return [str(self.build / "floor"), str(self.cards_floor_iterations), *what]

    def cards_floor(self, drm: Path, dev: str | None = None) -> float:
        """ns per iteration of the inventory's floor on the fixture's DRM directory; with
        `dev`, of the devices' floor."""
        if self.cards_floor_iterations == 1:
            argv = [str(self.build / "floor"), "100", "--cards", str(drm)]
            probe = float(subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split()[0])
            self.cards_floor_iterations = max(100, int(self.seconds * 1e9 / probe))
        argv = self.cards_floor_argv(str(drm), dev)
        return float(subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split()[0])

    def driver_floor(self, root: Path, answers: str | None = None) -> float:
        """ns per iteration of the inventory's floor on the node of NVIDIA's driver under `root`;
        with `answers`, the stand-in answers as they say (ORVEL_NVML_STUB)."""
        env = None if answers is None else dict(os.environ, ORVEL_NVML_STUB=answers)

        def run(iterations: int) -> float:
            argv = [str(self.build / "floor"), str(iterations), "--driver-cards", str(root),
                    str(root / "libnvidia-ml.so.1")]
            return float(subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout.split()[0])
        if root not in self.driver_floor_iterations:
            self.driver_floor_iterations[root] = max(100, int(self.seconds * 1e9 / run(100)))
        return run(self.driver_floor_iterations[root])

    def host_floor(self, root: Path) -> float:
        """ns per iteration of the inventory's floor on a host's sysfs tree."""
        probe = float(subprocess.run([str(self.build / "floor"), "100", "--host-cards", str(root)], check=True,
                                     capture_output=True, text=True).stdout.split()[0])
        iterations = max(100, int(self.seconds * 1e9 / probe))
        out = subprocess.run([str(self.build / "floor"), str(iterations), "--host-cards", str(root)], check=True,
                             capture_output=True, text=True).stdout
        return float(out.split()[0])

    def cards_in_namespace(self, sys_tree: Path) -> tuple[float, float, float, float]:
        """Python orvel.cards() and orvel.devices(), the inventory's floor and the devices'
        floor, with the fixture over /sys."""
        code = TIMER + (f"import orvel; print(per_call(orvel.cards, {self.seconds}), "
                        f"per_call(orvel.devices, {self.seconds}))")
        devices_floor = " ".join(shlex.quote(arg) for arg in self.cards_floor_argv("/sys/class/drm", "/dev"))
        script = f'mount --bind "$1" /sys && "$2" -c "$3" && shift 3 && "$@" && {devices_floor}'
        argv = ["unshare", "-m", "--", "sh", "-c", script, "sh", str(sys_tree), sys.executable, code,
                *self.cards_floor_argv("/sys/class/drm")]
        out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split()
        # Each floor prints its time and its sink.
        return float(out[0]), float(out[1]), float(out[2]), float(out[4])

    def benchmarks(self, args: list[str], answers: str | None = None) -> dict[str, float]:
        """ns per call of each native benchmark that orvel_bench runs with `args`, by name (BM_
        stripped); with `answers`, the stand-in answers as they say (ORVEL_NVML_STUB)."""
        argv = [str(self.build / "orvel_bench"), "--benchmark_format=json",
                f"--benchmark_min_time={self.seconds}", *args]
        env = None if answers is None else dict(os.environ, ORVEL_NVML_STUB=answers)
        report = json.loads(subprocess.run(argv, check=True, capture_output=True, text=True, env=env).stdout)
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
        return {b["name"].removeprefix("BM_"): b["real_time"] * scale[b["time_unit"]]
                for b in report["benchmarks"]}

    def native(self, cpuinfo: list[Path], drm: Path, driver: Path, hosts: list[Path]) -> dict[str, float]:
        """ns per call of every native benchmark on the fixtures, by name, the DRM fixture's path
        left out and a host's tree named by its directory ("read_cards_host two-socket")."""
        found = self.benchmarks([*(f"--cpuinfo={p}" for p in cpuinfo), f"--drm={drm}", f"--driver={driver}",
                                 *(f"--host={h}" for h in hosts)])
        names = {f"read_cards/{drm}": "read_cards", f"read_devices/{drm}": "read_devices",
                 **{f"read_cards_host/{h}": f"read_cards_host {h.name}" for h in hosts}}
        return {names.get(name, name): ns for name, ns in found.items()}

    def in_namespace(self, cpuinfo: Path) -> tuple[float, float]:
        """Python detect_orvel() and the floor with `cpuinfo` over /proc/cpuinfo."""
        code = TIMER + f"import _orvel; print(per_call(_orvel.detect_orvel, {self.seconds}))"
        script = 'mount --bind "$1" /proc/cpuinfo && "$2" -c "$3" && "$4" "$5"'
        argv = ["unshare", "-m", "--", "sh", "-c", script, "sh", str(cpuinfo), sys.executable, code,
                str(self.build / "floor"), str(self.scale_floor_iterations(cpuinfo))]
        out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split()
        return float(out[0]), float(out[1])

    def scale_floor_iterations(self, cpuinfo: Path) -> int:
        # Reading a regular file costs about its size; aim the batch at `seconds`.
        return max(10, int(self.seconds * 1e9 / (2_000 + cpuinfo.stat().st_size)))


def median(values: list[float]) -> float:
    return statistics.median(values)


def fmt_ns(ns: float) -> str:
    return f"{ns / 1e3:,.2f} µs" if ns >= 1e3 else f"{ns:,.1f} ns"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, required=True, help="directory with orvel_bench and floor")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.1, help="length of one timed batch")
    parser.add_argument("--sizes", default="2,8,64,512,4096", help="processor counts of the scale fixtures")
    parser.add_argument("--shipped-python", help="the interpreter of a venv holding the shipped wheel; its "
                        "`orvel` script beside it is the Python command")
    parser.add_argument("--native", help="the native orvel program")
    parser.add_argument("--shipped-library", help="the directory of the shipped liborvel.so.N, whose start-up is "
                        "measured beside this build's and libzstd's")
    args = parser.parse_args()
    python_command = None
    if args.shipped_python:
        python_command = str(Path(args.shipped_python).parent / "orvel")
        if args.native:  # both must work before they are timed
            outputs = [json.loads(subprocess.run([c, *COMMAND], check=True, capture_output=True, text=True).stdout)
                       for c in (python_command, args.native)]
            assert outputs[0] == outputs[1], outputs
    sizes = [int(s) for s in args.sizes.split(",")]
    bench = Bench(args.build, args.seconds)
    bench.calibrate_floor()
    no_namespace = namespace_reason()

    with tempfile.TemporaryDirectory(prefix="orvel-bench.") as tmp:
        fixtures = {n: Path(tmp) / f"{n}.cpuinfo" for n in sizes}
        for n, path in fixtures.items():
            write_cpuinfo(path, n)
        native_scale_key = {n: f"read_cpu_topology/{p}" for n, p in fixtures.items()}
        drm = write_cards_fixture(Path(tmp) / "sys")
        driver_root, stub_answers = write_driver_fixture(Path(tmp) / "driver-node", args.build / "libnvml_stub.so")
        gb10_root = write_gb10_fixture(Path(tmp) / "gb10", args.build / "libnvml_stub.so")
        # The tests' host trees, copied beside the others (their links are relative).
        hosts = [Path(tmp) / name for name in ("two-socket", "strix-halo")]
        for host in hosts:
            shutil.copytree(HOSTS / host.name, host, symlinks=True)
        os.environ["ORVEL_NVML_STUB"] = stub_answers  # the stand-in's answers, for both sides

        samples: dict[str, list[float]] = {}

        def add(name: str, value: float) -> None:
            samples.setdefault(name, []).append(value)

        # The first batch after start-up runs slow (caches, clock); it is not kept.
        per_call(_orvel.detect_orvel, args.seconds)
        for round_ in range(args.rounds):
            print(f"round {round_ + 1}/{args.rounds}", file=sys.stderr)
            add("floor", bench.floor())
            add("floor limits", bench.floor(limits=True))
            for name in ("detect_orvel", "detect_hw_facts", "detect_orvel_word"):
                add(f"py {name}", per_call(getattr(_orvel, name), args.seconds))
            add("py detect_within_limits", per_call(detect_within_limits, args.seconds))
            add("psutil way", per_call(psutil_way, args.seconds))
            for _ in range(IMPORTS_PER_ROUND):
                add("import orvel", import_time_us())
                if args.shipped_python:
                    add("import orvel shipped", import_time_us(args.shipped_python))
            if python_command and args.native:
                for pair in range(COMMAND_PAIRS_PER_ROUND):
                    python_ns, native_ns = command_pair(python_command, args.native, pair % 2 == 1)
                    add("command python", python_ns)
                    add("command native", native_ns)
            for shift in range(START_RUNS_PER_ROUND):
                runs = start_round(args.build, shift, args.shipped_library)
                for name, ns in runs.items():
                    add(name, ns)
                add("start added", runs["start_linked"] - runs["start_plain"])
                add("start over floor", runs["start_linked"] - runs["start_floor_linked"])
                add("start zstd added", runs["start_zstd"] - runs["start_plain"])
                if "start_shipped" in runs:
                    add("start shipped added", runs["start_shipped"] - runs["start_plain"])
            for name, ns in bench.native(list(fixtures.values()), drm, driver_root, hosts).items():
                add(f"native {name}", ns)
            gb10 = bench.benchmarks([f"--driver={gb10_root}", "--benchmark_filter=^BM_read_cards_driver$"],
                                    model_hosts.GB10_STUB)
            add("native read_cards gb10", gb10["read_cards_driver"])
            add("floor cards", bench.cards_floor(drm))
            add("floor devices", bench.cards_floor(drm, "/dev"))
            add("floor driver cards", bench.driver_floor(driver_root))
            for host in hosts:
                add(f"floor host cards {host.name}", bench.host_floor(host))
            add("floor gb10 cards", bench.driver_floor(gb10_root, model_hosts.GB10_STUB))
            if no_namespace is None:
                py, py_devices, floor, devices_floor = bench.cards_in_namespace(drm.parent.parent)
                add("ns py cards", py)
                add("ns py devices", py_devices)
                add("ns floor cards", floor)
                add("ns floor devices", devices_floor)
            if no_namespace is None:
                for n, path in fixtures.items():
                    py, floor = bench.in_namespace(path)
                    add(f"ns py {n}", py)
                    add(f"ns floor {n}", floor)

    m = {name: median(values) for name, values in samples.items()}
    floor = m["floor"]
    print(f"\n{args.rounds} rounds, medians; {os.cpu_count()} CPUs, {platform_line()}\n")
    print("| call | per call | / kernel floor |")
    print("|---|---:|---:|")
    rows = [("kernel floor (bench/floor.c)", m["floor"]),
            ("kernel floor of the view under limits (bench/floor.c --limits)", m["floor limits"])]
    rows += [(f"Python `_orvel.{n}()`", m[f"py {n}"]) for n in ("detect_orvel", "detect_hw_facts", "detect_orvel_word")]
    rows += [("Python `orvel.detect_within_limits()`", m["py detect_within_limits"])]
    rows += [(f"C++ `{n}()`", m[f"native {n}"]) for n in NATIVE]
    rows += [("C `orvel_detect()`, liborvel.so", m["native orvel_detect"])]
    rows += [("psutil + Python DRM scan", m["psutil way"])]
    for label, ns in rows:
        print(f"| {label} | {fmt_ns(ns)} | {ns / floor:.2f} |")

    files = bench.limit_files
    print(f"\nThe view under limits beside its own floor ({'no strace: the floor reads no limit file' if files is None else f'{len(files)} files of the walk read by the floor'}):\n")
    print("| call | per call | / its floor |")
    print("|---|---:|---:|")
    for label, key in (("kernel floor of the view (bench/floor.c --limits)", "floor limits"),
                       ("C++ `fill_limited_facts_platform()`", "native fill_limited_facts_platform"),
                       ("Python `orvel.detect_within_limits()`", "py detect_within_limits")):
        print(f"| {label} | {fmt_ns(m[key])} | {m[key] / m['floor limits']:.2f} |")

    print("\nThe card inventory of a four-card fixture beside its own floor (the same files opened and read in C):\n")
    print("| call | per call | / its floor |")
    print("|---|---:|---:|")
    print(f"| kernel floor of the inventory (bench/floor.c --cards) | {fmt_ns(m['floor cards'])} | 1.00 |")
    print(f"| C++ `read_cards()` | {fmt_ns(m['native read_cards'])} | {m['native read_cards'] / m['floor cards']:.2f} |")
    print(f"| kernel floor of the devices (bench/floor.c --devices, this host's /dev) | "
          f"{fmt_ns(m['floor devices'])} | {m['floor devices'] / m['floor cards']:.2f} |")
    print(f"| C++ `read_devices()` | {fmt_ns(m['native read_devices'])} | "
          f"{m['native read_devices'] / m['floor cards']:.2f} ({m['native read_devices'] / m['floor devices']:.2f} "
          "of the devices' floor) |")
    if "ns py cards" in m:
        print(f"| Python `orvel.cards()`, the fixture over /sys | {fmt_ns(m['ns py cards'])} | "
              f"{m['ns py cards'] / m['ns floor cards']:.2f} |")
        print(f"| Python `orvel.devices()`, the fixture over /sys | {fmt_ns(m['ns py devices'])} | "
              f"{m['ns py devices'] / m['ns floor cards']:.2f} ({m['ns py devices'] / m['ns floor devices']:.2f} "
              "of the devices' floor) |")

    print("\nThe inventory of eight GPUs of NVIDIA's driver without DRM cards, two in MIG mode with seven MIG devices")
    print("each, beside its own floor (the same files read and the same calls of the management library's stand-in, in C):\n")
    print("| call | per call | / its floor |")
    print("|---|---:|---:|")
    print(f"| kernel floor (bench/floor.c --driver-cards) | {fmt_ns(m['floor driver cards'])} | 1.00 |")
    print(f"| C++ `read_cards()` | {fmt_ns(m['native read_cards_driver'])} | "
          f"{m['native read_cards_driver'] / m['floor driver cards']:.2f} |")

    print("\nThe inventory of the tests' hosts, where each card sits and what it runs included, each beside its own")
    print("floor (the same files read and the same calls of the management library's stand-in, in C):\n")
    print("| host | kernel floor | C++ `read_cards()` | / its floor |")
    print("|---|---:|---:|---:|")
    for label, call, own_floor in HOST_ROWS:
        print(f"| {label} | {fmt_ns(m[own_floor])} | {fmt_ns(m[call])} | {m[call] / m[own_floor]:.2f} |")

    print()
    if no_namespace is None:
        print("Scale: fixtures bind-mounted over /proc/cpuinfo; Python `detect_orvel()` and the floor in the namespace;")
        print("the parse alone through `read_cpu_topology` on the fixture path.\n")
        print("| processors | detect_orvel() | per processor | floor | / floor | parse alone | parse per processor |")
        print("|---:|---:|---:|---:|---:|---:|---:|")
    else:
        print(f"Scale: no private mount namespace ({no_namespace}); the parse alone through `read_cpu_topology`.\n")
        print("| processors | parse alone | parse per processor |")
        print("|---:|---:|---:|")
    for n in sizes:
        parse = m[f"native {native_scale_key[n]}"]
        if no_namespace is None:
            py, fl = m[f"ns py {n}"], m[f"ns floor {n}"]
            print(f"| {n:,} | {fmt_ns(py)} | {fmt_ns(py / n)} | {fmt_ns(fl)} | {py / fl:.2f} | {fmt_ns(parse)} | {fmt_ns(parse / n)} |")
        else:
            print(f"| {n:,} | {fmt_ns(parse)} | {fmt_ns(parse / n)} |")

    if "command native" in m:
        print("\nWhole processes of `orvel --format json`, paired runs, the Python command from the shipped wheel:\n")
        print("| command | per run |")
        print("|---|---:|")
        print(f"| Python `orvel` | {m['command python'] / 1e6:.2f} ms |")
        print(f"| native `orvel` | {m['command native'] / 1e6:.2f} ms |")

    print("\nStart-up of a C program (bench/start.c), CPU time of whole processes run back to back:\n")
    print("| program | CPU per run |")
    print("|---|---:|")
    print(f"| alone | {m['start_plain'] / 1e3:.1f} µs |")
    print(f"| linked with a one-function C library | {m['start_floor_linked'] / 1e3:.1f} µs |")
    print(f"| linked with libzstd | {m['start_zstd'] / 1e3:.1f} µs |")
    print(f"| linked with liborvel.so | {m['start_linked'] / 1e3:.1f} µs |")
    if "start_shipped" in m:
        print(f"| linked with the shipped liborvel.so | {m['start_shipped'] / 1e3:.1f} µs |")
    print(f"| libzstd − alone, median of the runs' differences | {m['start zstd added'] / 1e3:.1f} µs |")
    print(f"| liborvel.so − alone, likewise | {m['start added'] / 1e3:.1f} µs |")
    if "start shipped added" in m:
        print(f"| the shipped liborvel.so − alone, likewise | {m['start shipped added'] / 1e3:.1f} µs |")
    print(f"| liborvel.so − the one-function library, likewise | {m['start over floor'] / 1e3:.1f} µs |")

    print("\n| measure | measured | target |")
    print("|---|---:|---|")
    for label, value, target in targets(m, sizes, native_scale_key, no_namespace):
        print(f"| {label} | {value} | {target} |")
    return 0


Target = tuple[str, str, str]


def targets(m: dict[str, float], sizes: list[int], native_scale_key: dict[int, str],
            no_namespace: str | None) -> list[Target]:
    """Each measure with its target, marked when missed or when this run cannot take it."""
    rows: list[Target] = []

    def row(label: str, value: float | None, shown: str, target: str, ok: bool, why: str = "") -> None:
        if value is None:
            rows.append((label, f"not measured ({why})", target))
        else:
            rows.append((label, shown, target + ("" if ok else " (missed)")))

    scale = [n for n in sizes if 64 <= n <= 4096]
    worst = max((m[f"native {native_scale_key[n]}"] / n for n in scale), default=None)
    row("parse per processor, fixtures of 64 to 4,096 processors (the worst)", worst,
        fmt_ns(worst or 0), "≤ 100 ns", worst is not None and worst <= 100, "no size from 64 to 4,096")
    for n in (64, 4096):
        ratio = None
        if no_namespace is None and n in sizes:
            ratio = m[f"ns py {n}"] / m[f"ns floor {n}"]
        why = no_namespace or f"--sizes without {n}"
        row(f"Python `detect_orvel()` / floor, {n:,}-processor fixture", ratio, f"{ratio or 0:.2f}", "≤ 3.5",
            ratio is not None and ratio <= 3.5, why)
    live = m["py detect_orvel"] / m["floor"]
    row("Python `detect_orvel()` / floor, this machine, live", live, f"{live:.2f}", "≤ 1.08", live <= 1.08)
    # Python detect_orvel() in the namespace; the parse alone where there is none.
    per_processor = None
    label = "cost per processor, 4,096 / 64"
    if 64 in sizes and 4096 in sizes:
        if no_namespace is None:
            per_processor = (m["ns py 4096"] / 4096) / (m["ns py 64"] / 64)
        else:
            label += " (the parse alone)"
            per_processor = (m[f"native {native_scale_key[4096]}"] / 4096) / (m[f"native {native_scale_key[64]}"] / 64)
    row(label, per_processor, f"{per_processor or 0:.2f}", "≤ 1.2",
        per_processor is not None and per_processor <= 1.2, "--sizes without 64 and 4096")
    # The target is for what users install, the shipped wheel, when it is measured; the
    # source build (which loads the system's C++ runtime) is shown beside it.
    for key, label in (("import orvel shipped", "the shipped wheel"), ("import orvel", "the source build")):
        if key in m:
            row(f"`import orvel`, median of `python -X importtime`, {label}", m[key], f"{m[key] / 1e3:.2f} ms",
                "≤ 1.5 ms", m[key] <= 1500)
    if "command native" in m:
        native, ratio = m["command native"], m["command native"] / m["command python"]
        row("native `orvel --format json`, whole process", native, f"{native / 1e6:.2f} ms", "≤ 5 ms",
            native <= 5e6)
        row("native / Python command, whole process", ratio, f"{ratio:.3f}", "≤ 0.1", ratio <= 0.1)
    limited = m["native fill_limited_facts_platform"] / m["native fill_hw_facts_platform"]
    row("probe with limits / without, C++ `fill_limited_facts_platform()` / `fill_hw_facts_platform()`",
        limited, f"{limited:.2f}", "≤ 2", limited <= 2)
    own_floor = m["native fill_limited_facts_platform"] / m["floor limits"]
    row("C++ `fill_limited_facts_platform()` / the floor of the view", own_floor, f"{own_floor:.2f}", "≤ 1.10",
        own_floor <= 1.10)
    within = m["py detect_within_limits"] / m["py detect_orvel"]
    row("Python `orvel.detect_within_limits()` / `_orvel.detect_orvel()`", within, f"{within:.2f}", "≤ 2",
        within <= 2)
    cards = m["native read_cards"] / m["floor cards"]
    row("C++ `read_cards()` / its floor, four-card fixture", cards, f"{cards:.2f}", "≤ 1.3", cards <= 1.3)
    driver_cards = m["native read_cards_driver"] / m["floor driver cards"]
    row("C++ `read_cards()` / its floor, eight GPUs of NVIDIA's driver, fourteen MIG devices", driver_cards,
        f"{driver_cards:.2f}", "≤ 1.3", driver_cards <= 1.3)
    for label, call, own_floor in HOST_ROWS:
        host_cards = m[call] / m[own_floor]
        row(f"C++ `read_cards()` / its floor, {label}", host_cards, f"{host_cards:.2f}", "≤ 1.3", host_cards <= 1.3)
    python_cards = m["ns py cards"] / m["ns floor cards"] if "ns py cards" in m else None
    row("Python `orvel.cards()` / its floor, four-card fixture over /sys", python_cards, f"{python_cards or 0:.2f}",
        "≤ 1.3", python_cards is not None and python_cards <= 1.3, no_namespace or "")
    python_devices = m["ns py devices"] / m["ns floor devices"] if "ns py devices" in m else None
    row("Python `orvel.devices()` / its floor (the inventory's and the nodes' judgement), four-card fixture over /sys",
        python_devices,
        f"{python_devices or 0:.2f}", "≤ 1.3", python_devices is not None and python_devices <= 1.3, no_namespace or "")
    library = m["native orvel_detect"] / m["native detect_orvel"]
    row("liborvel `orvel_detect()` / C++ `detect_orvel()`", library, f"{library:.2f}", "≤ 1.05", library <= 1.05)
    # Loading any shared library costs its mappings; the target is for what liborvel adds
    # beyond a library of one C function.
    added = m["start over floor"]
    row("start-up of a C program with liborvel.so over one with a one-function library", added,
        f"{added / 1e3:.1f} µs", "≤ 50 µs", added <= 50e3)
    # What loading the library adds to a program's start against what libzstd adds.
    shipped = m["start shipped added"] / m["start zstd added"] if "start shipped added" in m else None
    row("start-up: what the shipped liborvel.so adds / what libzstd adds", shipped, f"{shipped or 0:.2f}", "≤ 1.5",
        shipped is not None and shipped <= 1.5, "" if shipped is not None else "no shipped library given")
    psutil_ratio = m["psutil way"] / m["py detect_orvel"]
    row("psutil way / Python `detect_orvel()`", psutil_ratio, f"{psutil_ratio:.2f}", "≥ 5", psutil_ratio >= 5)
    return rows


def platform_line() -> str:
    try:
        model = re.search(r"^model name\s*:\s*(.*)$", Path("/proc/cpuinfo").read_text(), re.M)
    except OSError:
        model = None
    return f"{model.group(1) if model else 'unknown CPU'}, Linux {os.uname().release}, Python {sys.version.split()[0]}"


if __name__ == "__main__":
    sys.exit(main())
