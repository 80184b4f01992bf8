"""The grid of records around every tier threshold classifies the same through every path:
orvel.classify, the trace of orvel.explain, the Python command (a few processes, then the
whole grid in one), and the native program."""

from __future__ import annotations

import itertools
import json
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import orvel
from conftest import FACT_KEYS, TESTS, TIERS, python_command, native_command, run

RULES = ["ram_gate", "base_tier", "arc_floor", "ram_cap", "cpu_cap"]


def load_grid() -> list[dict[str, object]]:
    axes = json.loads((TESTS / "fixtures" / "tier_grid.json").read_text())
    grid = []
    for ram, cores, threads, kind, vram, flags in itertools.product(
            axes["ram_bytes"], axes["physical_cores"], axes["logical_threads"], axes["gpu_kind"],
            axes["vram_bytes"], axes["flags"]):
        grid.append({"ram_bytes": ram, "physical_cores": cores, "logical_threads": threads, "gpu_kind": kind,
                     "vram_bytes": vram, "has_discrete_gpu": bool(flags & 1), "is_apple_silicon": bool(flags & 2),
                     "is_intel_arc": bool(flags & 4)})
    return grid


GRID = load_grid()


@pytest.fixture(scope="module")
def answers() -> list[tuple[str, str]]:
    """orvel.classify over the grid: what every other path must give."""
    return [orvel.classify(record) for record in GRID]  # type: ignore[attr-defined]


def sample(answers: list[tuple[str, str]], stride: int) -> list[int]:
    """The first record of every distinct answer, and every stride-th record."""
    first: dict[tuple[str, str], int] = {}
    for i, answer in enumerate(answers):
        first.setdefault(answer, i)
    return sorted(set(first.values()) | set(range(0, len(answers), stride)))


def test_the_grid_reaches_every_tier(answers: list[tuple[str, str]]) -> None:
    assert {tier for tier, _ in answers} == set(TIERS)


def test_trace_agrees_with_the_reason(answers: list[tuple[str, str]]) -> None:
    for record, (tier, reason) in zip(GRID, answers):
        steps = orvel.explain(record)  # type: ignore[attr-defined]
        context = (record, tier, reason, steps)
        rules = [step["rule"] for step in steps]
        assert rules == [rule for rule in RULES if rule in rules] and rules[0] == "ram_gate", context
        assert "".join(step["phrase"] for step in steps) == reason, context
        assert steps[-1]["tier"] == tier, context
        for step in steps:
            assert type(step["fired"]) is bool, context
            assert step["tier"] is None or step["tier"] in TIERS, context
            assert all(record[name] == value for name, value in step["facts"].items()), context
            assert all(type(bound) is int for bound in step["thresholds"].values()), context
        # Once decided, a tier only changes where a step fires.
        decided = [step["tier"] for step in steps if step["tier"] is not None]
        changed = [step for before, step in zip(steps, steps[1:]) if before["tier"] is not None
                   and step["tier"] != before["tier"]]
        assert decided and all(step["fired"] for step in changed), context


def test_python_command_in_a_few_processes(answers: list[tuple[str, str]], tmp_path: Path) -> None:
    command = python_command()
    picked = {}
    for i, (tier, _) in enumerate(answers):
        picked.setdefault(tier, i)
    for tier, i in picked.items():
        path = tmp_path / f"{tier}.json"
        path.write_text(json.dumps(GRID[i]))
        done = run(command, "--facts", str(path), "--explain", "--format", "json")
        assert done.status == 0, done.err
        out = json.loads(done.out)
        assert [out["tier"], out["reason"]] == list(answers[i])
        assert out["facts"] == GRID[i] and list(out["facts"]) == FACT_KEYS
        assert out["rules"] == json.loads(json.dumps(orvel.explain(GRID[i])))  # type: ignore[attr-defined]


# The Python command's main() over many records in one process, each from a file of its
# own (rewriting one file costs a flush on every close).
IN_ONE_PROCESS = textwrap.dedent(
    """
    import contextlib, io, json, os, sys
    from orvel.__main__ import main
    records, results, work = sys.argv[1:4]
    with open(records) as lines, open(results, "w") as out:
        for i, line in enumerate(lines):
            path = os.path.join(work, f"{i}.json")
            with open(path, "w") as f:
                f.write(line)
            # main() writes bytes to sys.stdout.buffer.
            printed = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
            with contextlib.redirect_stdout(printed):
                status = main(["--facts", path, "--format", "json"])
            printed.flush()
            os.unlink(path)
            out.write(json.dumps([status, printed.buffer.getvalue().decode()]) + "\\n")
    """
)


def test_python_command_over_the_whole_grid(answers: list[tuple[str, str]], tmp_path: Path) -> None:
    # Two halves in two processes, one per core of a small machine.
    halves = [range(0, len(GRID) // 2), range(len(GRID) // 2, len(GRID))]
    workers = []
    for n, half in enumerate(halves):
        records = tmp_path / f"grid{n}.jsonl"
        records.write_text("".join(json.dumps(GRID[i]) + "\n" for i in half))
        work = tmp_path / f"work{n}"
        work.mkdir()
        workers.append(subprocess.Popen(
            [sys.executable, "-c", IN_ONE_PROCESS, str(records), str(tmp_path / f"results{n}.jsonl"), str(work)],
            stderr=subprocess.PIPE, text=True, cwd="/"))
    for worker in workers:
        _, err = worker.communicate(timeout=900)
        assert worker.returncode == 0, err
    lines = [line for n in range(len(halves)) for line in (tmp_path / f"results{n}.jsonl").read_text().splitlines()]
    assert len(lines) == len(GRID)
    for record, answer, line in zip(GRID, answers, lines):
        status, printed = json.loads(line)
        out = json.loads(printed)
        assert (status, out["tier"], out["reason"], out["facts"]) == (0, *answer, record), record


def test_native_program(answers: list[tuple[str, str]], tmp_path: Path) -> None:
    command = native_command()
    indices = sample(answers, 97)

    def classify_natively(i: int) -> tuple[int, str]:
        path = tmp_path / f"{i}.json"
        path.write_text(json.dumps(GRID[i]))
        return i, run(command, "--facts", str(path), "--format", "json").out.decode()

    with ThreadPoolExecutor(max_workers=2) as pool:
        for i, printed in pool.map(classify_natively, indices):
            out = json.loads(printed)
            assert (out["tier"], out["reason"], out["facts"]) == (*answers[i], GRID[i]), GRID[i]
