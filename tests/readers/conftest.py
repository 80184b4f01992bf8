"""Shared pieces of the readers' tests: the two commands, recorded facts, the tools.

The tests run against the installed package and two commands: the `orvel` script installed
beside this interpreter, and the native program named by ORVEL_NATIVE (built by
scripts/checks/45-readers.sh). Without ORVEL_NATIVE the native cases skip, except under CI,
where a missing program is a failure.
"""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

import orvel

TESTS = Path(__file__).resolve().parent.parent
REPO = TESTS.parent
sys.path.insert(0, str(TESTS / "python"))

# The namespace and stand-in fixtures of the module's own tests, under another module name
# so that pytest does not take them for this directory's conftest.
_spec = importlib.util.spec_from_file_location("orvel_python_tests_conftest", TESTS / "python" / "conftest.py")
assert _spec is not None and _spec.loader is not None
_python_conftest = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = _python_conftest
_spec.loader.exec_module(_python_conftest)
Namespace = _python_conftest.Namespace
namespace = _python_conftest.namespace
nvml_stub = _python_conftest.nvml_stub
build_shared_library = _python_conftest.build_shared_library

GiB = 1 << 30
U64_MAX = (1 << 64) - 1
I32_MIN, I32_MAX = -(1 << 31), (1 << 31) - 1
TIERS = ["Mini", "User", "Developer", "Workstation", "Rig"]
FACT_KEYS = ["ram_bytes", "physical_cores", "logical_threads", "gpu_kind", "vram_bytes",
             "has_discrete_gpu", "is_apple_silicon", "is_intel_arc"]
IN_CI = bool(os.environ.get("CI"))


def pytest_sessionstart(session: pytest.Session) -> None:
    # What users get: the package from the venv, never the source tree.
    source = (REPO / "python").resolve()
    where = Path(orvel.__file__).resolve()
    if source in where.parents:
        pytest.exit(f"orvel is imported from the source tree ({where}); install it and run from outside", 2)


def unavailable(reason: str) -> None:
    """Skips here; under CI, where the check installs everything, fails instead."""
    if IN_CI:
        pytest.fail(f"{reason} (CI must provide it)")
    pytest.skip(reason)


def tool(name: str) -> str:
    """The path of a reader's tool, found on PATH or in the venv's bin."""
    found = shutil.which(name) or shutil.which(name, path=str(Path(sys.executable).parent))
    if found is None:
        unavailable(f"needs {name} (scripts/checks/45-readers.sh installs it)")
    return found  # type: ignore[return-value]


def python_command() -> list[str]:
    script = Path(sys.executable).with_name("orvel")
    if not script.exists():
        pytest.fail(f"the console script is not installed next to the interpreter: {script}")
    return [str(script)]


def native_command() -> list[str]:
    path = os.environ.get("ORVEL_NATIVE")
    if not path:
        unavailable("ORVEL_NATIVE does not name the native program")
    if not os.access(path, os.X_OK):
        pytest.fail(f"ORVEL_NATIVE is not an executable: {path}")
    return [path]


COMMANDS = {"python": python_command, "native": native_command}


@pytest.fixture(params=sorted(COMMANDS))
def command_name(request: pytest.FixtureRequest) -> str:
    return str(request.param)


@pytest.fixture
def command(command_name: str) -> list[str]:
    """Each of the two commands in turn."""
    return COMMANDS[command_name]()


@pytest.fixture
def both() -> dict[str, list[str]]:
    """The two commands side by side."""
    return {name: make() for name, make in COMMANDS.items()}


@dataclass(frozen=True)
class Run:
    status: int
    out: bytes
    err: bytes

    @property
    def text(self) -> str:
        return self.out.decode()


def run(argv: list[str], *args: str, stdin: bytes | None = None, env: dict[str, str] | None = None,
        cwd: str | Path = "/") -> Run:
    # From / so that nothing of the source tree is in reach.
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run([*argv, *args], input=stdin if stdin is not None else b"", capture_output=True,
                          env=full_env, cwd=cwd, timeout=60)
    return Run(done.returncode, done.stdout, done.stderr)


def facts(ram: int, cores: int, threads: int, kind: int = 0, vram: int = 0, *, discrete: bool = False,
          apple: bool = False, arc: bool = False) -> dict[str, object]:
    return {"ram_bytes": ram, "physical_cores": cores, "logical_threads": threads, "gpu_kind": kind,
            "vram_bytes": vram, "has_discrete_gpu": discrete, "is_apple_silicon": apple, "is_intel_arc": arc}


def dgpu(ram: int, cores: int, threads: int, vram: int) -> dict[str, object]:
    return facts(ram, cores, threads, 3, vram, discrete=True)


# Records for the fleet outputs: every tier, the extremes of each field, odd kinds.
RECORDS: dict[str, dict[str, object]] = {
    "mini, all zero": facts(0, 0, 0),
    "user, no gpu": facts(64 * GiB, 16, 32),
    "user, cpu capped": dgpu(64 * GiB, 4, 8, 24 * GiB),
    "developer, 6 GiB dgpu": dgpu(64 * GiB, 16, 32, 6 * GiB),
    "developer, arc": facts(32 * GiB, 8, 16, 1, arc=True),
    "workstation, 16 GiB dgpu": dgpu(64 * GiB, 16, 32, 16 * GiB),
    "workstation, unified": facts(32 * GiB, 16, 32, 2, apple=True),
    "rig, 24 GiB dgpu": dgpu(128 * GiB, 16, 32, 24 * GiB),
    "rig, unified": facts(96 * GiB, 12, 12, 2, apple=True),
    "largest sizes": dgpu(U64_MAX, I32_MAX, I32_MAX, U64_MAX),
    "negative counts": dgpu(64 * GiB, -1, -1, 24 * GiB),
    "smallest counts": facts(64 * GiB, I32_MIN, I32_MIN, 0),
    "cores unknown, 12 threads": dgpu(48 * GiB, 0, 12, 16 * GiB),
    "kind 7 with the flag": facts(64 * GiB, 16, 32, 7, 24 * GiB, discrete=True),
    "kind -5": facts(64 * GiB, 16, 32, -5, 24 * GiB),
    "kind INT32_MAX": facts(8 * GiB, 1, 1, I32_MAX),
    "kind INT32_MIN, every flag": facts(16 * GiB, 2, 4, I32_MIN, 1, discrete=True, apple=True, arc=True),
}


@pytest.fixture(params=list(RECORDS))
def record_file(request: pytest.FixtureRequest, tmp_path: Path) -> tuple[dict[str, object], Path]:
    """Each recorded record in turn, written as a bare facts object."""
    record = RECORDS[request.param]
    path = tmp_path / "facts.json"
    path.write_text(json.dumps(record))
    return record, path


def classified(record: dict[str, object]) -> tuple[str, str]:
    return orvel.classify(record)  # type: ignore[attr-defined, no-any-return]
