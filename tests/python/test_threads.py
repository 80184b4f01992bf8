"""The three functions from several Python threads at once."""

from __future__ import annotations

import json
import os
import textwrap
from pathlib import Path

from sysfs import SysfsTree

THREADS_SCRIPT = textwrap.dedent(
    """
    import json, sys, threading, _orvel

    names = ("detect_hw_facts", "detect_orvel", "detect_orvel_word")
    expected = {name: getattr(_orvel, name)() for name in names}
    sys.setswitchinterval(1e-5)  # switch threads as often as the interpreter allows
    start = threading.Barrier(8)
    differing = []

    def work(k):
        start.wait()
        for i in range(60):
            name = names[(i + k) % 3]
            try:
                result = getattr(_orvel, name)()
            except BaseException as exc:
                result = repr(exc)
            if result != expected[name]:
                differing.append([name, repr(result)])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps({"expected": expected["detect_hw_facts"], "differing": differing}))
    """
)


def test_threads_agree_with_a_single_threaded_call(namespace, nvml_stub, tmp_path: Path) -> None:
    tree = SysfsTree(tmp_path / "sys")
    tree.add_card("card0", vendor="0x8086\n", device="0x56a0\n")
    tree.add_card("card1", vendor="0x10de\n", device="0x2204\n")
    done = namespace.run(
        THREADS_SCRIPT,
        sys_tree=tree.root,
        env={"LD_LIBRARY_PATH": str(nvml_stub.full),
             "ORVEL_NVML_STUB": "totals=8589934592,25769803776;memory_fail=1"},
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["expected"]["vram_bytes"] == 8589934592
    assert out["differing"] == []


# A call holds the interpreter's lock from entry to return: a thread that spins
# meanwhile stands still for the whole of a probe that waits on a slow /proc/cpuinfo
# (a FIFO that another process fills after a while).
GIL_SCRIPT = textwrap.dedent(
    """
    import json, subprocess, threading, time, _orvel

    stop = False
    gaps = []

    def spin():
        last = time.monotonic()
        while not stop:
            now = time.monotonic()
            if now - last > 0.05:
                gaps.append([last, now])
            last = now

    spinner = threading.Thread(target=spin)
    spinner.start()
    writer = subprocess.Popen(["sh", "-c", "sleep 0.5; printf 'processor\\t: 0\\n' > /proc/cpuinfo"])
    time.sleep(0.05)
    t0 = time.monotonic()
    facts = _orvel.detect_hw_facts()
    t1 = time.monotonic()
    stop = True
    spinner.join()
    writer.wait()
    print(json.dumps({"t": [t0, t1], "gaps": gaps, "threads": facts["logical_threads"]}))
    """
)


def test_a_call_holds_the_interpreter_lock(namespace, tmp_path: Path) -> None:
    fifo = tmp_path / "cpuinfo"
    os.mkfifo(fifo)
    done = namespace.run(GIL_SCRIPT, cpuinfo=fifo)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["threads"] == 1
    t0, t1 = out["t"]
    assert t1 - t0 > 0.2, "the probe did not wait for the writer"
    assert any(a <= t0 + 0.02 and b >= t1 - 0.02 for a, b in out["gaps"]), out
