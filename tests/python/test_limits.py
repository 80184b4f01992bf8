"""The package's view under limits: orvel.limits(), orvel.detect_within_limits() and
orvel.explain(within_limits=True), on this machine and under a real affinity mask."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys

import pytest

import _orvel
import orvel

CALLS = """
import json, orvel
word, reason, facts = orvel.detect_within_limits()
print(json.dumps({"within": [word, reason, facts], "limits": orvel.limits(),
                  "explain": orvel.explain(within_limits=True), "host": orvel.detect_hw_facts()}))
"""


def calls(*prefix: str) -> dict:
    done = subprocess.run([*prefix, sys.executable, "-c", CALLS], capture_output=True, text=True, cwd="/",
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_shapes_and_agreement() -> None:
    out = calls()
    limits = out["limits"]
    assert list(limits) == ["memory_bytes", "cpu_quota", "cpus_allowed", "cgroup", "cgroup_path",
                            "usable_cards", "usable_vram_bytes", "unknown_cards", "largest_usable_vram_bytes"]
    assert limits["cgroup"] in ("v1", "v2", None)
    assert isinstance(limits["cpus_allowed"], int) and limits["cpus_allowed"] >= 1
    word, reason, facts = out["within"]
    assert list(facts) == list(out["host"])
    # The tier is the classifier's on the effective facts.
    assert (word, reason) == orvel.classify(facts)
    steps = out["explain"]
    assert steps[0]["rule"] == "limits" and steps[1]["rule"] == "ram_gate"
    assert list(steps[0]) == ["rule", "cgroup", "cgroup_path", "facts", "cards", "usable_cards",
                              "usable_vram_bytes", "unknown_cards", "ignored"]
    assert {key: steps[0][key] for key in ("usable_cards", "usable_vram_bytes", "unknown_cards")} == {
        key: limits[key] for key in ("usable_cards", "usable_vram_bytes", "unknown_cards")}
    assert list(steps[0]["facts"]) == list(facts)
    assert {name: row["host"] for name, row in steps[0]["facts"].items()} == out["host"]
    assert steps[-1]["tier"] == word


def test_under_one_cpu() -> None:
    taskset = shutil.which("taskset")
    if taskset is None:
        pytest.skip("needs taskset (util-linux)")
    out = calls(taskset, "-c", "0")
    _, _, facts = out["within"]
    assert out["limits"]["cpus_allowed"] == 1
    assert facts["logical_threads"] == 1
    assert facts["physical_cores"] == (1 if out["host"]["physical_cores"] > 0 else 0)
    threads = out["explain"][0]["facts"]["logical_threads"]
    assert (threads["limit"], threads["source"], threads["effective"]) == (1, "sched_getaffinity", 1)


def test_a_record_carries_no_limits() -> None:
    with pytest.raises(ValueError, match="a facts record carries no limits"):
        orvel.explain(_orvel.detect_hw_facts(), within_limits=True)  # type: ignore[call-overload]


def test_the_default_view_is_the_hosts() -> None:
    assert orvel.explain()[0]["rule"] == "ram_gate"
    assert orvel.explain(within_limits=False)[0]["rule"] == "ram_gate"


@pytest.mark.parametrize("function", [orvel.explain, orvel.cards, orvel.devices, orvel.best_device])
@pytest.mark.parametrize("value", [1, 0, 0.5, None, "yes"])
def test_within_limits_takes_a_bool_only(function: object, value: object) -> None:
    with pytest.raises(TypeError) as raised:
        function(within_limits=value)  # type: ignore[operator]
    assert str(raised.value) == f"within_limits must be a bool, not {type(value).__name__}"


@pytest.mark.parametrize(("value", "error"), [(-1, ValueError), (-(1 << 70), ValueError), (1.0, TypeError),
                                              (True, TypeError), ("1", TypeError)])
def test_min_free_bytes_is_a_count(value: object, error: type) -> None:
    with pytest.raises(error, match="min_free_bytes must"):
        orvel.best_device(value)  # type: ignore[arg-type]
    # No device has more than any free.
    assert orvel.best_device(1 << 70) is None
