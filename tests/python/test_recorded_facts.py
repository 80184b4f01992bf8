"""orvel.classify and orvel.explain on records given as mappings."""

from __future__ import annotations

import collections.abc
import ctypes
import itertools
import json
import platform
import re
import types
from pathlib import Path
from typing import Callable, Iterator

import pytest

import _orvel
import orvel

GiB = 1 << 30
GATE = 8_053_063_680
U64_MAX = (1 << 64) - 1
I32_MIN, I32_MAX = -(1 << 31), (1 << 31) - 1
KEYS = list(_orvel.detect_hw_facts())


class HwFacts(ctypes.Structure):
    _fields_ = [
        ("ram_bytes", ctypes.c_uint64),
        ("physical_cores", ctypes.c_int32),
        ("logical_threads", ctypes.c_int32),
        ("gpu_kind", ctypes.c_int32),
        ("vram_bytes", ctypes.c_uint64),
        ("has_discrete_gpu", ctypes.c_bool),
        ("is_apple_silicon", ctypes.c_bool),
        ("is_intel_arc", ctypes.c_bool),
    ]


class Classification(ctypes.Structure):
    # The tier, then the reason: a std::string of the C++ library the module was built
    # with, read by that library's layout (four words hold either library's string).
    _fields_ = [("tier", ctypes.c_int32), ("words", ctypes.c_size_t * 4)]

    def reason(self, libstdcxx: bool) -> str:
        if libstdcxx:  # (data, size, capacity or the short text): data points at the text
            return ctypes.string_at(self.words[0], self.words[1]).decode()
        if self.words[0] & 1:  # libc++ long: (capacity | 1, size, data)
            return ctypes.string_at(self.words[2], self.words[1]).decode()
        raw = bytes(self.words)[:24]  # libc++ short: size << 1 in the first byte, then the text
        return raw[1 : 1 + (raw[0] >> 1)].decode()


@pytest.fixture(scope="module")
def native_classify() -> Callable[[dict[str, int | bool]], tuple[str, str]]:
    """classify_orvel as the module file exports it to native callers.

    The result comes back through the hidden pointer of the x86-64 C++ ABI; its reason
    text is left allocated (a few kilobytes for the whole grid), since the runtime's
    delete is not ours to call from here.
    """
    if platform.machine() != "x86_64":
        pytest.skip(f"the hidden result pointer is passed as on x86-64, not as on {platform.machine()}")
    library = ctypes.CDLL(_orvel.__file__)
    function = library["_Z14classify_orvelRK7HwFacts"]
    # Only libstdc++ tags the std::string result with its ABI name.
    libstdcxx = hasattr(library, "_Z17detect_orvel_wordB5cxx11v")
    function.argtypes = [ctypes.POINTER(Classification), ctypes.POINTER(HwFacts)]
    function.restype = None
    words = ["Mini", "User", "Developer", "Workstation", "Rig"]

    def classify(record: dict[str, int | bool]) -> tuple[str, str]:
        result = Classification()
        function(ctypes.byref(result), ctypes.byref(HwFacts(**record)))
        return words[result.tier], result.reason(libstdcxx)

    return classify


def grid() -> list[dict[str, int | bool]]:
    """The records around every tier threshold that every test of the rules walks."""
    axes = json.loads((Path(__file__).resolve().parent.parent / "fixtures" / "tier_grid.json").read_text())
    flags = [(bool(bits & 1), bool(bits & 2), bool(bits & 4)) for bits in axes["flags"]]
    return [
        dict(zip(KEYS, (ram, cores, threads, kind, vram, *flag)))
        for ram, cores, threads, kind, vram, flag in itertools.product(
            axes["ram_bytes"], axes["physical_cores"], axes["logical_threads"], axes["gpu_kind"],
            axes["vram_bytes"], flags)
    ]


def test_grid_classifies_as_the_native_classifier(
    native_classify: Callable[[dict[str, int | bool]], tuple[str, str]],
) -> None:
    for record in grid():
        assert orvel.classify(record) == native_classify(record), record


def test_trace_agrees_with_the_classification_on_the_grid() -> None:
    for record in grid():
        tier, reason = orvel.classify(record)
        steps = orvel.explain(record)
        rules = [step["rule"] for step in steps]
        assert rules == (["ram_gate"] if tier == "Mini" else ["ram_gate", "base_tier", "arc_floor", "ram_cap", "cpu_cap"])
        assert steps[-1]["tier"] == tier, record
        assert "".join(step["phrase"] for step in steps) == reason, record
        for step in steps:
            assert set(step["facts"]) <= set(KEYS) and all(step["facts"][k] == record[k] for k in step["facts"])
            assert all(type(v) is int and v > 0 for v in step["thresholds"].values())
            assert step["fired"] or step["rule"] == "arc_floor" or not step["phrase"]


TIERS = ["Mini", "User", "Developer", "Workstation", "Rig"]
BANDS = ["developer", "workstation", "rig"]  # a ladder's thresholds are FACT_BAND, lowest first


def ladder(fact: str) -> set[str]:
    return {f"{fact}_{band}" for band in BANDS}


def compared(record: dict[str, int | bool], rule: str) -> set[str]:
    """The thresholds each rule compares for the record, by the branch it takes."""
    discrete = record["gpu_kind"] == 3 or bool(record["has_discrete_gpu"])
    unified = not discrete and (bool(record["is_apple_silicon"]) or record["gpu_kind"] == 2)
    return {
        "ram_gate": {"ram_bytes"},
        "base_tier": ladder("vram_bytes") if discrete else ladder("ram_bytes") if unified else set(),
        "arc_floor": {"ram_bytes"} if not discrete and record["is_intel_arc"] else set(),
        "ram_cap": ladder("ram_bytes"),
        "cpu_cap": {"physical_cores"} if record["physical_cores"] > 0 else {"physical_cores", "logical_threads"},
    }[rule]


def climb(facts: dict[str, int | bool], thresholds: dict[str, int]) -> str:
    """The tier a ladder gives: the highest band its fact reaches, User below the first."""
    (fact,) = {name.rsplit("_", 1)[0] for name in thresholds}
    reached = [band for band in BANDS if facts[fact] >= thresholds[f"{fact}_{band}"]]
    return reached[-1].capitalize() if reached else "User"


def test_each_step_follows_from_what_it_lists() -> None:
    # A step's flag and tier follow from the facts and thresholds it lists, compared as
    # its rule compares them; a step lists every threshold its rule compares, and the
    # caps never raise a tier.
    for record in grid():
        before: str | None = None
        for step in orvel.explain(record):
            rule, facts, bounds, tier = step["rule"], step["facts"], step["thresholds"], step["tier"]
            context = (record, step)
            assert set(bounds) == compared(record, rule), context
            if rule == "ram_gate":
                fired = facts["ram_bytes"] < bounds["ram_bytes"]
                assert tier == ("Mini" if fired else None), context
            elif rule == "base_tier":
                fired = True
                assert tier == (climb(facts, bounds) if bounds else "User"), context
            elif rule == "arc_floor":
                assert before is not None, context
                fired = bool(bounds) and facts["ram_bytes"] >= bounds["ram_bytes"]
                assert tier == (TIERS[max(TIERS.index(before), TIERS.index("Developer"))] if fired else before), \
                    context
            elif rule == "ram_cap":
                # Below the last band, whether or not the tier changes.
                assert before is not None, context
                fired = facts["ram_bytes"] < bounds["ram_bytes_rig"]
                capped = TIERS[min(TIERS.index(before), TIERS.index(climb(facts, bounds)))]
                assert tier == (capped if fired else before), context
            else:
                cores, threads = facts["physical_cores"], facts.get("logical_threads", 0)
                fired = cores < bounds["physical_cores"] if cores > 0 else 0 < threads < bounds["logical_threads"]
                assert tier == ("User" if fired else before), context
            assert step["fired"] is fired, context
            if rule in ("ram_cap", "cpu_cap"):
                assert before is not None and tier is not None, context
                assert TIERS.index(tier) <= TIERS.index(before), context
            before = tier


def test_explain_a_record() -> None:
    # An Arc-class iGPU with 32 GiB: the floor lifts to Developer, the RAM cap keeps it.
    record = dict(zip(KEYS, (32 * GiB, 8, 16, 1, 0, False, False, True)))
    assert orvel.explain(record) == [
        {"rule": "ram_gate", "facts": {"ram_bytes": 32 * GiB}, "thresholds": {"ram_bytes": GATE},
         "fired": False, "tier": None, "phrase": ""},
        {"rule": "base_tier", "facts": {"gpu_kind": 1, "has_discrete_gpu": False, "is_apple_silicon": False},
         "thresholds": {}, "fired": True, "tier": "User", "phrase": "integrated GPU orvel"},
        {"rule": "arc_floor",
         "facts": {"ram_bytes": 32 * GiB, "gpu_kind": 1, "has_discrete_gpu": False, "is_intel_arc": True},
         "thresholds": {"ram_bytes": 16 * GiB}, "fired": True, "tier": "Developer",
         "phrase": "; Arc-class iGPU with >=16GB RAM => Developer floor"},
        {"rule": "ram_cap", "facts": {"ram_bytes": 32 * GiB},
         "thresholds": {"ram_bytes_developer": 24 * GiB, "ram_bytes_workstation": 32 * GiB, "ram_bytes_rig": 64 * GiB},
         "fired": True, "tier": "Developer", "phrase": "; RAM cap applied"},
        {"rule": "cpu_cap", "facts": {"physical_cores": 8}, "thresholds": {"physical_cores": 6},
         "fired": False, "tier": "Developer", "phrase": ""},
    ]  # fmt: skip


def test_explain_without_facts_probes_this_machine() -> None:
    steps = orvel.explain()
    tier, reason = _orvel.detect_orvel()
    assert steps[-1]["tier"] == tier
    assert "".join(step["phrase"] for step in steps) == reason
    assert steps == orvel.explain(_orvel.detect_hw_facts())


class OddItems(collections.abc.Mapping[str, object]):
    """A mapping whose own items() yields what `item` makes of each pair."""

    def __init__(self, data: dict[str, object], item: Callable[[str, object], object]) -> None:
        self._data, self._item = data, item

    def __getitem__(self, key: str) -> object:
        return self._data[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._data)

    def __len__(self) -> int:
        return len(self._data)

    def items(self) -> list[object]:  # type: ignore[override]
        return [self._item(key, value) for key, value in self._data.items()]


def test_any_mapping_and_int_subclasses_are_accepted() -> None:
    facts = _orvel.detect_hw_facts()
    assert orvel.classify(types.MappingProxyType(facts)) == _orvel.detect_orvel()
    assert orvel.classify(dict(reversed(list(facts.items())))) == _orvel.detect_orvel()
    # A mapping is read by its keys, as dict() reads one, whatever its items() yields.
    for item in (lambda k, v: [k, v], lambda k, v: (k, v, "extra"), lambda k, v: None):
        assert orvel.classify(OddItems(dict(facts), item)) == _orvel.detect_orvel()


RECORD = dict(zip(KEYS, (64 * GiB, 8, 16, 3, 12 * GiB, True, False, False)))


def changed(**values: object) -> dict[str, object]:
    return {**RECORD, **values}


def without(key: str) -> dict[str, object]:
    return {k: v for k, v in RECORD.items() if k != key}


def with_key(key: object) -> dict[object, object]:
    facts: dict[object, object] = {k: v for k, v in RECORD.items()}
    facts[key] = 0
    return facts


@pytest.mark.parametrize(
    ("facts", "error", "message"),
    [
        *[(without(key), ValueError, f'missing key "{key}"') for key in KEYS],
        (changed(cpu_flags=1), ValueError, 'unknown key "cpu_flags"'),
        (changed(ram_bytes=True), TypeError, '"ram_bytes" must be an integer, not a boolean'),
        (changed(gpu_kind=False), TypeError, '"gpu_kind" must be an integer, not a boolean'),
        (changed(is_intel_arc=1), TypeError, '"is_intel_arc" must be a boolean, not an integer'),
        (changed(vram_bytes=1.0), TypeError, '"vram_bytes" must be an integer, not a float'),
        (changed(physical_cores="8"), TypeError, '"physical_cores" must be an integer, not a string'),
        (changed(has_discrete_gpu=None), TypeError, '"has_discrete_gpu" must be a boolean, not null'),
        (changed(logical_threads=[16]), TypeError, '"logical_threads" must be an integer, not an array'),
        (changed(ram_bytes={"value": 1}), TypeError, '"ram_bytes" must be an integer, not an object'),
        (changed(ram_bytes=b"1"), TypeError, '"ram_bytes" must be an integer, not bytes'),
        (changed(ram_bytes=-1), ValueError, '"ram_bytes" is out of range: 0 to 18446744073709551615'),
        (changed(vram_bytes=1 << 64), ValueError, '"vram_bytes" is out of range: 0 to 18446744073709551615'),
        (changed(vram_bytes=-(1 << 70)), ValueError, '"vram_bytes" is out of range'),
        (changed(physical_cores=I32_MAX + 1), ValueError, '"physical_cores" is out of range: -2147483648 to 2147483647'),
        (changed(gpu_kind=I32_MIN - 1), ValueError, '"gpu_kind" is out of range'),
        (changed(logical_threads=1 << 100), ValueError, '"logical_threads" is out of range'),
        ([("ram_bytes", 1)], TypeError, "facts must be a mapping, not list"),
        (with_key(1), TypeError, "facts keys must be strings, not int"),
        (types.MappingProxyType(with_key(1.5)), TypeError, "facts keys must be strings, not float"),
        (with_key("\ud800"), ValueError, 'unknown key "\\ud800"'),
        (types.MappingProxyType(with_key("a\udcff\n")), ValueError, 'unknown key "a\\udcff\\n"'),
    ],
)
def test_bad_records_name_the_key(facts: object, error: type[Exception], message: str) -> None:
    for call in (orvel.classify, orvel.explain):
        with pytest.raises(error, match=f"^{re.escape(message)}"):
            call(facts)  # type: ignore[arg-type, call-overload]


def test_extremes_are_kept_exact(native_classify: Callable[[dict[str, int | bool]], tuple[str, str]]) -> None:
    record = changed(ram_bytes=U64_MAX, vram_bytes=U64_MAX, physical_cores=I32_MIN, logical_threads=I32_MAX, gpu_kind=-1)
    steps = orvel.explain(record)
    assert steps[0]["facts"] == {"ram_bytes": U64_MAX}
    assert steps[-1]["facts"] == {"physical_cores": I32_MIN, "logical_threads": I32_MAX}
    assert orvel.classify(record) == native_classify(record)  # type: ignore[arg-type]
