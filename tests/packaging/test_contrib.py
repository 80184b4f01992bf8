"""What operators copy from contrib/: the Prometheus rules, checked and unit-tested by
promtool against the metric names orvel writes, and the Kubernetes manifests, validated
against the schemas of the oldest and newest Kubernetes release kubernetes-validate knows,
with the DaemonSet running orvel as the timer does."""

from __future__ import annotations

import re
import shlex
from pathlib import Path

import pytest
import yaml

from conftest import REPO, TESTS, run, tool

RULES = REPO / "contrib" / "prometheus" / "orvel-rules.yml"
RULES_TESTS = TESTS / "packaging" / "orvel-rules.test.yml"
MANIFESTS = sorted((REPO / "contrib" / "kubernetes").glob("*.yaml"))
FEATURES_D = "/etc/kubernetes/node-feature-discovery/features.d"


def test_promtool_checks_the_rules() -> None:
    done = run([tool("promtool"), "check", "rules", str(RULES)])
    assert done.status == 0, done.text + done.err.decode()


def test_promtool_unit_tests_pass() -> None:
    done = run([tool("promtool"), "test", "rules", str(RULES_TESTS)], cwd=RULES_TESTS.parent)
    assert done.status == 0, done.text + done.err.decode()


def test_every_rule_is_tested_firing_and_not() -> None:
    rules = [rule for group in yaml.safe_load(RULES.read_text())["groups"] for rule in group["rules"]]
    tests = yaml.safe_load(RULES_TESTS.read_text())["tests"]
    recorded = {case["expr"] for test in tests for case in test.get("promql_expr_test", [])}
    alert_cases = [case for test in tests for case in test.get("alert_rule_test", [])]
    for rule in rules:
        if "record" in rule:
            assert rule["record"] in recorded, rule["record"]
        else:
            outcomes = {bool(case["exp_alerts"]) for case in alert_cases if case["alertname"] == rule["alert"]}
            assert outcomes == {True, False}, rule["alert"]


def test_the_rules_use_what_orvel_writes(native: list[str]) -> None:
    written = set(re.findall(r"^# TYPE (\w+) ", run(native, "--format", "prometheus").text, re.M))
    # Metric names, not the recorded ones (level:name:operation).
    used = set(re.findall(r"(?<![:\w])orvel_\w+(?!:)", RULES.read_text()))
    assert used <= written, used - written


# --- Kubernetes ----------------------------------------------------------------------

def kubernetes_versions() -> list[str]:
    """The oldest and the newest Kubernetes release whose schemas kubernetes-validate has."""
    utils = pytest.importorskip("kubernetes_validate.utils")
    versions = sorted(utils.all_versions(), key=lambda v: tuple(int(n) for n in v.split(".")))
    return [versions[0], versions[-1]]


def validate(path: Path, version: str) -> tuple[int, str]:
    done = run([tool("kubernetes-validate"), "--strict", "--kubernetes-version", version, str(path)])
    return done.status, done.text + done.err.decode()


@pytest.mark.parametrize("manifest", MANIFESTS, ids=[path.name for path in MANIFESTS])
def test_manifests_validate_offline(manifest: Path) -> None:
    for version in kubernetes_versions():
        status, output = validate(manifest, version)
        assert status == 0, (version, output)


def test_the_validator_refuses_a_misspelt_field(tmp_path: Path) -> None:
    bad = tmp_path / "bad.yaml"
    bad.write_text(MANIFESTS[0].read_text().replace("containers:", "container:", 1))
    assert validate(bad, kubernetes_versions()[-1])[0] != 0


def daemonset() -> dict:
    docs = [doc for path in MANIFESTS for doc in yaml.safe_load_all(path.read_text())]
    return next(doc for doc in docs if doc["kind"] == "DaemonSet")


def test_the_daemonset_writes_the_feature_file_as_the_timer_does() -> None:
    pod = daemonset()["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    script = container["command"][-1]
    command = next(shlex.split(line) for line in script.splitlines() if line.strip().startswith("orvel "))
    assert command == ["orvel", "--format", "nfd", "--output", f"{FEATURES_D}/orvel"]
    assert "sleep 600" in script  # orvel-nfd.timer's OnUnitActiveSec=10min
    volumes = {volume["name"]: volume["hostPath"]["path"] for volume in pod["volumes"]}
    mounts = {mount["mountPath"]: (volumes[mount["name"]], mount.get("readOnly", False))
              for mount in container["volumeMounts"]}
    # The host's features.d, writable, and /sys, read-only: nothing else of the host.
    assert mounts == {FEATURES_D: (FEATURES_D, False), "/sys": ("/sys", True)}
    security = container["securityContext"]
    assert security["privileged"] is False and security["allowPrivilegeEscalation"] is False
    assert security["capabilities"]["drop"] == ["ALL"] and security["readOnlyRootFilesystem"] is True
    assert set(container["resources"]) == {"requests", "limits"}


def test_the_example_pod_asks_for_a_tier_level_orvel_writes(native: list[str]) -> None:
    pod = yaml.safe_load((REPO / "contrib" / "kubernetes" / "example-pod.yaml").read_text())
    terms = pod["spec"]["affinity"]["nodeAffinity"]["requiredDuringSchedulingIgnoredDuringExecution"]
    (expression,) = terms["nodeSelectorTerms"][0]["matchExpressions"]
    labels = dict(line.split("=", 1) for line in run(native, "--format", "nfd").text.splitlines()
                  if not line.startswith("#"))
    assert expression["operator"] == "Gt" and expression["key"] in labels
    # Kubernetes parses both sides of Gt as integers.
    int(expression["values"][0]), int(labels[expression["key"]])
