# pytest on the module twice: as built from source into the venv, and as shipped (the
# manylinux wheel alone in a fresh venv, run from outside the source tree).
source "$ORVEL_ROOT/scripts/lib.sh"
install_package
cd "$ORVEL_ROOT"
"$VENV/bin/python" -m pytest tests/python

work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-python.XXXXXX")"
trap 'rm -rf "$work"' EXIT
say "the same tests on the shipped wheel"
wheel_venv "$work/venv" "[test]"
mkdir "$work/run"
cd "$work/run"
"$work/venv/bin/python" -m pytest -c "$ORVEL_ROOT/pyproject.toml" --rootdir "$ORVEL_ROOT" \
    -p no:cacheprovider "$ORVEL_ROOT/tests/python"
