# The scripts that make roots, guest assets and guests, interrupted and failing: pytest on
# tests/scripts, with stand-ins for debootstrap, apt and qemu, in a private mount
# namespace (no network, a few seconds).
source "$ORVEL_ROOT/scripts/lib.sh"
ensure_debian_packages util-linux
cd "$ORVEL_ROOT"
"$VENV/bin/python" -m pytest -p no:cacheprovider tests/scripts
