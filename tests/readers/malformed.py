"""Recorded facts that both commands must refuse, as (name, input bytes, key the message
names or None, exception of orvel.classify for a bare facts object or None)."""

from __future__ import annotations

import json

GOOD = {"ram_bytes": 68719476736, "physical_cores": 16, "logical_threads": 32, "gpu_kind": 3,
        "vram_bytes": 25769803776, "has_discrete_gpu": True, "is_apple_silicon": False, "is_intel_arc": False}


def with_(**changes: object) -> dict[str, object]:
    return {**GOOD, **changes}


def without(key: str) -> dict[str, object]:
    return {k: v for k, v in GOOD.items() if k != key}


def doc(value: object) -> bytes:
    return json.dumps(value).encode()


Case = tuple[str, bytes, "str | None", "type[Exception] | None"]

CASES: list[Case] = [
    *[(f"missing {key}", doc(without(key)), key, ValueError) for key in GOOD],
    ("missing facts in the report form", doc({"tier": "User", "reason": "x"}), "facts", None),
    ("missing key in the report form", doc({"tier": "User", "reason": "x", "facts": without("gpu_kind")}),
     "gpu_kind", None),
    ("unknown key", doc(with_(ram_gib=64)), "ram_gib", ValueError),
    ("repeated key", b'{"ram_bytes": 1, ' + doc(GOOD)[1:], "ram_bytes", None),
    *[(f"repeated {key} in the report form", doc({key: 1, "facts": GOOD})[:-1] + f', "{key}": 2}}'.encode(),
       key, None) for key in ("tier", "reason", "rules")],
    ("stray rules in a bare record", doc({"rules": [], **GOOD}), "rules", ValueError),
    ("unknown top-level key", doc({"tier": "User", "reason": "x", "facts": GOOD, "host": "a"}), "host", None),
    ("bool for ram_bytes", doc(with_(ram_bytes=True)), "ram_bytes", TypeError),
    ("bool for physical_cores", doc(with_(physical_cores=False)), "physical_cores", TypeError),
    ("bool for gpu_kind", doc(with_(gpu_kind=True)), "gpu_kind", TypeError),
    ("int for has_discrete_gpu", doc(with_(has_discrete_gpu=1)), "has_discrete_gpu", TypeError),
    ("int for is_apple_silicon", doc(with_(is_apple_silicon=0)), "is_apple_silicon", TypeError),
    ("float for ram_bytes", doc(with_(ram_bytes=68719476736.0)), "ram_bytes", TypeError),
    ("float for physical_cores", doc(with_(physical_cores=1.5)), "physical_cores", TypeError),
    ("exponent for vram_bytes", b'{"ram_bytes": 68719476736, "physical_cores": 16, "logical_threads": 32, '
     b'"gpu_kind": 3, "vram_bytes": 1e3, "has_discrete_gpu": true, "is_apple_silicon": false, '
     b'"is_intel_arc": false}', "vram_bytes", TypeError),
    ("string for ram_bytes", doc(with_(ram_bytes="68719476736")), "ram_bytes", TypeError),
    ("string for is_intel_arc", doc(with_(is_intel_arc="false")), "is_intel_arc", TypeError),
    ("null for logical_threads", doc(with_(logical_threads=None)), "logical_threads", TypeError),
    ("array for gpu_kind", doc(with_(gpu_kind=[3])), "gpu_kind", TypeError),
    ("object for vram_bytes", doc(with_(vram_bytes={"bytes": 1})), "vram_bytes", TypeError),
    ("facts not an object", doc({"tier": "User", "reason": "x", "facts": [GOOD]}), "facts", None),
    ("ram_bytes -1", doc(with_(ram_bytes=-1)), "ram_bytes", ValueError),
    ("ram_bytes 2^64", doc(with_(ram_bytes=1 << 64)), "ram_bytes", ValueError),
    ("vram_bytes of 40 digits", doc(with_(vram_bytes=10**40)), "vram_bytes", ValueError),
    ("physical_cores 2^31", doc(with_(physical_cores=1 << 31)), "physical_cores", ValueError),
    ("logical_threads -2^31-1", doc(with_(logical_threads=-(1 << 31) - 1)), "logical_threads", ValueError),
    ("gpu_kind -2^63", doc(with_(gpu_kind=-(1 << 63))), "gpu_kind", ValueError),
    ("gpu_kind 2^64", doc(with_(gpu_kind=1 << 64)), "gpu_kind", ValueError),
    ("truncated", doc(GOOD)[:-10], None, None),
    ("trailing garbage", doc(GOOD) + b" x", None, None),
    ("two documents", doc(GOOD) + doc(GOOD), None, None),
    ("garbage after a NUL byte", doc(GOOD) + b'\0{"garbage": [', None, None),
    ("single quotes", b"{'ram_bytes': 1}", None, None),
    ("NaN", doc(GOOD).replace(b"68719476736", b"NaN", 1), None, None),
    ("trailing comma", doc(GOOD)[:-1] + b",}", None, None),
    ("not UTF-8", b'{"ram_bytes\xff": 1}', None, None),
    ("empty", b"", None, None),
    ("blank", b" \n\t\n", None, None),
    ("array", doc([GOOD]), None, None),
    ("empty array", b"[]", None, None),
    ("number", b"42", None, None),
    ("string", b'"User"', None, None),
    ("null", b"null", None, None),
    ("empty object", b"{}", None, ValueError),
    ("nested 100,000 deep", b'{"facts": ' + b'{"a": ' * 100_000 + b"1" + b"}" * 100_001, None, None),
    ("a record after 2 MiB of blanks", b" " * (2 << 20) + doc(GOOD), None, None),
]

IDS = [case[0] for case in CASES]
