"""Node Feature Discovery's feature-file format and the Kubernetes label rules.

A feature file of NFD's `local` source: each line trimmed; empty lines skipped; lines
starting with `#` are comments, except `# +name[=value]`, a directive (`expiry-time`,
`no-label`, `no-feature`) that changes how the following line is read; any other line is
`name=value` split at the first `=`, or a bare `name` meaning `true`. A name without a
`prefix/` lands in the default namespace feature.node.kubernetes.io/. Files are read whole
and may hold at most 64 KiB.
"""

from __future__ import annotations

import re

DEFAULT_NAMESPACE = "feature.node.kubernetes.io"
MAX_FILE_BYTES = 65536
DIRECTIVE_PREFIX = "# +"

_DNS_LABEL = r"[a-z0-9]([-a-z0-9]*[a-z0-9])?"
_DNS_SUBDOMAIN = re.compile(rf"{_DNS_LABEL}(\.{_DNS_LABEL})*")
_NAME = re.compile(r"([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]")


class FeatureFileError(ValueError):
    pass


def parse_feature_file(data: bytes) -> dict[str, str]:
    """The labels NFD makes of a feature file, names in full."""
    if len(data) > MAX_FILE_BYTES:
        raise FeatureFileError(f"{len(data)} bytes, more than NFD reads")
    labels: dict[str, str] = {}
    for raw in data.decode("utf-8").split("\n"):
        line = raw.strip()
        if not line:
            continue
        if line.startswith(DIRECTIVE_PREFIX):
            # orvel writes plain labels; a directive would hide or expire them.
            raise FeatureFileError(f"directive {line!r}")
        if line.startswith("#"):
            continue
        name, sep, value = line.partition("=")
        if "/" not in name:
            name = f"{DEFAULT_NAMESPACE}/{name}"
        if name in labels:
            raise FeatureFileError(f"label {name!r} twice; NFD keeps only the last")
        labels[name] = value if sep else "true"
    return labels


def label_problems(name: str, value: str) -> list[str]:
    """What a Kubernetes API server would reject in this label; empty when valid."""
    problems = []
    prefix, slash, short = name.rpartition("/")
    if not slash:
        short = name
    elif not prefix or len(prefix) > 253 or not _DNS_SUBDOMAIN.fullmatch(prefix):
        problems.append(f"name prefix {prefix!r} is not a DNS subdomain of at most 253 characters")
    if len(short) > 63 or not _NAME.fullmatch(short):
        problems.append(f"name {short!r} is not 1-63 characters, alphanumeric at both ends, [-_.] inside")
    if value and (len(value) > 63 or not _NAME.fullmatch(value)):
        problems.append(f"value {value!r} is not 0-63 characters, alphanumeric at both ends, [-_.] inside")
    return problems
