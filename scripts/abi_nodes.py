"""The library's exported calls and their version nodes against the record of releases
(packaging/lib/liborvel.releases): a shipped release's node keeps exactly the calls it
shipped with, a call that no shipped release has goes into the node of a release not
yet shipped, whose version is newer than every shipped one and is the tree's own. An
earlier library with the same number and the same node but fewer calls would pass a
caller's version check and then fail to load it. Prints each fault; exits 1 when there
is any.

    python3 abi_nodes.py RELEASES VERSION SYMBOLS

SYMBOLS holds the library's exported functions, "name node" a line."""

from __future__ import annotations

import sys
from dataclasses import dataclass, field


@dataclass
class Release:
    version: tuple[int, ...]
    node: str
    shipped: bool
    calls: set[str] = field(default_factory=set)

    @property
    def name(self) -> str:
        return ".".join(map(str, self.version))


def parse_version(text: str) -> tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


def load(path: str) -> list[Release]:
    releases: list[Release] = []
    with open(path, encoding="utf-8") as record:
        for number, line in enumerate(record, 1):
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "release" and len(words) == 4 and words[3] in ("shipped", "unshipped"):
                releases.append(Release(parse_version(words[1]), words[2], words[3] == "shipped"))
            elif len(words) == 1 and line[0].isspace() and releases:
                releases[-1].calls.add(words[0])
            else:
                sys.exit(f"{path}:{number}: neither 'release VERSION NODE shipped|unshipped' nor an indented call")
    return releases


def faults(releases: list[Release], version: tuple[int, ...], exported: dict[str, str]) -> list[str]:
    found: list[str] = []
    shipped = [release for release in releases if release.shipped]
    newest_shipped = max((release.version for release in shipped), default=())
    nodes: dict[str, Release] = {}
    for release in releases:
        if release.node in nodes:
            found.append(f"releases {nodes[release.node].name} and {release.name} share the node {release.node}")
        nodes[release.node] = release
        if not release.shipped:
            if release.version <= newest_shipped:
                found.append(f"release {release.name} is not shipped but no newer than a shipped one")
            if release.version != version:
                found.append(f"release {release.name} is not shipped, and the tree is {'.'.join(map(str, version))}")
    recorded = {call: release for release in releases for call in release.calls}
    for call, node in sorted(exported.items()):
        release = recorded.get(call)
        if release is None:
            owner = nodes.get(node)
            if owner is not None and owner.shipped:
                found.append(f"{call} is in {node}, which release {owner.name} shipped without it: put it in the "
                             "node of a new release, which inherits the last one's")
            else:
                found.append(f"{call} ({node}) is in no release of the record: list it under the release that adds it")
        elif node != release.node:
            found.append(f"{call} is in {node}; release {release.name} has it in {release.node}")
    for release in shipped:
        for call in sorted(release.calls - exported.keys()):
            found.append(f"{call} of release {release.name} ({release.node}) is gone")
    return found


def main() -> int:
    releases_path, version, symbols_path = sys.argv[1:]
    with open(symbols_path, encoding="utf-8") as symbols:
        exported = dict(line.split() for line in symbols if line.strip())
    found = faults(load(releases_path), parse_version(version), exported)
    for fault in found:
        print(f"  {fault}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
