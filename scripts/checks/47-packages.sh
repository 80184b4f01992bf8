# What fleets install (scripts/packages, run by scripts/wheel): the manual page (mandoc's
# lint, every option of --help in it) and the bash completion in a real bash; the systemd
# units (systemd-analyze security, offline); the .deb (lintian, dpkg -i, the program, man,
# systemd-analyze verify, the services' commands served by node_exporter, dpkg --purge);
# the .rpm (rpmlint, its requirements, a scratch root); the arm64 program under qemu-user
# against the x86-64 one; contrib/'s Prometheus rules (promtool) and Kubernetes manifests
# (kubernetes-validate). liborvel's packages: lintian, rpmlint, their files, the symbols
# file (dpkg-gensymbols), the shared library's exports and needs; the README's C and C++
# programs (tests/consumers) built against liborvel-dev installed in a Debian root; the
# library's ABI against the recorded one (scripts/abi).
# From outside the tree, on what scripts/wheel wrote.
source "$ORVEL_ROOT/scripts/lib.sh"

ensure_debian_packages_unstarted dpkg-dev rpm rpmlint lintian man-db mandoc bash-completion systemd \
    qemu-user libc6-arm64-cross prometheus prometheus-node-exporter util-linux binutils \
    binutils-aarch64-linux-gnu abigail-tools pkg-config
work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-packages.XXXXXX")"
trap 'rm -rf "$work"' EXIT

ensure_dist >/dev/null
version="$(project_version)"
# liborvel's SONAME's number, the exports list's version node LIBORVEL_<N>.
abi="$(sed -n 's/^LIBORVEL_\([0-9]*\) {$/\1/p' "$ORVEL_ROOT/packaging/lib/liborvel.map")"
[ -n "$abi" ] || die "packaging/lib/liborvel.map names no version node LIBORVEL_<N>"
# The arm64 program as the x86-64 one is checked by the wheel check: glibc 2.17, no C++
# runtime.
tar -xzf "$ORVEL_DIST/orvel-$version-aarch64-linux.tar.gz" -C "$work"
check_portable_binary "$work/orvel-$version-aarch64-linux/orvel"
tar -xzf "$ORVEL_DIST/orvel-$version-x86_64-linux.tar.gz" -C "$work"
native="$work/orvel-$version-x86_64-linux/orvel"

# The packaged shared library of each architecture as the program, and its exports the
# list (with the architecture's own nm).
for arch in x86_64 aarch64; do
    deb="$ORVEL_DIST/liborvel${abi}_${version}_$([ "$arch" = x86_64 ] && echo amd64 || echo arm64).deb"
    dpkg-deb -x "$deb" "$work/liborvel-$arch"
    library="$work/liborvel-$arch/usr/lib/$arch-linux-gnu/liborvel.so.$abi"
    check_portable_binary "$library"
    mkdir -p "$work/tools-$arch"
    ln -sf "/usr/bin/$arch-linux-gnu-nm" "$work/tools-$arch/nm"
    PATH="$work/tools-$arch:$PATH" bash "$ORVEL_ROOT/tests/consumers/check_library.sh" "$library"
done

# The ABI of the library that ships for x86_64, before its packages strip it, against
# the recorded one; and the comparison, on recorded ABIs and headers doctored for it,
# refusing what breaks a caller of the record (a function gone, a field moved, of another
# type, added inside a record's recorded size, a record shrunk, a constant changed) and
# taking what only grows it (a field past a record's end, a function, a constant).
bash "$ORVEL_ROOT/scripts/abi" check
bash "$ORVEL_ROOT/scripts/abi" sizes
"$VENV/bin/python" - "$ORVEL_ROOT/packaging/lib/liborvel.abi" "$work" <<'PY'
import re, shutil, sys
abi, out = sys.argv[1:]
text = open(abi).read()

def struct(name):
    found = re.search(rf"^ *<class-decl name='{name}' size-in-bits='(\d+)'.*?</class-decl>\n", text, re.M | re.S)
    assert found, f"{abi} has no {name}"
    return found

def member(block, name):
    found = re.search(rf"^ *<data-member access='public' layout-offset-in-bits='(\d+)'>\n *<var-decl name='{name}' "
                      rf"type-id='([^']+)'.*?</data-member>\n", block, re.M | re.S)
    assert found, f"no member {name} in {abi}"
    return found

def without_function(name):
    symbol = re.search(rf"^ *<elf-symbol name='{name}' .*\n", text, re.M)
    decl = re.search(rf"^ *<function-decl name='{name}' .*?</function-decl>\n", text, re.M | re.S)
    assert symbol and decl, f"{abi} lacks {name}"
    return symbol.group(0), decl.group(0)

def write(name, doctored):
    assert doctored != text, name
    open(f"{out}/{name}.abi", "w").write(doctored)
    shutil.copy(abi.removesuffix(".abi") + ".constants", f"{out}/{name}.constants")

facts, card = struct("orvel_facts"), struct("orvel_card")
arc = member(facts.group(0), "is_intel_arc")
cores = member(facts.group(0), "physical_cores")
uint64 = re.search(r"<typedef-decl name='uint64_t' type-id='[^']+' id='([^']+)'", text).group(1)
last = member(card.group(0), "unusable_reason")

symbol, decl = without_function("orvel_version")
gone = lambda part: part + part.replace("orvel_version", "orvel_gone")
write("breaks-removed-function", text.replace(symbol, gone(symbol)).replace(decl, gone(decl)))
moved = arc.group(0).replace(f"'{arc.group(1)}'", f"'{int(arc.group(1)) + 8}'")
write("breaks-moved-member", text.replace(facts.group(0), facts.group(0).replace(arc.group(0), moved)))
retyped = cores.group(0).replace(f"type-id='{cores.group(2)}'", f"type-id='{uint64}'")
write("breaks-changed-type", text.replace(facts.group(0), facts.group(0).replace(cores.group(0), retyped)))
# The library's is_intel_arc then lies inside the recorded orvel_facts: in its padding.
write("breaks-member-in-padding", text.replace(facts.group(0), facts.group(0).replace(arc.group(0), "")))
bigger = facts.group(0).replace(f"size-in-bits='{facts.group(1)}'", f"size-in-bits='{int(facts.group(1)) + 64}'", 1)
write("breaks-shrunk-record", text.replace(facts.group(0), bigger))

shorter = card.group(0).replace(last.group(0), "").replace(f"size-in-bits='{card.group(1)}'",
                                                           f"size-in-bits='{last.group(1)}'", 1)
write("grows-appended-member", text.replace(card.group(0), shorter))
symbol, decl = without_function("orvel_status_name")
write("grows-added-function", text.replace(symbol, "").replace(decl, ""))
PY
doctor_headers() {
    rm -rf "$work/headers-$1"
    cp -r "$ORVEL_ROOT/include/orvel" "$work/headers-$1"
    sed -i "$2" "$work/headers-$1/orvel.h"
    ! cmp -s "$ORVEL_ROOT/include/orvel/orvel.h" "$work/headers-$1/orvel.h" || die "doctoring $1 changed nothing"
}
doctor_headers breaks-reason-size 's/^#define ORVEL_REASON_SIZE 256$/#define ORVEL_REASON_SIZE 128/'
doctor_headers breaks-card-usable 's/^#define ORVEL_CARD_USABLE 1$/#define ORVEL_CARD_USABLE 7/'
doctor_headers grows-constant 's/^#define ORVEL_MAX_STEPS 5$/&\n#define ORVEL_MAX_LATER 9/'
recorded="$ORVEL_ROOT/packaging/lib/liborvel.abi"
for doctored in "$work"/*.abi "$work"/headers-*; do
    name="${doctored##*/}" name="${name%.abi}" name="${name#headers-}"
    if [ -d "$doctored" ]; then args=("$recorded" "$doctored"); else args=("$doctored"); fi
    status=0
    bash "$ORVEL_ROOT/scripts/abi" check "" "${args[@]}" >"$work/abi.log" 2>&1 || status=$?
    case "$name" in
        breaks-*) [ "$status" -ne 0 ] && grep -q "breaks the ABI" "$work/abi.log" \
            || { cat "$work/abi.log" >&2; die "scripts/abi let a change that breaks callers pass: ${name#breaks-}"; } ;;
        grows-*) [ "$status" -eq 0 ] && grep -q "grew and keeps" "$work/abi.log" \
            || { cat "$work/abi.log" >&2; die "scripts/abi refused a change that only grows the ABI: ${name#grows-}"; } ;;
    esac
done
# A record of releases that shipped LIBORVEL_1 without orvel_inventory: the library's
# orvel_inventory then lands in a shipped node, which scripts/abi refuses.
sed -e 's/ unshipped$/ shipped/' -e '/^    orvel_inventory$/d' "$ORVEL_ROOT/packaging/lib/liborvel.releases" \
    >"$work/shipped.releases"
if bash "$ORVEL_ROOT/scripts/abi" nodes "" "$work/shipped.releases" >"$work/abi.log" 2>&1 \
    || ! grep -q "orvel_inventory is in LIBORVEL_1, which release .* shipped without it" "$work/abi.log"; then
    cat "$work/abi.log" >&2
    die "scripts/abi let a call into a shipped release's version node"
fi
say "scripts/abi refuses what breaks a caller (a removed function, a moved, retyped or padding member, a shrunk record, a changed constant, a call in a shipped release's node) and takes what only grows the ABI"

# The README's programs against liborvel-dev as dpkg installs it in a Debian root with
# the tools they build with, compared with the native command there; purged after, so
# the root stays as debian_root made it.
root="$(consumers_root)"
in_debian_root "$root" "$ORVEL_ROOT" "$ORVEL_DIST" "$work" -- sh -c '
    dist="$1" version="$2" native="$3" tree="$4" abi="$5" PATH=/usr/sbin:/usr/bin:/sbin:/bin
    dpkg --purge liborvel-dev "liborvel$abi" >/dev/null 2>&1
    dpkg -i "$dist/liborvel${abi}_${version}_amd64.deb" "$dist/liborvel-dev_${version}_amd64.deb" >/dev/null || exit 1
    status=0
    PYTHONDONTWRITEBYTECODE=1 ORVEL_PREFIX=/usr ORVEL_NATIVE="$native" \
        python3 -m pytest -q -p no:cacheprovider "$tree/tests/consumers" || status=1
    dpkg --purge liborvel-dev "liborvel$abi" >/dev/null || status=1
    exit "$status"' sh "$ORVEL_DIST" "$version" "$native" "$ORVEL_ROOT" "$abi" \
    || die "the README's programs fail against liborvel-dev in a Debian root"

venv="$BUILD/venv-packages"
py="$(find_python310)" || die "no Python 3.10 found"
[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check pytest pyyaml kubernetes-validate==1.37.0

mkdir "$work/run"
cd "$work/run"
"$venv/bin/python" -m pytest -c "$ORVEL_ROOT/pyproject.toml" --rootdir "$ORVEL_ROOT" -p no:cacheprovider \
    --durations=5 "$ORVEL_ROOT/tests/packaging"
