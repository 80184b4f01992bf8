# The installed module through pytest.
source "$ORVEL_ROOT/scripts/lib.sh"
install_package
cd "$ORVEL_ROOT"
"$VENV/bin/python" -m pytest tests/python
