"""The Prometheus output as its readers take it: node_exporter's textfile collector
scraped over HTTP, and promtool's linter."""

from __future__ import annotations

import json
import socket
import subprocess
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

import pytest

import orvel
from conftest import RECORDS, TIERS, Namespace, classified, run, tool
from exposition import Labels, families, parse
from sysfs import SysfsTree
from test_cards import STUB, mixed_cards
from test_driver_gpus import STUB as MIG_STUB
from test_driver_gpus import eight_gpu_tree
from test_parity import inside

# The families in the order they are written.
FAMILIES = ["orvel_tier", "orvel_info", "orvel_ram_bytes", "orvel_physical_cores", "orvel_logical_threads",
            "orvel_gpu_kind", "orvel_vram_bytes", "orvel_has_discrete_gpu", "orvel_is_apple_silicon",
            "orvel_is_intel_arc"]


def expected_samples(record: dict[str, object], tier: str, reason: str) -> dict[tuple[str, Labels], int]:
    samples = {("orvel_tier", ()): TIERS.index(tier), ("orvel_info", (("reason", reason), ("tier", tier))): 1}
    for key, value in record.items():
        samples[(f"orvel_{key}", ())] = int(value)  # type: ignore[call-overload]
    return samples


def sorted_labels(samples: dict[tuple[str, Labels], str]) -> dict[tuple[str, Labels], str]:
    return {(name, tuple(sorted(labels))): value for (name, labels), value in samples.items()}


def orvel_samples(text: str) -> dict[tuple[str, Labels], str]:
    return {key: value for key, value in sorted_labels(parse(text)).items() if key[0].startswith("orvel_")}


# --- node_exporter -----------------------------------------------------------------

@dataclass
class Exporter:
    url: str
    directory: Path

    def scrape(self) -> str:
        with urllib.request.urlopen(self.url, timeout=5) as response:
            return response.read().decode()


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _wait_ready(server: subprocess.Popen[bytes], url: str) -> bool:
    """Polls for up to 10 s; False when the server exited (its port was taken)."""
    for _ in range(100):
        if server.poll() is not None:
            return False
        try:
            with urllib.request.urlopen(url, timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    raise TimeoutError(f"node_exporter did not answer on {url} within 10 s")


def _stop(server: subprocess.Popen[bytes]) -> None:
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


@pytest.fixture(scope="module")
def node_exporter(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Exporter]:
    """node_exporter with the textfile collector alone, on 127.0.0.1 and a free port."""
    binary = tool("prometheus-node-exporter")
    directory = tmp_path_factory.mktemp("textfile")
    log_path = directory.parent / "node_exporter.log"
    for _ in range(3):  # another process may take the port between the probe and the bind
        port = _free_port()
        url = f"http://127.0.0.1:{port}/metrics"
        with open(log_path, "wb") as log:
            server = subprocess.Popen(
                [binary, f"--web.listen-address=127.0.0.1:{port}", "--web.disable-exporter-metrics",
                 "--collector.disable-defaults", "--collector.textfile",
                 f"--collector.textfile.directory={directory}"],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            if _wait_ready(server, url):
                yield Exporter(url, directory)
                return
        finally:
            _stop(server)
    pytest.fail(f"node_exporter did not start; its log:\n{log_path.read_text()}")


def write_and_scrape(exporter: Exporter, command: list[str], *args: str) -> str:
    target = exporter.directory / "orvel.prom"
    done = run(command, "--format", "prometheus", "--output", str(target), *args)
    assert done.status == 0, done.err
    assert done.out == b"" and done.err == b""
    text = exporter.scrape()
    assert parse(text)[("node_textfile_scrape_error", ())] == "0", text
    assert (("node_textfile_mtime_seconds", (("file", str(target)),))) in parse(text), text
    return text


def test_node_exporter_serves_the_probed_facts(node_exporter: Exporter, command: list[str]) -> None:
    text = write_and_scrape(node_exporter, command)
    tier, reason = orvel.detect_orvel()
    expected = expected_samples(dict(orvel.detect_hw_facts()), tier, reason)
    # node_exporter reads every value as a float.
    assert {k: float(v) for k, v in orvel_samples(text).items()} == {k: float(v) for k, v in expected.items()}
    kinds = families(text)
    assert all(kinds[name]["type"] == "gauge" and kinds[name]["help"] for name in FAMILIES)


@pytest.mark.parametrize("name", ["largest sizes", "smallest counts", "kind INT32_MIN, every flag"])
def test_node_exporter_takes_the_extremes(node_exporter: Exporter, command: list[str], name: str,
                                          tmp_path: Path) -> None:
    record = RECORDS[name]
    (tmp_path / "facts.json").write_text(json.dumps(record))
    text = write_and_scrape(node_exporter, command, "--facts", str(tmp_path / "facts.json"))
    expected = expected_samples(record, *classified(record))
    assert {k: float(v) for k, v in orvel_samples(text).items()} == {k: float(v) for k, v in expected.items()}


# --- promtool ----------------------------------------------------------------------

def check_metrics(text: bytes) -> None:
    lint = subprocess.run([tool("promtool"), "check", "metrics"], input=text, capture_output=True, timeout=60)
    assert (lint.returncode, lint.stdout, lint.stderr) == (0, b"", b""), text.decode()


def test_promtool_passes_the_probed_output(command: list[str]) -> None:
    done = run(command, "--format", "prometheus")
    assert done.status == 0, done.err
    check_metrics(done.out)


def test_promtool_passes_every_record(command: list[str], record_file: tuple[dict[str, object], Path]) -> None:
    record, path = record_file
    done = run(command, "--facts", str(path), "--format", "prometheus")
    assert done.status == 0, done.err
    check_metrics(done.out)
    text = done.text
    # Exact integers, 2^64-1 included, and each family introduced by its HELP and TYPE.
    expected = {key: str(value) for key, value in expected_samples(record, *classified(record)).items()}
    assert orvel_samples(text) == expected
    lines = text.splitlines()
    assert [line.split()[2] for line in lines if line.startswith("# TYPE ")] == FAMILIES
    for name in FAMILIES:
        at = next(i for i, line in enumerate(lines) if line.startswith(f"# HELP {name} "))
        assert lines[at + 1] == f"# TYPE {name} gauge"
        assert lines[at + 2].startswith(name + ("{" if name == "orvel_info" else " "))
    assert text.endswith("\n")


# --- the cards ---------------------------------------------------------------------

def test_readers_take_a_gauge_a_card(namespace: Namespace, nvml_stub: object, node_exporter: Exporter,
                                     both: dict[str, list[str]], tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    mixed_cards(tree)
    env = {"LD_LIBRARY_PATH": str(nvml_stub.full), "ORVEL_NVML_STUB": STUB}  # type: ignore[attr-defined]
    status, out, err = inside(namespace, both, [["--format", "prometheus"]], sys_tree=tree.root, env=env)[0]
    assert status == 0, err
    check_metrics(str(out).encode())
    (node_exporter.directory / "orvel.prom").write_text(str(out))
    samples = sorted_labels(parse(node_exporter.scrape()))
    cards = {labels: float(value) for (name, labels), value in samples.items() if name == "orvel_card_memory_bytes"}
    # The library's sizes by bus id (10 and 24 GiB), amdgpu's file; the Intel card knows none.
    assert cards == {
        (("card", "card0"), ("kind", "discrete"), ("pci_bus_id", "0000:00:02.0"), ("vendor", "nvidia")): 10 * 2**30,
        (("card", "card1"), ("kind", "discrete"), ("pci_bus_id", "0000:00:03.0"), ("vendor", "nvidia")): 24 * 2**30,
        (("card", "card2"), ("kind", "discrete"), ("pci_bus_id", "0000:00:04.0"), ("vendor", "amd")): 16 * 2**30,
    }


def test_readers_take_a_gauge_a_mig_device(namespace: Namespace, nvml_stub: object, node_exporter: Exporter,
                                           both: dict[str, list[str]], tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    eight_gpu_tree(tree)
    env = {"LD_LIBRARY_PATH": str(nvml_stub.full), "ORVEL_NVML_STUB": MIG_STUB}  # type: ignore[attr-defined]
    status, out, err = inside(namespace, both, [["--format", "prometheus"]], sys_tree=tree.root, env=env)[0]
    assert status == 0, err
    check_metrics(str(out).encode())
    (node_exporter.directory / "orvel.prom").write_text(str(out))
    samples = sorted_labels(parse(node_exporter.scrape()))
    migs = {labels: float(value) for (name, labels), value in samples.items() if name == "orvel_mig_memory_bytes"}
    assert migs == {
        (("card", "nvidia0"), ("profile", "1g.10gb"), ("uuid", "MIG-aaaa-0")): 10 * 2**30,
        (("card", "nvidia0"), ("profile", "3g.40gb"), ("uuid", "MIG-aaaa-3")): 40 * 2**30,
        (("card", "nvidia1"), ("profile", "7g.80gb"), ("uuid", "MIG-bbbb-0")): 80 * 2**30,
    }
    vram = {name: float(value) for (name, labels), value in samples.items() if name == "orvel_vram_bytes"}
    assert vram == {"orvel_vram_bytes": 80 * 2**30}
