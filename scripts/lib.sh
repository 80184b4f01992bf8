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

# Builds and installs the package into the venv, warnings as errors.
install_package() {
    say "building and installing orvel into $VENV"
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
        --config-settings=cmake.define.ORVEL_WERROR=ON --config-settings=build-dir="$BUILD/{wheel_tag}" "$ORVEL_ROOT"
}
