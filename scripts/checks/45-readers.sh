# What the fleet's readers make of orvel's outputs: node_exporter scraped over HTTP,
# promtool, Ansible's setup module with the shipped facts.d script, NFD's feature-file
# format and the Kubernetes label rules; the recorded-facts grid, bad input and atomic
# writes; and the Python command beside the native program, byte for byte. Both commands
# from what users install (the shipped wheel and the native program's archive), the tests
# run from outside the source tree.
source "$ORVEL_ROOT/scripts/lib.sh"

# Debian starts a packaged service on installation; node_exporter's would hold port 9100
# (the tests start their own). A policy-rc.d refuses every start while apt runs.
packages=(prometheus-node-exporter prometheus util-linux)
if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    ensure_debian_packages "${packages[@]}"
    rm -f /usr/sbin/policy-rc.d
    trap - EXIT
else
    ensure_debian_packages "${packages[@]}"
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-readers.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# What users install: the shipped wheel in a fresh venv (with pytest and Ansible beside
# it) and the native program from its archive.
say "a fresh venv with the shipped wheel and ansible-core"
wheel_venv "$work/venv" "[test]" ansible-core
version="$(project_version)"
tar -xzf "$ORVEL_DIST/orvel-$version-x86_64-linux.tar.gz" -C "$work"
export ORVEL_NATIVE="$work/orvel-$version-x86_64-linux/orvel"
[ -x "$ORVEL_NATIVE" ] || die "the archive holds no native program at $ORVEL_NATIVE"

mkdir "$work/run"
cd "$work/run"
"$work/venv/bin/python" -m pytest -c "$ORVEL_ROOT/pyproject.toml" --rootdir "$ORVEL_ROOT" -p no:cacheprovider \
    --durations=5 "$ORVEL_ROOT/tests/readers"
