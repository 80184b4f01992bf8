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
# the recorded one; and the comparison refusing what breaks callers, in recorded ABIs
# doctored for it: a function that the library lacks, a structure of another layout.
bash "$ORVEL_ROOT/scripts/abi" check
"$VENV/bin/python" - "$ORVEL_ROOT/packaging/lib/liborvel.abi" "$work" <<'PY'
import re, sys
abi, out = sys.argv[1:]
text = open(abi).read()
symbol = re.search(r"^ *<elf-symbol name='orvel_version' .*\n", text, re.M)
decl = re.search(r"^ *<function-decl name='orvel_version' .*?</function-decl>\n", text, re.M | re.S)
member = re.search(r"layout-offset-in-bits='(\d+)'>\n *<var-decl name='is_intel_arc'", text)
assert symbol and decl and member, f"{abi} lacks orvel_version or orvel_facts.is_intel_arc"
gone = lambda match: match.group(0) + match.group(0).replace("orvel_version", "orvel_gone")
open(f"{out}/removed-function.abi", "w").write(text.replace(symbol.group(0), gone(symbol)).replace(decl.group(0), gone(decl)))
moved = member.group(0).replace(f"'{member.group(1)}'", f"'{int(member.group(1)) + 8}'")
open(f"{out}/moved-member.abi", "w").write(text.replace(member.group(0), moved))
PY
for doctored in removed-function moved-member; do
    ! bash "$ORVEL_ROOT/scripts/abi" check "" "$work/$doctored.abi" 2>"$work/abi.log" \
        && grep -q "breaks the ABI" "$work/abi.log" \
        || { cat "$work/abi.log" >&2; die "scripts/abi let a $doctored break of the recorded ABI pass"; }
done
say "scripts/abi refuses a removed function and a moved member"

# The README's programs against liborvel-dev as dpkg installs it in a Debian root with
# the tools they build with, compared with the native command there; purged after, so
# the root stays as debian_root made it.
root="$BUILD/roots/consumers-bookworm-amd64"
debian_root bookworm amd64 "$root" cmake g++ make pkg-config python3-pytest valgrind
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
