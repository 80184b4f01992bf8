#!/usr/bin/env bash
# Checks the built module's dynamic section: exactly the interpreter's entry point and
# the six native functions are defined and global, and no run-time search path is
# recorded. Used on the source build and on the shipped wheel's module.
#   check_module.sh path/to/_orvel.<soabi>.so
set -euo pipefail
so="$1"

expected='PyInit__orvel
classify_orvel(HwFacts const&)
detect_hw_facts()
detect_orvel()
detect_orvel_word()
fill_hw_facts_platform()
orvel_name(Orvel)'

# "value type name" per line; a global function is T, anything else would show.
actual="$(nm -D --defined-only "$so" | awk '{ print $2 " " $3 }')"
# libstdc++ marks its std::string in the demangled name ([abi:cxx11]); libc++ does not.
names="$(printf '%s\n' "$actual" | awk '{ print $2 }' | c++filt | sed 's/\[abi:cxx11\]//' | LC_ALL=C sort)"
status=0
if [ "$names" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
    echo "defined dynamic symbols differ from the expected seven:" >&2
    diff <(printf '%s\n' "$expected" | LC_ALL=C sort) <(printf '%s\n' "$names") >&2 || true
    status=1
fi
if printf '%s\n' "$actual" | awk '$1 != "T"' | grep -q .; then
    echo "symbols that are not global functions:" >&2
    printf '%s\n' "$actual" | awk '$1 != "T"' >&2
    status=1
fi
if readelf -d "$so" | grep -E '\((RPATH|RUNPATH)\)' >&2; then
    echo "the module records a run-time search path" >&2
    status=1
fi
[ "$status" -eq 0 ] && echo "module exports and dynamic section as expected"
exit "$status"
