"""Shared fixtures: running the installed module inside a private mount namespace."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures"

# Prints the three functions' results as one JSON object; a raised exception is
# reported as {"error": [type name, message]}.
PROBE_SCRIPT = textwrap.dedent(
    """
    import json, _orvel
    try:
        out = {
            "facts": _orvel.detect_hw_facts(),
            "orvel": list(_orvel.detect_orvel()),
            "word": _orvel.detect_orvel_word(),
        }
    except Exception as exc:
        out = {"error": [type(exc).__name__, str(exc)]}
    print(json.dumps(out))
    """
)


def _namespace_unavailable() -> str | None:
    if os.geteuid() != 0:
        return "needs root to bind-mount fixtures in a private mount namespace"
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "needs unshare and mount (util-linux)"
    probe = subprocess.run(
        ["unshare", "-m", "--", "mount", "--bind", "/proc/cpuinfo", "/proc/cpuinfo"],
        capture_output=True,
        text=True,
    )
    if probe.returncode != 0:
        return f"cannot bind-mount in a private mount namespace: {probe.stderr.strip()}"
    return None


@dataclass
class Namespace:
    """Runs Python code with fixtures bind-mounted over the probe's fixed paths."""

    def run(
        self,
        code: str = PROBE_SCRIPT,
        *,
        cpuinfo: Path | None = None,
        sys_tree: Path | None = None,
        env: dict[str, str] | None = None,
    ) -> subprocess.CompletedProcess[str]:
        mounts = []
        if cpuinfo is not None:
            mounts.append(f'mount --bind "$1" /proc/cpuinfo')
        if sys_tree is not None:
            mounts.append(f'mount --bind "$2" /sys')
        script = " && ".join(mounts + ['exec "$3" -c "$4"'])
        argv = [
            "unshare", "-m", "--", "sh", "-c", script, "sh",
            str(cpuinfo or ""), str(sys_tree or ""), sys.executable, code,
        ]
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run(argv, capture_output=True, text=True, env=full_env, timeout=120)

    def probe(self, **kwargs: object) -> dict:
        """The three functions' results under the given fixtures, as parsed JSON."""
        done = self.run(**kwargs)  # type: ignore[arg-type]
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)


@pytest.fixture(scope="session")
def namespace() -> Namespace:
    reason = _namespace_unavailable()
    if reason is not None:
        pytest.skip(reason)
    return Namespace()


NVML_STUB_SOURCE = Path(__file__).resolve().parent.parent / "nvml_stub" / "nvml_stub.c"


@dataclass
class NvmlStub:
    """Directories holding the management library's stand-in as libnvidia-ml.so.1."""

    full: Path  # all five entry points
    no_memory_info: Path  # lacking nvmlDeviceGetMemoryInfo


def build_shared_library(out: Path, source: Path, *flags: str) -> Path:
    """Compiles one test library (a stand-in or an interposer) with warnings as errors."""
    cxx = source.suffix == ".cpp"
    compiler = shutil.which("c++" if cxx else "cc") or shutil.which("g++" if cxx else "gcc")
    if compiler is None:
        pytest.skip(f"needs a {'C++' if cxx else 'C'} compiler to build {source.name}")
    out.parent.mkdir(parents=True, exist_ok=True)
    std = ["-std=c++17"] if cxx else []
    subprocess.run(
        [compiler, *std, "-shared", "-fPIC", "-O1", "-Wall", "-Wextra", "-Werror", *flags,
         "-o", str(out), str(source), "-ldl"],
        check=True,
    )
    return out


@pytest.fixture(scope="session")
def nvml_stub(tmp_path_factory: pytest.TempPathFactory) -> NvmlStub:
    root = tmp_path_factory.mktemp("nvml_stub")
    for variant, flags in (("full", []), ("no_memory_info", ["-DORVEL_STUB_OMIT_MEMORY_INFO"])):
        build_shared_library(root / variant / "libnvidia-ml.so.1", NVML_STUB_SOURCE, *flags)
    return NvmlStub(full=root / "full", no_memory_info=root / "no_memory_info")


TESTS = Path(__file__).resolve().parent.parent


def _module_imports_operator_new() -> bool:
    import _orvel

    if shutil.which("nm") is None:
        pytest.skip("needs nm (binutils) to see where the module's operator new comes from")
    done = subprocess.run(["nm", "-D", "--undefined-only", _orvel.__file__],
                          capture_output=True, text=True, check=True)
    return any(line.split()[-1].startswith("_Znw") for line in done.stdout.splitlines() if line.strip())


@pytest.fixture(scope="session")
def fail_new(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """An LD_PRELOAD library whose operator new fails on request (see fail_new.cpp)."""
    if not _module_imports_operator_new():
        pytest.skip("the module links its C++ runtime in (as the shipped wheel does), so its "
                    "operator new cannot be replaced from outside; the source build runs this")
    return build_shared_library(
        tmp_path_factory.mktemp("fail_new") / "libfail_new.so", TESTS / "alloc_fail" / "fail_new.cpp"
    )


@pytest.fixture(scope="session")
def fake_sysinfo(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The sysinfo interposer; ORVEL_FAKE_SYSINFO picks its behaviour (see its source)."""
    return build_shared_library(
        tmp_path_factory.mktemp("fake_sysinfo") / "fake_sysinfo.so", TESTS / "interpose" / "fake_sysinfo.c"
    )


@pytest.fixture(scope="session")
def fail_read(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The read interposer: reads past a file's start fail with EIO for the files under
    ORVEL_FAIL_READ_UNDER (see its source)."""
    return build_shared_library(
        tmp_path_factory.mktemp("fail_read") / "fail_read_past_start.so",
        TESTS / "interpose" / "fail_read_past_start.c",
    )
