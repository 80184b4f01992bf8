# Shared set-up for the project's scripts: finds Python 3.10, prepares the venv.
# Sourced, not run.
set -euo pipefail

ORVEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ORVEL_VENV:-$ORVEL_ROOT/.venv}"
BUILD="${ORVEL_BUILD:-$ORVEL_ROOT/build}"

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Python 3.10 from PATH first, then pyenv's installed versions.
find_python310() {
    local candidate
    if candidate="$(command -v python3.10 2>/dev/null)" && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
        echo "$candidate"; return 0
    fi
    local root
    root="$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"
    for candidate in "$root"/versions/3.10.*/bin/python3.10; do
        if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
    done
    return 1
}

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

# What orvel ships (scripts/wheel), built once per scripts/test run into $ORVEL_DIST;
# prints the wheel's path.
ensure_dist() {
    local dist="${ORVEL_DIST:?ORVEL_DIST is set by scripts/test}"
    if ! compgen -G "$dist/*.whl" >/dev/null; then
        bash "$ORVEL_ROOT/scripts/wheel" "$dist" >&2 || die "scripts/wheel failed"
    fi
    local wheels=("$dist"/*.whl)
    [ ${#wheels[@]} -eq 1 ] || die "expected one wheel in $dist, got: ${wheels[*]##*/}"
    echo "${wheels[0]}"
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
