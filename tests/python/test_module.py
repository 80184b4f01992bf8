"""The module's surface in this interpreter: attributes, docstrings, argument checking,
result types, re-import behaviour, and the facts against the system's own tools."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _orvel
import orvel

WORDS = {"Mini", "User", "Developer", "Workstation", "Rig"}
FACT_KEYS = [
    "ram_bytes", "physical_cores", "logical_threads", "gpu_kind", "vram_bytes",
    "has_discrete_gpu", "is_apple_silicon", "is_intel_arc",
]
FUNCTIONS = {
    "detect_orvel_word": (
        "() -> str",
        "Return the hardware classification as a single string (e.g., 'User', 'Developer').",
    ),
    "detect_orvel": (
        "() -> tuple[str, str]",
        "Return a tuple of (orvel_name, reason_string) explaining the classification.",
    ),
    "detect_hw_facts": (
        "() -> dict",
        "Return a dictionary containing raw hardware facts detected on the system.",
    ),
}


def test_module_attributes() -> None:
    assert _orvel.__doc__ == "Orvel hardware classification (native extension)"
    assert _orvel.__version__ == "0.1.0"
    assert _orvel.__name__ == "_orvel"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_doc_and_module(name: str) -> None:
    signature, docstring = FUNCTIONS[name]
    function = getattr(_orvel, name)
    assert function.__doc__ == f"{name}{signature}\n\n{docstring}\n"
    assert function.__module__ == "_orvel"


@pytest.mark.parametrize("call", [((1,), {}), ((), {"x": 1})], ids=["positional", "keyword"])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_arguments_are_refused(name: str, call: tuple[tuple, dict]) -> None:
    args, kwargs = call
    signature, _ = FUNCTIONS[name]
    with pytest.raises(TypeError) as raised:
        getattr(_orvel, name)(*args, **kwargs)
    message = str(raised.value)
    # The one overload is listed, and only it.
    assert message.startswith(
        f"{name}(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {signature}\n"
    ), message
    assert "\n    2. " not in message


def test_result_types() -> None:
    word = _orvel.detect_orvel_word()
    assert type(word) is str and word in WORDS

    result = _orvel.detect_orvel()
    assert type(result) is tuple and len(result) == 2
    assert all(type(item) is str for item in result)
    assert result[0] in WORDS and result[1]

    facts = _orvel.detect_hw_facts()
    assert type(facts) is dict
    assert list(facts) == FACT_KEYS
    for key in FACT_KEYS[:5]:
        assert type(facts[key]) is int, key  # bool is an int subclass: exclude it
    for key in FACT_KEYS[5:]:
        assert facts[key] is True or facts[key] is False, key
    # Linux never reports unified memory; a size is only given with a discrete adapter.
    assert facts["gpu_kind"] in (0, 1, 3)
    assert facts["is_apple_silicon"] is False
    assert facts["has_discrete_gpu"] is (facts["gpu_kind"] == 3)
    if facts["gpu_kind"] != 3:
        assert facts["vram_bytes"] == 0


def test_word_agrees_with_tuple() -> None:
    assert _orvel.detect_orvel()[0] == _orvel.detect_orvel_word()


def test_package_reexports_native_objects() -> None:
    for name in FUNCTIONS:
        assert getattr(orvel, name) is getattr(_orvel, name)
    assert orvel.__version__ == "0.1.0"
    assert set(orvel.__all__) == {"__version__", *FUNCTIONS, "classify", "explain", "RuleStep", "Limits",
                                  "LimitsStep", "limits", "detect_within_limits", "Card", "UsableCard", "MigDevice", "cards",
                                  "Device", "UsableDevice", "devices", "best_device", "render", "write_atomic",
                                  "HwFactsDict", "Npu", "UsableNpu", "npus"}
    # The facts' class at run time has the record's keys, in its order.
    assert list(orvel.HwFactsDict.__annotations__) == list(_orvel.detect_hw_facts())


# Runs in a fresh interpreter so that this session's module stays as it was.
REIMPORT_SCRIPT = textwrap.dedent(
    """
    import importlib, json, sys
    import _orvel
    first = _orvel
    again = importlib.import_module("_orvel")
    _orvel.__version__ = "overwritten"
    del _orvel.detect_orvel
    del sys.modules["_orvel"]
    import _orvel as after_removal
    reloaded = importlib.reload(after_removal)
    print(json.dumps({
        "import_twice_same": again is first,
        "after_removal_same": after_removal is first,
        "reload_same": reloaded is first,
        "version": reloaded.__version__,
        "detect_orvel_present": hasattr(reloaded, "detect_orvel"),
        "word_works": reloaded.detect_orvel_word() in %r,
    }))
    """
    % sorted(WORDS)
)


def test_reimport_and_reload_keep_the_module_object() -> None:
    done = subprocess.run([sys.executable, "-c", REIMPORT_SCRIPT], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "import_twice_same": True,
        "after_removal_same": True,
        "reload_same": True,
        # The body does not run again, so changes made from Python stay.
        "version": "overwritten",
        "detect_orvel_present": False,
        "word_works": True,
    }


def _meminfo_total_bytes() -> int | None:
    try:
        text = Path("/proc/meminfo").read_text()
    except OSError:
        return None
    for line in text.splitlines():
        if line.startswith("MemTotal:"):
            number, unit = line.split()[1:3]
            assert unit == "kB"
            return int(number) * 1024
    return None


def _free_total_bytes() -> int | None:
    if shutil.which("free") is None:
        return None
    done = subprocess.run(["free", "-b"], capture_output=True, text=True)
    for line in done.stdout.splitlines():
        if line.startswith("Mem:"):
            return int(line.split()[1])
    return None


def test_ram_matches_system_total() -> None:
    expected = _meminfo_total_bytes()
    if expected is None:
        expected = _free_total_bytes()
    if expected is None:
        pytest.skip("neither /proc/meminfo nor free(1) is available")
    # Both are the kernel's total page count; no rounding lies between them.
    assert _orvel.detect_hw_facts()["ram_bytes"] == expected


def test_threads_match_system_count() -> None:
    try:
        cpuinfo = Path("/proc/cpuinfo").read_text()
    except OSError:
        pytest.skip("/proc/cpuinfo is not readable")
    processors = sum(1 for line in cpuinfo.splitlines() if line.split(":")[0].strip() == "processor")
    if processors == 0:
        pytest.skip("/proc/cpuinfo lists no processor entries here")
    threads = _orvel.detect_hw_facts()["logical_threads"]
    assert threads == processors

    offline = Path("/sys/devices/system/cpu/offline")
    if shutil.which("nproc") is None or not offline.exists() or offline.read_text().strip():
        return  # nproc --all counts offline CPUs, which /proc/cpuinfo leaves out
    done = subprocess.run(["nproc", "--all"], capture_output=True, text=True, check=True)
    assert threads == int(done.stdout)
    assert threads == os.cpu_count()


def test_dir_and_help_show_every_public_name() -> None:
    # A fresh interpreter: the names load on first use, and help() must find them unloaded.
    # dir() must not load typing either; some interpreters load it at start-up, and pydoc
    # imports it on 3.12 and later, so only what dir() adds counts.
    script = ("import sys; already = 'typing' in sys.modules; import orvel; listed = set(dir(orvel)); "
              "typing_before = not already and 'typing' in sys.modules; import pydoc; "
              "text = pydoc.render_doc(orvel, renderer=pydoc.plaintext); "
              "print(sorted(set(orvel.__all__) - listed), typing_before, "
              "sorted(n for n in orvel.__all__ if n != '__version__' and n not in text))")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[] False []\n"
