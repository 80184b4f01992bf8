"""The Python command and the native program side by side: the same bytes on standard
output and standard error, the same exit status, for every input."""

from __future__ import annotations

import json
import os
import random
import subprocess
import textwrap
from pathlib import Path

import pytest

import orvel._core
from conftest import RECORDS, Namespace, Run, run
from malformed import CASES, IDS
from sysfs import SysfsTree
# The graphics fixtures of the module's own end-to-end tests.
from test_cards import STUB, mixed_cards
from test_graphics_e2e import arc, intel_and_amd, nvidia

FORMATS = [["--format", name] for name in ("text", "json", "word", "prometheus", "nfd")]
OUTPUTS = [*FORMATS, [], ["--json"], ["--word"], ["--explain"], ["--explain", "--format", "json"],
           ["--explain", "--json"], ["--explain", "--format", "text"]]
OUTPUT_IDS = [" ".join(args) or "default" for args in OUTPUTS]


def side_by_side(both: dict[str, list[str]], *args: str, stdin: bytes | None = None) -> None:
    python, native = (run(both[name], *args, stdin=stdin) for name in ("python", "native"))
    assert native == python, args


@pytest.mark.parametrize("args", OUTPUTS, ids=OUTPUT_IDS)
def test_this_machine(both: dict[str, list[str]], args: list[str]) -> None:
    side_by_side(both, *args)


def test_version(both: dict[str, list[str]]) -> None:
    side_by_side(both, "--version")


@pytest.mark.parametrize("columns", ["20", "80", "200"])
def test_help_is_one_fixed_text(both: dict[str, list[str]], columns: str) -> None:
    # The core's text, whatever the terminal's width.
    for name in ("python", "native"):
        assert run(both[name], "--help", env={"COLUMNS": columns}) == Run(0, orvel._core.help_text(), b""), name


@pytest.mark.parametrize("record", list(RECORDS))
def test_recorded_facts(both: dict[str, list[str]], record: str, tmp_path: Path) -> None:
    bare = tmp_path / "bare.json"
    bare.write_text(json.dumps(RECORDS[record]))
    for args in OUTPUTS:
        side_by_side(both, "--facts", str(bare), *args)
    # What --format json prints reads back as the same record.
    report = run(both["native"], "--facts", str(bare), "--explain", "--format", "json")
    assert report.status == 0, report.err
    for args in OUTPUTS:
        side_by_side(both, "--facts", "-", *args, stdin=report.out)


@pytest.mark.parametrize(("name", "data", "key", "exception"), CASES, ids=IDS)
def test_malformed_input(both: dict[str, list[str]], tmp_path: Path, name: str, data: bytes, key: str | None,
                         exception: type[Exception] | None) -> None:
    path = tmp_path / "facts.json"
    path.write_bytes(data)
    side_by_side(both, "--facts", str(path))
    side_by_side(both, "--facts", "-", "--format", "nfd", stdin=data)


@pytest.mark.parametrize(
    "args",
    [["--json", "--word"], ["--format", "json", "--word"], ["--format", "yaml"], ["--explain", "--word"],
     ["--explain", "--format", "prometheus"], ["--explain", "--format", "nfd"], ["--bogus"], ["--facts"],
     ["extra"], ["--", "extra"], ["--", "--json"], ["--f"], ["--json=1"], ["--=x"], ["---help"], ["-x y"]],
    ids=lambda args: " ".join(args),
)
def test_usage_errors(both: dict[str, list[str]], args: list[str]) -> None:
    # Only the wording may differ here.
    python, native = (run(both[name], *args) for name in ("python", "native"))
    assert (python.status, python.out) == (native.status, native.out) == (2, b""), (python, native)
    assert python.err and native.err


@pytest.mark.parametrize(
    ("args", "status"),
    [(["--bogus", "--help"], 0), (["-x", "--help"], 0), (["extra", "--help"], 0), (["--help", "--", "x"], 0),
     (["--help", "--format"], 0), (["--json", "--word", "-h"], 0), (["-hh"], 0), (["--he"], 0),
     (["--output=-x", "-h", "x"], 0),
     # "-h" takes only "h" glued to it; an ambiguous prefix is an error wherever it stands.
     (["-hx"], 2), (["-h=1"], 2), (["-h="], 2), (["-help"], 2), (["-hhx"], 2), (["--help=1"], 2),
     (["--help", "--f"], 2), (["--format", "--help"], 2), (["--output", "-h x"], 2)],
    ids=lambda case: " ".join(case) if isinstance(case, list) else str(case),
)
def test_help_in_an_option_line(both: dict[str, list[str]], args: list[str], status: int) -> None:
    python, native = (run(both[name], *args) for name in ("python", "native"))
    out = orvel._core.help_text() if status == 0 else b""
    assert (python.status, python.out) == (native.status, native.out) == (status, out), (python, native)


# (option line, exit status): a value that starts with "-" is the next argument's, unless
# it looks like an option; a negative number (in ASCII digits) or a blank makes it a value.
@pytest.mark.parametrize(
    ("args", "status"),
    [(["--output", "-x"], 2), (["--facts", "--json"], 2), (["--format", "--json"], 2), (["--"], 0),
     (["--word", "--"], 0), (["--output", "--"], 2), (["--output", "-x y", "--word"], 0),
     (["--output", "- x", "--word"], 0), (["--output", "- ", "--word"], 0), (["--output", "-1", "--word"], 0),
     (["--output", "-1.5", "--word"], 0), (["--output", "-.5", "--word"], 0), (["--output", "-1.", "--word"], 2),
     (["--output", "-\u0661\u0662", "--word"], 2), (["--output", "-1\n", "--word"], 2),
     (["--output", "--fo x", "--word"], 0), (["--output", "--format=a b"], 2), (["--output=--", "--word"], 0),
     (["--output=-x", "--word"], 0), (["--facts", "-1"], 2), (["--format", "-"], 2)],
    ids=lambda case: " ".join(case) if isinstance(case, list) else str(case),
)
def test_option_value_like_an_option(both: dict[str, list[str]], args: list[str], status: int,
                                     tmp_path: Path) -> None:
    # One command may take "-x" for a value where the other sees an option; they must agree.
    results = []
    for name in ("python", "native"):
        work = tmp_path / name
        work.mkdir()
        done = run(both[name], *args, cwd=work)
        results.append((done.status, done.out, {path.name: path.read_bytes() for path in work.iterdir()}))
    python, native = results
    assert python == native
    assert python[0] == status and (python[2] != {}) == ("--output" in args[0] and status == 0), python


def _broken_pipe() -> int:
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


def _closed() -> None:
    os.close(1)


@pytest.mark.parametrize("args", [["--format", "json"], ["--help"]], ids=" ".join)
@pytest.mark.parametrize("case", ["broken pipe", "full", "closed"])
def test_standard_output_fails(both: dict[str, list[str]], case: str, args: list[str]) -> None:
    # One line and status 1 from each, however standard output fails.
    results = []
    for name in ("python", "native"):
        argv = [*both[name], *args]
        if case == "broken pipe":
            write_end = _broken_pipe()
            try:
                done = subprocess.run(argv, stdout=write_end, stderr=subprocess.PIPE, timeout=60)
            finally:
                os.close(write_end)
        elif case == "full":
            with open("/dev/full", "wb") as full:
                done = subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, timeout=60)
        else:
            done = subprocess.run(argv, stderr=subprocess.PIPE, preexec_fn=_closed, timeout=60)
        results.append((done.returncode, done.stderr))
    python, native = results
    assert native == python
    assert python[0] == 1 and python[1].startswith(b"orvel: standard output: ") and python[1].count(b"\n") == 1


def test_closed_standard_input(both: dict[str, list[str]]) -> None:
    results = [subprocess.run([*both[name], "--facts", "-"], capture_output=True, timeout=60,
                              stdin=None, preexec_fn=lambda: os.close(0)) for name in ("python", "native")]
    python, native = ((done.returncode, done.stdout, done.stderr) for done in results)
    assert native == python
    assert python[:2] == (2, b"") and python[2].startswith(b"orvel: -: ") and python[2].count(b"\n") == 1


def _close_standard_error() -> None:
    os.close(2)


# (option line, exit status): what each line exits with, whether or not its message
# can be shown.
@pytest.mark.parametrize(
    ("args", "status"),
    [(["--facts", "missing.json"], 2), (["--bogus"], 2), (["--format", "yaml"], 2),
     (["--output", "missing/orvel"], 1), (["--word"], 0), (["--help"], 0)],
    ids=lambda case: " ".join(case) if isinstance(case, list) else str(case),
)
@pytest.mark.parametrize("case", ["closed", "full", "broken pipe"])
def test_standard_error_fails(both: dict[str, list[str]], args: list[str], status: int, case: str,
                              tmp_path: Path) -> None:
    results = []
    for name in ("python", "native"):
        argv = [*both[name], *args]
        if case == "closed":
            done = subprocess.run(argv, stdout=subprocess.PIPE, preexec_fn=_close_standard_error, cwd=tmp_path,
                                  timeout=60)
        elif case == "full":
            with open("/dev/full", "wb") as full:
                done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=full, cwd=tmp_path, timeout=60)
        else:
            write_end = _broken_pipe()
            try:
                done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=write_end, cwd=tmp_path, timeout=60)
            finally:
                os.close(write_end)
        results.append((done.returncode, done.stdout))
    python, native = results
    assert python == native and python[0] == status, results


def test_option_lines_at_random(both: dict[str, list[str]], tmp_path: Path) -> None:
    # A seeded walk over option lines, right and wrong: the same status, output, file and
    # (but for usage errors) message.
    facts = tmp_path / "facts.json"
    facts.write_text(json.dumps(RECORDS["rig, 24 GiB dgpu"]))
    tokens = ["--format", "json", "text", "word", "prometheus", "nfd", "yaml", "--json", "--word", "--explain",
              "--cards", "--ca",
              "--facts", str(facts), "-", "--output", "OUT", "--output=", "--version", "--ver", "--fo", "--exp",
              "-x", "x", "--format=nfd", f"--facts={facts}", "--", "",
              # -h clusters and prefixes of --help
              "-h", "--help", "-hh", "-hx", "-h=1", "-help", "--he", "--help=1",
              # = forms, prefixes and values that look like options or not
              "--f", "--form=text", "--json=", "--output=--", "--=x", "-1", "-1.5", "-1.", "- ", "-x y", "-h x",
              "--fo x", "--format=a b",
              # digits that are not ASCII
              "-\u0661\u0662", "-\u0663.\u0664", "-\uff11"]
    rng = random.Random(12)
    for n in range(250):
        argv = [rng.choice(tokens) for _ in range(rng.randint(1, 5))]
        results = []
        for name in ("python", "native"):
            work = tmp_path / f"{name}{n}"
            work.mkdir()
            done = run(both[name], *(str(work / "out") if token == "OUT" else token for token in argv), cwd=work)
            written = {path.name: path.read_bytes() for path in work.iterdir()}
            results.append((done.status, done.out, done.err if done.status != 2 else b"", written))
            assert done.err.count(b"\n") == (done.status != 0), (argv, done)
        assert results[0] == results[1], argv


def test_write_failure(both: dict[str, list[str]], tmp_path: Path) -> None:
    side_by_side(both, "--format", "nfd", "--output", str(tmp_path / "missing" / "orvel"))


def test_file_names_that_are_not_utf8(both: dict[str, list[str]], tmp_path: Path) -> None:
    # Names are bytes to the system; messages show them as given.
    side_by_side(both, "--facts", os.fsdecode(bytes(tmp_path) + b"/\xff.json"))
    side_by_side(both, "--output", os.fsdecode(bytes(tmp_path) + b"/\xfe/orvel.prom"))


# --- fixture machines in a private mount namespace -----------------------------------

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"

# Runs each command with each argument list inside the namespace and prints the results.
BOTH_INSIDE = textwrap.dedent(
    """
    import json, subprocess
    commands, arg_lists = json.loads(REQUEST)
    out = [[[p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")]
            for p in (subprocess.run(command + args, capture_output=True) for command in commands)]
           for args in arg_lists]
    print(json.dumps(out))
    """
)


def inside(namespace: Namespace, both: dict[str, list[str]], arg_lists: list[list[str]],
           **mounts: object) -> list[list[object]]:
    """The Python command's [status, stdout, stderr] for each argument list, once the
    native program's are found equal."""
    request = json.dumps([[both["python"], both["native"]], arg_lists])
    done = namespace.run(f"REQUEST = {request!r}\n" + BOTH_INSIDE, **mounts)  # type: ignore[arg-type]
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for args, (python, native) in zip(arg_lists, results):
        assert native == python, (args, mounts)
    return [python for python, _ in results]


def no_card(tree: SysfsTree) -> None:
    pass


def drm_is_a_file(tree: SysfsTree) -> None:
    (tree.drm_dir / "version").unlink()
    tree.drm_dir.rmdir()
    tree.add_file("class/drm", "not a directory\n")


MACHINE_ARGS = [["--format", "json"], ["--explain"], ["--format", "prometheus"], ["--format", "nfd"],
                ["--word"], ["--cards"], ["--cards", "--format", "json"], ["--cards", "--within-limits", "--json"]]


@pytest.mark.parametrize("cpuinfo", sorted(path.name for path in (FIXTURES / "cpuinfo").glob("*.cpuinfo")))
def test_fixture_cpuinfo(namespace: Namespace, both: dict[str, list[str]], cpuinfo: str, tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    inside(namespace, both, MACHINE_ARGS, cpuinfo=FIXTURES / "cpuinfo" / cpuinfo, sys_tree=tree.root)


GiB = 1 << 30


# (cards, stand-in settings, gpu_kind and vram_bytes probed, or None where the probe fails)
@pytest.mark.parametrize(
    ("build", "settings", "probed"),
    [(nvidia, "totals=25769803776", (3, 24 * GiB)), (nvidia, "init=9", (3, 0)), (arc, "", (1, 0)),
     (intel_and_amd, "", (3, 8 * GiB)), (mixed_cards, STUB, (3, 24 * GiB)), (no_card, "", (0, 0)),
     (drm_is_a_file, "", None)],
    ids=["nvidia 24 GiB", "nvidia, library fails", "intel arc", "intel and amd", "mixed host", "no card",
         "drm is a file"],
)
def test_fixture_graphics(namespace: Namespace, nvml_stub: object, both: dict[str, list[str]], build: object,
                          settings: str, probed: tuple[int, int] | None, tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    build(tree)  # type: ignore[operator]
    env = {"LD_LIBRARY_PATH": str(nvml_stub.full), "ORVEL_NVML_STUB": settings}  # type: ignore[attr-defined]
    status, out, err = inside(namespace, both, MACHINE_ARGS, cpuinfo=FIXTURES / "cpuinfo" / "64amd64-4s2n4ca2co.cpuinfo",
                              sys_tree=tree.root, env=env)[0]
    # The fixture is what both probed.
    if probed is None:
        assert status == 1 and str(err).startswith("orvel: "), err
    else:
        facts = json.loads(str(out))["facts"]
        assert status == 0 and (facts["gpu_kind"], facts["vram_bytes"]) == probed, err


# --- hosts' sysfs trees: where each card sits, what it runs, and the NPUs ---------------

TWO_SOCKET_NVML = (
    "totals=85520809984,85520809984;bus_ids=00000000:01:00.0,00000000:83:00.0;minors=0,1;"
    "names=NVIDIA H100 PCIe,NVIDIA H100 PCIe;ccs=9.0,9.0;archs=9,9;driver_version=550.54.14;cuda_version=12040"
)
HOST_ARGS = [["--cards", "--json"], ["--cards", "--within-limits", "--json"],
             ["--cards", "--columns", "name,numa_node,local_cpus_allowed,path_link_width,path_link_bus_id,gfx_target",
              "--within-limits"],
             ["--cards"], ["--format", "prometheus"], ["--format", "nfd"], ["--columns", "help"]]


@pytest.mark.parametrize("host", ["two-socket", "strix-halo", "meteor-lake"])
def test_fixture_hosts(namespace: Namespace, nvml_stub: object, both: dict[str, list[str]], host: str) -> None:
    env = {"LD_LIBRARY_PATH": str(nvml_stub.full), "ORVEL_NVML_STUB": TWO_SOCKET_NVML}  # type: ignore[attr-defined]
    results = inside(namespace, both, HOST_ARGS, sys_tree=FIXTURES / "hosts" / host, env=env)
    assert all(status == 0 and err == "" for status, _, err in results), results
    inventory = json.loads(str(results[0][1]))
    cards = {card["name"]: card for card in inventory["cards"]}
    npus = inventory["npus"]
    prometheus, nfd = str(results[4][1]), str(results[5][1])
    if host == "two-socket":
        far = cards["card1"]
        assert (far["numa_node"], far["local_cpulist"], far["current_link_speed_gts"], far["max_link_width"],
                far["path_link_width"], far["path_link_bus_id"], far["pcie_root"]) == (
            1, "16-31,48-63", 2.5, 16, 8, "0000:81:00.0", "pci0000:80")
        assert (far["product_name"], far["compute_capability"], far["architecture"], far["cuda_version"],
                far["driver_version"]) == ("NVIDIA H100 PCIe", "9.0", "hopper", "12.4", "550.54.14")
        assert cards["card0"]["numa_node"] == 0 and cards["card0"]["path_link_width"] == 16 and npus == []
        assert 'orvel_card_link_width{card="card1",pci_bus_id="0000:83:00.0",link="path"} 8\n' in prometheus
        assert "orvel-gpu-compute-capability=9.0\n" in nfd and "orvel-gpu-driver-version=550.54.14\n" in nfd
        assert "orvel-npus=0\n" in nfd
    elif host == "strix-halo":
        assert cards["card0"]["gfx_target"] == "gfx1151" and "orvel-gpu-gfx-target=gfx1151\n" in nfd
        assert [(n["name"], n["pci_bus_id"], n["driver"], n["identity"]) for n in npus] == [
            ("accel0", "0000:c5:00.1", "amdxdna",
             {"vbnv": "RyzenAI-npu5", "device_type": "1", "fw_version": "1.0.0.166"})]
        assert 'orvel_npu_info{npu="accel0",pci_bus_id="0000:c5:00.1",vendor="0x1022"' in prometheus
        assert "orvel-npus=1\n" in nfd
    else:
        assert cards["card0"]["numa_node"] is None and cards["card0"]["local_cpus"] == 22
        assert [(n["driver"], n["vendor_id"], n["device_id"], n["numa_node"]) for n in npus] == [
            ("intel_vpu", 0x8086, 0x7D1D, None)]
    within = json.loads(str(results[1][1]))
    # Each NPU is judged by its node, which the namespace's /dev does not hold.
    assert all(n["usable"] is False and "/dev/accel/" in n["unusable_reason"] for n in within["npus"])
    header = str(results[2][1]).splitlines()[0].split()
    assert header[:2] == ["card", "numa"]
    assert str(results[3][1]).splitlines()[0].split()[:3] == ["card", "bus", "id"]
    assert "local_cpus_allowed" in str(results[6][1])
