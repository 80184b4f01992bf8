#!/usr/bin/env bash
# Checks a built liborvel.so.N: its defined dynamic symbols are exactly the exports list
# (packaging/lib/liborvel.map), all functions of its version nodes (LIBORVEL_N, then a
# later release's LIBORVEL_N.1, ...: scripts/abi nodes checks which call is in which); its
# SONAME liborvel.so.N, the first node's number; that it is never unloaded (a dlclose would leak its C++ runtime's
# pool); and nothing of Python among what it needs, nor a run-time search path.
#   check_library.sh path/to/liborvel.so.N
set -euo pipefail
so="$1"
map="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/packaging/lib/liborvel.map"

# The names between "global:" and "local:", one a line, each ending with ";".
expected="$(sed -n '/global:/,/local:/{s/^ *\([a-z_0-9]*\);$/\1/p}' "$map" | LC_ALL=C sort)"
[ -n "$expected" ] || { echo "no names in $map" >&2; exit 1; }
nodes="$(sed -n 's/^\(LIBORVEL_[0-9.]*\) {$/\1/p' "$map")"
node="$(head -n 1 <<<"$nodes")"
node_pattern="($(paste -sd '|' <<<"$nodes" | sed 's/\./\\./g'))"

status=0
# "type name@@node" per line; the node itself shows as an absolute symbol.
actual="$(nm -D --defined-only "$so" | awk '{ print $2 " " $3 }' | grep -v -E "^A $node_pattern\$" || true)"
names="$(printf '%s\n' "$actual" | awk '{ print $2 }' | sed 's/@.*$//' | LC_ALL=C sort)"
if [ "$names" != "$expected" ]; then
    echo "the exports differ from $map:" >&2
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$names") >&2 || true
    status=1
fi
if printf '%s\n' "$actual" | grep -v -E "^T [a-z_0-9]+@@$node_pattern\$" | grep -q .; then
    echo "exports that are not functions of the nodes $(paste -sd ' ' <<<"$nodes"):" >&2
    printf '%s\n' "$actual" | grep -v -E "^T [a-z_0-9]+@@$node_pattern\$" >&2
    status=1
fi
dynamic="$(readelf -d "$so")"
if ! grep -qF "Library soname: [liborvel.so.${node#LIBORVEL_}]" <<<"$dynamic"; then
    echo "the SONAME is not liborvel.so.${node#LIBORVEL_}, as the version node $node says" >&2
    status=1
fi
if ! grep -q 'Flags: .*NODELETE' <<<"$dynamic"; then
    echo "the library is not marked NODELETE (-z nodelete)" >&2
    status=1
fi
if grep -E '\(NEEDED\).*python|\((RPATH|RUNPATH)\)' <<<"$dynamic" >&2; then
    echo "the library needs Python or records a search path" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "liborvel exports, SONAME and needs as expected"
exit "$status"
