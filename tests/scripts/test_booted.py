"""What the booted check makes of its guests: the tests a guest ran (pytest's JUnit
report), and the guests a run killed with SIGKILL left running."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import ROOT, Bench, alive, wait_until

GUEST_TESTS = ["test_topology.py", "test_drm.py"]


def guest_pytest(rootdir: Path, tests: list[str], report: Path) -> subprocess.CompletedProcess[str]:
    """pytest as tests/guest/run starts it in a guest."""
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-o", "addopts=-ra --strict-markers",
                           "-c", "/dev/null", "--rootdir", str(rootdir), "-W", "error", f"--junitxml={report}",
                           *(str(rootdir / test) for test in tests)], capture_output=True, text=True, cwd=rootdir)


def passed(bench: Bench, report: Path, tests: list[str]) -> subprocess.CompletedProcess[str]:
    return bench.run(f'guest_tests_passed "{report}" {" ".join(tests)}')


def test_guest_tests_that_skipped_fail_by_name(bench: Bench) -> None:
    """The guard of tests/guest misfiring, as it does here outside a guest: pytest
    succeeds, having skipped everything."""
    report = bench.base / "report.xml"
    run = guest_pytest(ROOT / "tests" / "guest", GUEST_TESTS, report)
    assert run.returncode == 0 and " skipped" in run.stdout.splitlines()[-1], run.stdout[-2000:]
    done = passed(bench, report, GUEST_TESTS)
    assert done.returncode == 1
    problems = done.stderr.splitlines()
    assert problems and all(" skipped: " in line for line in problems)
    assert {line.split("::")[0] for line in problems} == {"test_topology", "test_drm"}
    assert any(line.startswith("test_topology::test_") for line in problems)


@pytest.mark.parametrize("tests, problem", [
    (["test_a.py"], None),
    (["test_a.py", "test_b.py"], "test_b.py ran no test"),
    (["test_a.py", "test_c.py"], "test_c::test_fails failure: assert 1 == 2"),
])
def test_guest_tests_pass_only_when_each_given_file_ran_and_passed(bench: Bench, tests: list[str],
                                                                    problem: str | None) -> None:
    (bench.base / "test_a.py").write_text("def test_one():\n    pass\n\n\ndef test_two():\n    pass\n")
    (bench.base / "test_b.py").write_text("# no tests\n")
    (bench.base / "test_c.py").write_text("def test_fails():\n    assert 1 == 2\n")
    report = bench.base / "report.xml"
    guest_pytest(bench.base, tests, report)
    done = passed(bench, report, tests)
    if problem is None:
        assert (done.returncode, done.stdout) == (0, "2 tests ran and passed\n"), done.stderr
    else:
        assert done.returncode == 1 and problem in done.stderr.splitlines(), done.stderr


def test_a_guest_without_a_report_fails(bench: Bench) -> None:
    done = passed(bench, bench.base / "missing.xml", ["test_a.py"])
    assert done.returncode == 1 and done.stderr.startswith("no test report from the guest: ")


# qemu's stand-in: writes the pidfile it is given, then runs until it is ended.
QEMU = """#!/usr/bin/env python3
import os, sys, time
args = sys.argv[1:]
for path in (args[args.index("-pidfile") + 1], os.environ["LOG"] + "/qemu.pids"):
    with open(path, "a") as stream:
        stream.write(f"{os.getpid()}\\n")
time.sleep(300)
"""


def test_guests_of_a_run_killed_with_sigkill_are_ended_by_the_next(bench: Bench) -> None:
    bench.stand_in("qemu-system-x86_64", QEMU)
    guests = bench.build / "booted-guests"

    def boot(session: str) -> subprocess.Popen[str]:
        return bench.start(f'mapfile -t record < <(record_guest "{guests}" {session} "$(process_identity $$)")\n'
                           f'qemu-system-x86_64 -name {session} "${{record[@]}}" &\nwait')

    killed, going = boot("killed"), boot("going")
    for session in ("killed", "going"):
        wait_until(lambda: (guests / f"{session}.pid").is_file(), f"the {session} guest")
    guest = {session: int((guests / f"{session}.pid").read_text()) for session in ("killed", "going")}
    os.kill(killed.pid, signal.SIGKILL)
    killed.wait()
    # A record of a killed run whose guest's pid now belongs to another program.
    bystander = subprocess.Popen(["sleep", "300"])
    (guests / "reused.owner").write_text(f"{killed.pid} 1\n")
    (guests / "reused.uuid").write_text("00000000-0000-4000-8000-000000000000\n")
    (guests / "reused.pid").write_text(f"{bystander.pid}\n")
    try:
        assert alive(guest["killed"])
        done = bench.run(f'end_stale_guests "{guests}"')
        assert done.returncode == 0, done.stderr
        assert done.stderr == f"==> booted: ending guest {guest['killed']} (killed), left running by a run that was killed\n"
        wait_until(lambda: not alive(guest["killed"]), "the killed run's guest to end", 5)
        assert alive(guest["going"]) and bystander.poll() is None
        assert sorted(path.name for path in guests.iterdir()) == ["going.owner", "going.pid", "going.uuid"]
        assert going.poll() is None
    finally:
        bystander.kill()
        bystander.wait()
