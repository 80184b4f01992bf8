"""The NFD feature file: read the way NFD's local source reads it, every label checked
against the Kubernetes label rules."""

from __future__ import annotations

from pathlib import Path

import pytest

import orvel
from conftest import TIERS, GiB, classified, run
from nfd import DEFAULT_NAMESPACE, label_problems, parse_feature_file

KINDS = {0: "none", 1: "integrated", 2: "unified", 3: "discrete"}


def expected_labels(record: dict[str, object], tier: str) -> dict[str, str]:
    def count(value: object) -> str:
        # A label value may not start with "-".
        return str(value) if int(value) >= 0 else "unknown"  # type: ignore[call-overload]

    labels = {
        "orvel-tier": tier,
        # What a node affinity compares with Gt and Lt: orvel_tier's count.
        "orvel-tier-level": str(TIERS.index(tier)),
        "orvel-discrete-gpu": "true" if record["has_discrete_gpu"] else "false",
        "orvel-gpu-kind": KINDS.get(record["gpu_kind"], "unknown"),  # type: ignore[call-overload]
        "orvel-memory-gib": str(int(record["ram_bytes"]) // GiB),  # type: ignore[call-overload]
        "orvel-gpu-memory-gib": str(int(record["vram_bytes"]) // GiB),  # type: ignore[call-overload]
        "orvel-physical-cores": count(record["physical_cores"]),
        "orvel-logical-threads": count(record["logical_threads"]),
    }
    return {f"{DEFAULT_NAMESPACE}/{name}": value for name, value in labels.items()}


def read_labels(out: bytes) -> dict[str, str]:
    first = out.split(b"\n", 1)[0]
    assert first.startswith(b"#") and not first.lstrip().startswith(b"# +"), first
    assert out.endswith(b"\n")
    labels = parse_feature_file(out)
    problems = {name: label_problems(name, value) for name, value in labels.items()}
    assert not any(problems.values()), problems
    return labels


def test_every_record_gives_valid_labels(command: list[str], record_file: tuple[dict[str, object], Path]) -> None:
    record, path = record_file
    done = run(command, "--facts", str(path), "--format", "nfd")
    assert done.status == 0, done.err
    tier, _ = classified(record)
    assert read_labels(done.out) == expected_labels(record, tier)


def test_the_probed_facts(command: list[str]) -> None:
    done = run(command, "--format", "nfd")
    assert done.status == 0, done.err
    # A probe names the cards too; a recorded record has none.
    cards = orvel.cards()
    expected = expected_labels(dict(orvel.detect_hw_facts()), orvel.detect_orvel_word())
    expected[f"{DEFAULT_NAMESPACE}/orvel-cards"] = str(len(cards))
    expected[f"{DEFAULT_NAMESPACE}/orvel-discrete-cards"] = str(sum(card["kind"] == "discrete" for card in cards))
    expected[f"{DEFAULT_NAMESPACE}/orvel-mig-devices"] = str(sum(len(card["mig"] or []) for card in cards))
    expected[f"{DEFAULT_NAMESPACE}/orvel-unified-cards"] = str(sum(card["memory_kind"] == "unified" for card in cards))
    for i, card in enumerate(cards):
        expected[f"{DEFAULT_NAMESPACE}/orvel-card{i}-memory-kind"] = card["memory_kind"] or "unknown"
        if card["model_memory_bytes"] is not None:
            expected[f"{DEFAULT_NAMESPACE}/orvel-card{i}-model-memory-gib"] = str(card["model_memory_bytes"] >> 30)
    # What the GPUs run, where every GPU that tells agrees.
    for name, key in (("gpu-compute-capability", "compute_capability"), ("gpu-driver-version", "driver_version"),
                      ("gpu-cuda-version", "cuda_version"), ("gpu-gfx-target", "gfx_target")):
        values = {card[key] for card in cards if card[key] is not None}
        if len(values) == 1:
            expected[f"{DEFAULT_NAMESPACE}/orvel-{name}"] = values.pop()
    expected[f"{DEFAULT_NAMESPACE}/orvel-npus"] = str(len(orvel.npus()))
    assert read_labels(done.out) == expected


# The checker itself, on what a reader would refuse.
@pytest.mark.parametrize(
    ("name", "value"),
    [
        (f"{DEFAULT_NAMESPACE}/orvel-memory-gib", "-1"),  # starts with "-"
        (f"{DEFAULT_NAMESPACE}/orvel-tier", "a" * 64),  # too long
        (f"{DEFAULT_NAMESPACE}/orvel-" + "x" * 58, "1"),  # name part of 64
        ("Feature.node/orvel-tier", "User"),  # prefix in capitals
        (f"{DEFAULT_NAMESPACE}/orvel tier", "User"),  # space
        (f"{DEFAULT_NAMESPACE}/orvel-tier", "no discrete GPU; RAM cap"),  # a reason text
    ],
)
def test_label_rules_refuse(name: str, value: str) -> None:
    assert label_problems(name, value)


def test_feature_file_reading() -> None:
    text = b"# a comment\n\n  plain  \nfeature.node.kubernetes.io/x=1=2\nother.example/y=\n"
    assert parse_feature_file(text) == {
        f"{DEFAULT_NAMESPACE}/plain": "true",
        f"{DEFAULT_NAMESPACE}/x": "1=2",
        "other.example/y": "",
    }
    for bad in (b"# +no-label\na=1\n", b"a=1\na=2\n", b"a=1\n" * 20000):
        with pytest.raises(ValueError):
            parse_feature_file(bad)
