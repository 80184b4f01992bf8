# What the fleet's readers make of orvel's outputs: node_exporter scraped over HTTP,
# promtool, Ansible's setup module with the shipped facts.d script, NFD's feature-file
# format and the Kubernetes label rules; the recorded-facts grid, bad input and atomic
# writes; and the Python command beside the native program, byte for byte. Both commands
# from what users install (the shipped wheel and the native program's archive), the tests
# run from outside the source tree.
source "$ORVEL_ROOT/scripts/lib.sh"

ensure_debian_packages_unstarted prometheus-node-exporter prometheus util-linux
work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-readers.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# What users install: the shipped wheel in a fresh venv (with pytest, pytest-xdist and
# Ansible beside it) and the native program from its archive.
say "a fresh venv with the shipped wheel and ansible-core"
wheel_venv "$work/venv" "[test]" ansible-core pytest-xdist
version="$(project_version)"
tar -xzf "$ORVEL_DIST/orvel-$version-x86_64-linux.tar.gz" -C "$work"
export ORVEL_NATIVE="$work/orvel-$version-x86_64-linux/orvel"
[ -x "$ORVEL_NATIVE" ] || die "the archive holds no native program at $ORVEL_NATIVE"

# The tests are independent (each its own files, namespace and port); most of their time
# goes to the programs they start, one at a time, so one worker per CPU.
mkdir "$work/run"
cd "$work/run"
"$work/venv/bin/python" -m pytest -c "$ORVEL_ROOT/pyproject.toml" --rootdir "$ORVEL_ROOT" -p no:cacheprovider -n "$(nproc)" \
    --durations=5 "$ORVEL_ROOT/tests/readers"
