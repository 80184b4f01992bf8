"""The probe against NVIDIA's real management library, on a machine without its driver.

The library comes from Debian's non-free libnvidia-ml1 package, fetched with apt-get
into pytest's cache on first use. apt runs on a throw-away sources list and state
directories built from the machine's own Debian entry, so its configuration, lists and
package cache stay as they were. Without apt, a Debian entry or the archive, the test
is skipped with the reason.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from sysfs import SysfsTree

LIB_SUBDIR = Path("usr/lib/x86_64-linux-gnu/nvidia/current")


def _os_codename() -> str | None:
    try:
        text = Path("/etc/os-release").read_text()
    except OSError:
        return None
    if not re.search(r"^ID=\"?debian\"?$", text, re.M):
        return None
    found = re.search(r"^VERSION_CODENAME=\"?([a-z]+)\"?$", text, re.M)
    return found.group(1) if found else None


def _debian_entries() -> list[tuple[str, str, str | None]]:
    """(uri, suite, signed-by) of every deb entry in the machine's apt sources."""
    entries = []
    sources_dir = Path("/etc/apt/sources.list.d")
    for path in sorted(sources_dir.glob("*.sources")) if sources_dir.is_dir() else []:
        for stanza in re.split(r"\n\s*\n", path.read_text()):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[0].isspace():
                    continue
                key, _, value = line.partition(":")
                fields[key.strip().lower()] = value.split()
            if "deb" not in fields.get("types", []) or fields.get("enabled", ["yes"]) == ["no"]:
                continue
            for uri in fields.get("uris", []):
                for suite in fields.get("suites", []):
                    entries.append((uri, suite, " ".join(fields.get("signed-by", [])) or None))
    for path in [Path("/etc/apt/sources.list"), *sorted(sources_dir.glob("*.list"))]:
        if not path.is_file():
            continue
        for line in path.read_text().splitlines():
            found = re.match(r"\s*deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)", line)
            if found:
                signed = re.search(r"signed-by=(\S+)", found.group(1) or "")
                entries.append((found.group(2), found.group(3), signed.group(1) if signed else None))
    return entries


def _fetch_library(cache: Path) -> Path:
    """The directory holding the real libnvidia-ml.so.1, downloading it when needed."""
    lib_dir = cache / LIB_SUBDIR
    if (lib_dir / "libnvidia-ml.so.1").is_file():
        return lib_dir
    if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
        pytest.skip("needs apt-get and dpkg-deb to fetch libnvidia-ml1")
    codename = _os_codename()
    if codename is None:
        pytest.skip("needs a Debian release to fetch its libnvidia-ml1 package")
    archive = [e for e in _debian_entries() if e[1] == codename]
    if not archive:
        pytest.skip(f"no apt source for Debian {codename} to fetch libnvidia-ml1 from")
    uri, suite, signed_by = archive[0]
    with tempfile.TemporaryDirectory(prefix="orvel-apt-") as tmp:
        work = Path(tmp)
        for sub in ("lists/partial", "cache/archives/partial", "download", "extract"):
            (work / sub).mkdir(parents=True)
        options = f"[signed-by={signed_by}] " if signed_by else ""
        (work / "sources.list").write_text(f"deb {options}{uri} {suite} non-free\n")
        apt = [
            "apt-get", "-q",
            "-o", f"Dir::Etc::SourceList={work / 'sources.list'}",
            "-o", "Dir::Etc::SourceParts=/dev/null",
            "-o", f"Dir::State::Lists={work / 'lists'}",
            "-o", f"Dir::Cache={work / 'cache'}",
            "-o", "APT::Sandbox::User=root",
        ]
        steps = [
            (apt + ["update"], work),
            (apt + ["download", "libnvidia-ml1"], work / "download"),
        ]
        for argv, cwd in steps:
            try:
                done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=300)
            except subprocess.TimeoutExpired:
                pytest.skip(f"{' '.join(argv[-2:])} timed out")
            if done.returncode != 0:
                pytest.skip(f"cannot fetch libnvidia-ml1: {done.stderr.strip()[-300:]}")
        packages = list((work / "download").glob("libnvidia-ml1_*.deb"))
        if not packages:
            pytest.skip("apt-get download left no libnvidia-ml1 package")
        subprocess.run(["dpkg-deb", "-x", str(packages[0]), str(work / "extract")], check=True)
        if not (work / "extract" / LIB_SUBDIR / "libnvidia-ml.so.1").exists():
            pytest.skip(f"libnvidia-ml1 holds no {LIB_SUBDIR}/libnvidia-ml.so.1")
        shutil.rmtree(cache, ignore_errors=True)
        shutil.move(str(work / "extract"), str(cache))
    return lib_dir


@pytest.fixture(scope="module")
def genuine_nvml(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    if os.path.exists("/proc/driver/nvidia"):
        pytest.skip("an NVIDIA driver is loaded: the library would report real memory")
    cache = getattr(request.config, "cache", None)
    root = cache.mkdir("genuine-nvml") if cache is not None else tmp_path_factory.mktemp("genuine-nvml")
    return _fetch_library(Path(root) / "libnvidia-ml1")


def test_real_library_without_driver_gives_no_memory(genuine_nvml: Path, namespace, tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    tree.add_card("card0", vendor="0x10de\n", device="0x2204\n")
    tree.add_render_node("card0", 128)
    library = genuine_nvml / "libnvidia-ml.so.1"
    code = "import json, _orvel; print(json.dumps(_orvel.detect_hw_facts()))"
    done = namespace.run(
        code, sys_tree=tree.root, env={"LD_LIBRARY_PATH": str(genuine_nvml), "LD_DEBUG": "libs"}
    )
    assert done.returncode == 0, done.stderr[-2000:]
    facts = json.loads(done.stdout)
    # Initialisation fails without the driver: the card stays discrete, of unknown memory.
    assert (facts["gpu_kind"], facts["vram_bytes"], facts["has_discrete_gpu"]) == (3, 0, True)
    # The loader shows that the real library was the one loaded, and unloaded again.
    assert re.search(rf"calling init: {re.escape(str(library))}$", done.stderr, re.M), done.stderr[-2000:]
    assert re.search(rf"calling fini: {re.escape(str(library))} \[0\]$", done.stderr, re.M), done.stderr[-2000:]
