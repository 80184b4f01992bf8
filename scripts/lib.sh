# Shared set-up for the project's scripts: finds Python 3.10, prepares the venv.
# Sourced, not run.
set -euo pipefail

ORVEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ORVEL_VENV:-$ORVEL_ROOT/.venv}"
BUILD="${ORVEL_BUILD:-$ORVEL_ROOT/build}"

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# A Python release (3.11) from PATH first, then pyenv's installed versions.
find_python() {
    local release="$1" candidate
    if candidate="$(command -v "python$release" 2>/dev/null)" && "$candidate" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$release'" 2>/dev/null; then
        echo "$candidate"; return 0
    fi
    local root
    root="$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"
    for candidate in "$root"/versions/"$release".*/bin/python"$release"; do
        if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
    done
    return 1
}
find_python310() { find_python 3.10; }

# Creates the venv from Python 3.10 when missing and installs the given requirements.
ensure_venv() {
    if [ ! -x "$VENV/bin/python" ]; then
        local py
        py="$(find_python310)" || die "no Python 3.10 found: neither python3.10 on PATH nor a 3.10.* under pyenv ($(pyenv root 2>/dev/null || echo '~/.pyenv')/versions); install one and retry"
        say "creating $VENV with $py"
        "$py" -m venv "$VENV"
        # The pip that comes with the interpreter may predate build options (-C).
        "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
    fi
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check "$@"
}

# Installs missing Debian packages (as root), or says which are missing.
ensure_debian_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        die "missing Debian packages: ${missing[*]} (install them with: sudo apt-get install ${missing[*]})"
    fi
    say "installing Debian packages: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The same for packages that would start a service on installation (Debian starts a
# packaged service at once; node_exporter's would hold port 9100, and the tests start
# their own): a policy-rc.d refuses every start while apt runs.
ensure_debian_packages_unstarted() {
    if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
        ensure_debian_packages "$@"
        rm -f /usr/sbin/policy-rc.d
        trap - EXIT
        return 0
    fi
    ensure_debian_packages "$@"
}

# The project's version, from pyproject.toml, where it is kept.
project_version() {
    sed -n 's/^version = "\(.*\)"$/\1/p' "$ORVEL_ROOT/pyproject.toml" | head -n 1
}

# The wheels orvel ships (packaging/pythons): one "release arch source" line each.
shipped_wheels() {
    awk '!/^#/ && NF == 3 { print $1, "x86_64", $2; print $1, "aarch64", $3 }' "$ORVEL_ROOT/packaging/pythons"
}

# The file name of the wheel of a version of orvel for a release (3.11) and architecture.
wheel_name() {
    local tag="cp${2//./}"
    echo "orvel-$1-$tag-$tag-manylinux2014_$3.manylinux_2_17_$3.whl"
}

# What orvel ships (scripts/wheel), built once per scripts/test run into $ORVEL_DIST;
# prints the path of the wheel that the checks install on this machine: the oldest
# release's for x86_64.
ensure_dist() {
    local dist="${ORVEL_DIST:?ORVEL_DIST is set by scripts/test}"
    if ! compgen -G "$dist/*.whl" >/dev/null; then
        bash "$ORVEL_ROOT/scripts/wheel" "$dist" >&2 || die "scripts/wheel failed"
    fi
    local release wheel
    release="$(shipped_wheels | head -n 1 | cut -d ' ' -f 1)"
    wheel="$dist/$(wheel_name "$(project_version)" "$release" x86_64)"
    [ -f "$wheel" ] || die "no ${wheel##*/} in $dist, which holds: $(cd "$dist" && ls ./*.whl | paste -sd ' ')"
    echo "$wheel"
}

# A Debian root of SUITE for ARCH (Debian's name: amd64, arm64) holding the given
# packages, at DIR; made once, and made anew when the list changes. A root of the host's
# architecture is installed (debootstrap, minbase, run with chroot); one of another is
# only unpacked (each package extracted with dpkg-deb), to be run under qemu-user with
# -L DIR. A suite newer than debootstrap knows takes sid's script.
debian_root() {
    local suite="$1" arch="$2" dir="$3"
    shift 3
    local key="$suite $arch $*"
    if [ -f "$dir/.root-of" ] && [ "$(cat "$dir/.root-of")" = "$key" ]; then
        return 0
    fi
    ensure_debian_packages debootstrap
    local script="/usr/share/debootstrap/scripts/$suite"
    [ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid
    local include
    include="$(IFS=,; echo "$*")"
    say "making a Debian $suite root for $arch in $dir"
    rm -rf "$dir" "$dir.new"
    mkdir -p "$(dirname "$dir")"
    local mirror=http://deb.debian.org/debian
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        debootstrap --variant=minbase ${include:+--include="$include"} "$suite" "$dir.new" "$mirror" "$script" \
            >"$dir.log" 2>&1 || { tail -n 20 "$dir.log" >&2; die "debootstrap of $suite for $arch failed"; }
    else
        debootstrap --foreign --arch "$arch" --variant=minbase ${include:+--include="$include"} \
            "$suite" "$dir.new" "$mirror" "$script" \
            >"$dir.log" 2>&1 || { tail -n 20 "$dir.log" >&2; die "debootstrap of $suite for $arch failed"; }
        local deb
        for deb in "$dir.new"/var/cache/apt/archives/*.deb; do
            dpkg-deb -x "$deb" "$dir.new" || die "cannot unpack ${deb##*/}"
        done
    fi
    echo "$key" >"$dir.new/.root-of"
    mv "$dir.new" "$dir"
}

# The Debian root of the releases that packaging/pythons takes from SUITE for ARCH
# (x86_64, aarch64): their python3.X and libpython3.X-dev, and venv where the root runs
# natively. Kept in $BUILD/roots; prints its path.
python_root() {
    local suite="$1" arch="$2" release wheel_arch source packages=()
    while read -r release wheel_arch source; do
        [ "$wheel_arch" = "$arch" ] && [ "$source" = "$suite" ] || continue
        packages+=("python$release" "libpython$release-dev")
        [ "$arch" != "$(uname -m)" ] || packages+=("python$release-venv")
    done < <(shipped_wheels)
    [ ${#packages[@]} -gt 0 ] || die "packaging/pythons takes nothing from $suite for $arch"
    local debian_arch=amd64
    [ "$arch" = x86_64 ] || debian_arch=arm64
    debian_root "$suite" "$debian_arch" "$BUILD/roots/$suite-$arch" "${packages[@]}" >&2
    echo "$BUILD/roots/$suite-$arch"
}

# A fresh venv at $1 holding the shipped wheel (with the extras given as $2, e.g. "[test]")
# and the further requirements given after it.
wheel_venv() {
    local venv="$1" extras="$2"
    shift 2
    local wheel py
    wheel="$(ensure_dist)"
    py="$(find_python310)" || die "no Python 3.10 found"
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$wheel$extras" "$@"
}

# Checks a shipped ELF file, of either architecture that orvel ships, for what every
# glibc 2.17+ host of that architecture can load: no symbol version above GLIBC_2.17, no
# C++ runtime or other library beyond the C library's own, no run-time search path, no
# symbol table left for the linker. readelf reads every architecture's files.
check_portable_binary() {
    local file="$1" machine loader newest needed
    machine="$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')"
    case "$machine" in
        *X86-64*) loader=ld-linux-x86-64.so.2 ;;
        AArch64) loader=ld-linux-aarch64.so.1 ;;
        *) die "$file is for $machine, which orvel does not ship" ;;
    esac
    newest="$(readelf -W --version-info "$file" | grep -o 'Name: GLIBC_[0-9][0-9.]*' | sed 's/.*GLIBC_//' | sort -uV | tail -n 1)"
    [ -n "$newest" ] || die "$file: no versioned glibc symbols (is it linked against glibc?)"
    [ "$(printf '%s\n' "$newest" 2.17 | sort -V | tail -n 1)" = 2.17 ] \
        || die "$file needs GLIBC_$newest, above 2.17: $(readelf -W --dyn-syms "$file" | grep "GLIBC_$newest" | head -n 3)"
    needed="$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd ' ')"
    local lib
    for lib in $needed; do
        case "$lib" in
            libc.so.6|libm.so.6|libdl.so.2|libpthread.so.0|librt.so.1|"$loader") ;;
            *) die "$file needs $lib (needed: $needed)" ;;
        esac
    done
    ! readelf -d "$file" | grep -E '\((RPATH|RUNPATH)\)' >&2 || die "$file records a run-time search path"
    ! readelf -S "$file" | grep -w '\.symtab' >/dev/null || die "$file is not stripped"
    say "${file##*/} ($machine): GLIBC_$newest at most, needs only $needed, no search path, stripped"
}

# The date of the newest release in the changelog, in seconds since the epoch: what the
# build stamps on the manual page and the packages (SOURCE_DATE_EPOCH).
release_epoch() {
    local trailer
    trailer="$(sed -n 's/^ -- .*>  \(.*\)$/\1/p' "$ORVEL_ROOT/packaging/debian/changelog" | head -n 1)"
    [ -n "$trailer" ] || die "packaging/debian/changelog has no dated entry"
    date -u -d "$trailer" +%s
}

# The version of the newest release in the changelog.
release_version() {
    sed -n '1s/^orvel (\([^)]*\)).*/\1/p' "$ORVEL_ROOT/packaging/debian/changelog"
}

# Builds and installs the package into the venv, warnings as errors.
install_package() {
    say "building and installing orvel into $VENV"
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
        --config-settings=cmake.define.ORVEL_WERROR=ON --config-settings=build-dir="$BUILD/{wheel_tag}" "$ORVEL_ROOT"
}

# The tests that run on an installed wheel, from outside the tree (paths under SRC, the
# source tree as the interpreter sees it): "installed" on each x86_64 release and the
# sdist; "emulated" on arm64, in-process only, since an emulated interpreter starts no
# other program of its architecture.
installed_tests() {
    local set="$1" src="$2" tests
    case "$set" in
        installed) tests="test_module.py test_cli.py test_recorded_facts.py test_limits.py test_interpreters.py" ;;
        emulated) tests="test_module.py::test_module_attributes test_module.py::test_result_types
                         test_module.py::test_arguments_are_refused test_recorded_facts.py::test_explain_a_record
                         test_recorded_facts.py::test_explain_without_facts_probes_this_machine
                         test_recorded_facts.py::test_any_mapping_and_int_subclasses_are_accepted
                         test_recorded_facts.py::test_bad_records_name_the_key
                         test_limits.py::test_a_record_carries_no_limits" ;;
        *) die "no test set named $set" ;;
    esac
    local test
    for test in $tests; do echo "$src/tests/python/$test"; done
}

# pytest on an installed package, from the current directory (outside the tree): the
# set's tests with the project's settings; the interpreter is the command given.
run_installed_tests() {
    local set="$1"
    shift
    local tests
    mapfile -t tests < <(installed_tests "$set" "$ORVEL_ROOT")
    "$@" -m pytest -c "$ORVEL_ROOT/pyproject.toml" --rootdir "$ORVEL_ROOT" -p no:cacheprovider -q "${tests[@]}"
}

# Runs a command in a Debian root (python_root) with chroot, inside a private mount
# namespace that takes its mounts away on every path: the root bound onto itself, the
# host's /proc, /sys and /dev, a
# fresh /tmp, and each directory given before "--" at its own path, read-only unless
# given as rw:DIR.
#   in_debian_root ROOT [rw:]DIR... -- COMMAND...
in_debian_root() {
    local root="$1" dirs=()
    shift
    while [ "$1" != -- ]; do dirs+=("$1"); shift; done
    shift
    unshare -m --propagation private -- sh -c '
        root="$1" count="$2"; shift 2
        # The root a mount of its own, so that unshare -m inside can make / private.
        mount --bind "$root" "$root" && mount -t proc proc "$root/proc" && mount --rbind /sys "$root/sys" &&
            mount --rbind /dev "$root/dev" && mount -t tmpfs tmpfs "$root/tmp" || exit 1
        while [ "$count" -gt 0 ]; do
            dir="${1#rw:}" mode=ro
            [ "$dir" = "$1" ] || mode=rw
            mkdir -p "$root$dir" && mount --bind -o "$mode" "$dir" "$root$dir" || exit 1
            shift; count=$((count - 1))
        done
        exec chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 "$@"
    ' sh "$root" "${#dirs[@]}" "${dirs[@]}" "$@"
}
