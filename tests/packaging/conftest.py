"""Shared pieces of the package tests: what scripts/wheel wrote into ORVEL_DIST, unpacked
once, and the tools that check it.

The tests take what users get: the archives, the .deb and the .rpm of ORVEL_DIST (set by
scripts/checks/47-packages.sh), never the build tree. A missing tool skips, except under
CI, where the check installs everything and a missing tool is a failure.
"""

from __future__ import annotations

import importlib.util
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
from dataclasses import dataclass
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent.parent
REPO = TESTS.parent
IN_CI = bool(os.environ.get("CI"))
ARCHES = {"x86_64": "amd64", "aarch64": "arm64"}  # and Debian's names
# Where the arm64 C library lives for user-mode emulation (libc6-arm64-cross).
ARM64_ROOT = Path("/usr/aarch64-linux-gnu")

# The namespace helper of the module's own tests (bind mounts over /proc/cpuinfo and /sys).
sys.path.insert(0, str(TESTS / "python"))
_spec = importlib.util.spec_from_file_location("orvel_python_tests_conftest", TESTS / "python" / "conftest.py")
assert _spec is not None and _spec.loader is not None
_python_conftest = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = _python_conftest
_spec.loader.exec_module(_python_conftest)
Namespace = _python_conftest.Namespace
namespace = _python_conftest.namespace


def unavailable(reason: str) -> None:
    """Skips here; under CI, where the check installs everything, fails instead."""
    if IN_CI:
        pytest.fail(f"{reason} (CI must provide it)")
    pytest.skip(reason)


def tool(name: str) -> str:
    found = shutil.which(name) or shutil.which(name, path=str(Path(sys.executable).parent))
    if found is None:
        unavailable(f"needs {name} (scripts/checks/47-packages.sh installs it)")
    return found  # type: ignore[return-value]


def needs_root() -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root to install packages")


@dataclass(frozen=True)
class Run:
    status: int
    out: bytes
    err: bytes

    @property
    def text(self) -> str:
        return self.out.decode()


def run(argv: list[str], *args: str, stdin: bytes | None = None, cwd: str | Path = "/",
        env: dict[str, str] | None = None) -> Run:
    done = subprocess.run([*argv, *args], input=stdin, capture_output=True, cwd=cwd, timeout=300,
                          env={**os.environ, **(env or {})})
    return Run(done.returncode, done.stdout, done.stderr)


def project_version() -> str:
    found = re.search(r'^version = "([^"]+)"$', (REPO / "pyproject.toml").read_text(), re.M)
    assert found
    return found.group(1)


VERSION = project_version()
# liborvel's SONAME's number: the exports list's version node LIBORVEL_<N>.
ABI = re.search(r"^LIBORVEL_(\d+) \{$", (REPO / "packaging" / "lib" / "liborvel.map").read_text(), re.M).group(1)


def dist() -> Path:
    path = os.environ.get("ORVEL_DIST")
    if not path:
        unavailable("ORVEL_DIST does not name the directory scripts/wheel wrote")
    return Path(path)  # type: ignore[arg-type]


def dist_file(name: str) -> Path:
    path = dist() / name
    if not path.is_file():
        pytest.fail(f"scripts/wheel wrote no {name} into {path.parent}")
    return path


@pytest.fixture(scope="session")
def unpacked(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """Each architecture's archive, unpacked: its directory by architecture."""
    out = {}
    for arch in ARCHES:
        archive = dist_file(f"orvel-{VERSION}-{arch}-linux.tar.gz")
        target = tmp_path_factory.mktemp(arch)
        with tarfile.open(archive) as tar:
            tar.extractall(target)
        out[arch] = target / f"orvel-{VERSION}-{arch}-linux"
    return out


@pytest.fixture(scope="session")
def native(unpacked: dict[str, Path]) -> list[str]:
    """The x86-64 program, as this machine runs it."""
    return [str(unpacked["x86_64"] / "orvel")]


@pytest.fixture(scope="session")
def arm64(unpacked: dict[str, Path]) -> list[str]:
    """The arm64 program under user-mode emulation, with the arm64 C library as its root."""
    qemu = tool("qemu-aarch64")
    if not (ARM64_ROOT / "lib" / "ld-linux-aarch64.so.1").exists():
        unavailable(f"needs the arm64 C library in {ARM64_ROOT} (libc6-arm64-cross)")
    return [qemu, "-L", str(ARM64_ROOT), str(unpacked["aarch64"] / "orvel")]


def load_grid() -> list[dict[str, object]]:
    """The readers' tier grid: every record of the product of tests/fixtures/tier_grid.json."""
    axes = json.loads((TESTS / "fixtures" / "tier_grid.json").read_text())
    return [{"ram_bytes": ram, "physical_cores": cores, "logical_threads": threads, "gpu_kind": kind,
             "vram_bytes": vram, "has_discrete_gpu": bool(flags & 1), "is_apple_silicon": bool(flags & 2),
             "is_intel_arc": bool(flags & 4)}
            for ram, cores, threads, kind, vram, flags in itertools.product(
                axes["ram_bytes"], axes["physical_cores"], axes["logical_threads"], axes["gpu_kind"],
                axes["vram_bytes"], axes["flags"])]


def help_options(help_text: str) -> set[str]:
    """The long options and -h that a --help text lists."""
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-h)\b", help_text))


def format_names(program: list[str]) -> list[str]:
    """The formats that the program itself names when it refuses an unknown one."""
    done = run(program, "--format", "no-such-format")
    found = re.search(r"choose (.*)$", done.err.decode().strip())
    assert done.status == 2 and found, done.err
    return re.split(r", | or ", found.group(1))
