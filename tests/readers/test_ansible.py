"""Ansible's setup module reading orvel through the shipped facts.d script."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

from conftest import REPO, run, tool

FACT_SCRIPT = REPO / "contrib" / "ansible" / "orvel.fact"
CARDS_SCRIPT = REPO / "contrib" / "ansible" / "orvel_cards.fact"

PLAYBOOK = """\
- hosts: localhost
  connection: local
  gather_facts: false
  tasks:
    - ansible.builtin.setup:
        fact_path: "{{ fact_dir }}"
        gather_subset: ["!all"]
    - ansible.builtin.copy:
        content: "{{ ansible_local.orvel | to_json }}"
        dest: "{{ out_dir }}/orvel.json"
    - ansible.builtin.copy:
        content: "{{ ansible_local.orvel.tier }}"
        dest: "{{ out_dir }}/tier"
    - ansible.builtin.copy:
        content: "{{ ansible_local.orvel_cards | to_json }}"
        dest: "{{ out_dir }}/cards.json"
"""


def test_setup_module_reads_the_fact_script(command: list[str], tmp_path: Path) -> None:
    playbook_tool = tool("ansible-playbook")
    # The documented script as shipped, finding `orvel` on PATH: here the command under test.
    fact_dir = tmp_path / "facts.d"
    fact_dir.mkdir()
    for script in (FACT_SCRIPT, CARDS_SCRIPT):
        shutil.copy2(script, fact_dir / script.name)
        assert os.access(fact_dir / script.name, os.X_OK), "the shipped scripts must be executable"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "orvel").symlink_to(command[0])
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (tmp_path / "play.yml").write_text(PLAYBOOK)

    env = {
        **os.environ,
        "PATH": f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}",
        "LC_ALL": "C.UTF-8",  # ansible refuses to run under a non-UTF-8 locale
        "ANSIBLE_CONFIG": str(tmp_path / "none.cfg"),
        "ANSIBLE_HOME": str(tmp_path / "ansible"),
        "ANSIBLE_LOCAL_TEMP": str(tmp_path / "ansible" / "tmp"),
        "ANSIBLE_REMOTE_TMP": str(tmp_path / "ansible" / "remote"),
        "ANSIBLE_LOCALHOST_WARNING": "False",
        "ANSIBLE_INVENTORY_UNPARSED_WARNING": "False",
        "ANSIBLE_NOCOLOR": "1",
    }
    play = subprocess.run(
        [playbook_tool, "-i", "localhost,", str(tmp_path / "play.yml"),
         "-e", json.dumps({"fact_dir": str(fact_dir), "out_dir": str(out_dir),
                           "ansible_python_interpreter": sys.executable})],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert play.returncode == 0, play.stdout + play.stderr

    printed = run(command, "--format", "json")
    assert printed.status == 0, printed.err
    assert json.loads((out_dir / "orvel.json").read_text()) == json.loads(printed.out)
    assert (out_dir / "tier").read_text() == json.loads(printed.out)["tier"]
    inventory = run(command, "--cards", "--format", "json")
    assert json.loads((out_dir / "cards.json").read_text()) == json.loads(inventory.out)
