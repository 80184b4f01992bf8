"""The memory a model can use on the machines bought to run models (model_hosts.py), each
in its own mount namespace as the site's examples run: the package's cards, the tier as
plain and within limits, and both commands' JSON, Prometheus, NFD and explanation."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from model_hosts import GiB, MiB

DOCS = Path(__file__).resolve().parents[1] / "docs"
HOSTS = ["strix-halo", "strix-halo-96", "discrete-amd", "gb10", "wsl", "arc-b580", "dmem-pod"]

CALLS = textwrap.dedent(
    """
    import json, subprocess, orvel
    def command(*args):
        done = subprocess.run(["orvel", *args], capture_output=True, text=True)
        return [done.returncode, done.stdout, done.stderr]
    print(json.dumps({
        "cards": orvel.cards(),
        "within": orvel.cards(within_limits=True),
        "tier": orvel.detect_orvel(),
        "limited": orvel.detect_within_limits(),
        "json": command("--cards", "--within-limits", "--json"),
        "explain": command("--within-limits", "--explain", "--json"),
        "prometheus": command("--within-limits", "--format", "prometheus"),
        "nfd": command("--format", "nfd"),
    }))
    """
)

# The site's fixture hosts (tests/docs/hosts.py), made and run in a process of their own:
# that module imports the readers' test_limits, a namesake of this directory's.
RUNNER = textwrap.dedent(
    """
    import json, shlex, shutil, sys, tempfile
    from pathlib import Path
    sys.path.insert(0, sys.argv[1])
    from hosts import Hosts
    orvel, calls, names = sys.argv[2], sys.argv[3], sys.argv[4:]
    base = Path(tempfile.mkdtemp(prefix="orvel-model-hosts."))
    try:
        hosts = Hosts(base, orvel, sys.executable)
        out = {}
        for name in names:
            done = hosts.run(name, "python -c " + shlex.quote(calls))
            out[name] = [done.returncode, done.stdout, done.stderr]
        print(json.dumps(out))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    """
)

# The native program beside the build's tests, where the build made it.
NATIVE = Path(os.environ.get("ORVEL_BUILD", Path(__file__).resolve().parents[2] / "build")) / "native" / "orvel"


def commands() -> list[dict[str, str]]:
    """The Python command, then the native program when it is built."""
    return [{}, *([{"ORVEL_EXAMPLE_REAL": str(NATIVE)}] if NATIVE.is_file() else [])]


@pytest.fixture(scope="module", params=commands(), ids=lambda env: "native" if env else "python")
def hosts(request: pytest.FixtureRequest) -> dict[str, dict]:
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs root for private mount namespaces (unshare -m)")
    # The command installed beside this interpreter's package.
    beside = Path(sys.executable).parent / "orvel"
    orvel = str(beside) if beside.is_file() else shutil.which("orvel")
    if orvel is None:
        pytest.skip("no orvel command installed beside the package")
    done = subprocess.run([sys.executable, "-c", RUNNER, str(DOCS), orvel, CALLS, *HOSTS], capture_output=True,
                          text=True, env={**os.environ, **request.param}, timeout=600)
    assert done.returncode == 0, done.stderr
    out = {}
    for name, (status, stdout, stderr) in json.loads(done.stdout).items():
        assert status == 0, (name, stderr)
        out[name] = json.loads(stdout)
        for key in ("json", "explain", "prometheus", "nfd"):
            # Metrics under limits are one container's view, and the command says so.
            warned = key == "prometheus" and out[name][key][2].startswith("orvel: warning: --within-limits")
            assert out[name][key][0] == 0 and (out[name][key][2] == "" or warned), (name, key, out[name][key])
    return out


def test_unified_amd(hosts: dict[str, dict]) -> None:
    out = hosts["strix-halo"]
    card = out["cards"][0]
    assert (card["memory_kind"], card["memory_kind_source"]) == ("unified", "shape")
    assert (card["memory_bytes"], card["gtt_bytes"], card["model_memory_bytes"]) == (512 * MiB, 96 * GiB, 96 * GiB)
    # The plain tier: the carve-out counts. Within limits: the unified ladder on 96 GiB.
    assert out["tier"][1].startswith("discrete GPU VRAM orvel")
    assert out["limited"][1].startswith("unified memory (Apple Silicon) orvel by RAM")
    assert (out["limited"][2]["gpu_kind"], out["limited"][2]["ram_bytes"]) == (2, 96 * GiB)
    facts = next(step for step in json.loads(out["explain"][1])["rules"] if step["rule"] == "limits")["facts"]
    assert facts["ram_bytes"]["source"] == "card0's unified memory (shape): its host share (mem_info_gtt_total)"
    assert f'orvel_card_model_memory_bytes{{card="card0",pci_bus_id="0000:00:02.0",memory_kind="unified"}} {96 * GiB}\n' \
        in out["prometheus"][1]
    assert "feature.node.kubernetes.io/orvel-card0-memory-kind=unified\n" in out["nfd"][1]
    assert "feature.node.kubernetes.io/orvel-card0-model-memory-gib=96\n" in out["nfd"][1]


def test_each_host_its_figure(hosts: dict[str, dict]) -> None:
    # (host, memory_kind, its source, memory_bytes, model_memory_bytes, effective gpu_kind)
    table = [
        ("strix-halo-96", "unified", "uma", 96 * GiB, 96 * GiB, 2),
        ("discrete-amd", "dedicated", "board_info", 24 * GiB, 24 * GiB, 3),
        ("gb10", "unified", "nvml addressing mode ATS", None, 128 * GiB, 2),
        ("wsl", "dedicated", "nvml", 25757220864, 25757220864, 3),
        ("arc-b580", "dedicated", "dmem.capacity", 12868124672, 12868124672, 1),
    ]
    for name, kind, source, memory, model, gpu_kind in table:
        out = hosts[name]
        card = out["within"][0]
        assert (card["memory_kind"], card["memory_kind_source"]) == (kind, source), name
        assert (card["memory_bytes"], card["model_memory_bytes"]) == (memory, model), name
        assert card["usable"] is True, (name, card["unusable_reason"])
        assert out["limited"][2]["gpu_kind"] == gpu_kind, name
        assert json.loads(out["json"][1])["cards"] == out["within"], name
    wsl = hosts["wsl"]["cards"][0]
    assert (wsl["name"], wsl["found_by"], wsl["uuid"]) == ("nvml0", "dxg", "GPU-4090-0000")
    gb10 = hosts["gb10"]["cards"][0]
    assert gb10["pci_bus_id"] == "000f:01:00.0" and gb10["memory_unknown_reason"]


def test_pod_held_to_dmem(hosts: dict[str, dict]) -> None:
    out = hosts["dmem-pod"]
    card = out["within"][0]
    pod = "/sys/fs/cgroup/kubepods.slice/kubepods-pod1.slice/dmem.max"
    assert (card["dmem_max_bytes"], card["dmem_file"], card["dmem_current_bytes"]) == (8 * GiB, pod, 2 * GiB)
    assert card["model_memory_bytes"] == 8 * GiB
    assert out["limited"][2]["vram_bytes"] == 8 * GiB
    facts = next(step for step in json.loads(out["explain"][1])["rules"] if step["rule"] == "limits")["facts"]
    assert (facts["vram_bytes"]["limit"], facts["vram_bytes"]["source"]) == (8 * GiB, pod)
    assert f'orvel_card_dmem_max_bytes{{card="card0",pci_bus_id="0000:00:02.0",memory_kind="dedicated"}} {8 * GiB}\n' \
        in out["prometheus"][1]
    # The plain inventory has no limits.
    assert "dmem_max_bytes" not in out["cards"][0]
