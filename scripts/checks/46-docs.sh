# The documentation site as it ships: scripts/wheel's orvel-docs tarball, which Sphinx
# built there with warnings as errors. Every example that shows its output runs on its
# fixture host with the shipped wheel's command and the archive's native program, from
# outside the tree, and is compared with the page; then every page in Debian's chromium,
# headless (tests/docs/browse.py), screenshots kept in build/docs-check/screenshots.
source "$ORVEL_ROOT/scripts/lib.sh"

ensure_debian_packages chromium jq util-linux
ensure_venv -r "$ORVEL_ROOT/requirements-docs.txt"
work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-docs.XXXXXX")"
trap 'rm -rf "$work"' EXIT

version="$(project_version)"
ensure_dist >/dev/null
site="$work/orvel-docs-$version"
tar -xzf "$ORVEL_DIST/orvel-docs-$version.tar.gz" -C "$work"
[ -f "$site/index.html" ] || die "orvel-docs-$version.tar.gz holds no orvel-docs-$version/index.html"
tar -xzf "$ORVEL_DIST/orvel-$version-x86_64-linux.tar.gz" -C "$work"
native="$work/orvel-$version-x86_64-linux/orvel"

say "the pages' examples, on the shipped wheel and the native program"
wheel_venv "$work/venv" "[test]" "$(grep '^sybil==' "$ORVEL_ROOT/requirements-docs.txt")"
mkdir "$work/run"
(cd "$work/run" && PATH="$work/venv/bin:$PATH" PYTHONPATH="$ORVEL_ROOT/tests/docs" ORVEL_NATIVE="$native" \
    "$work/venv/bin/python" -m pytest -c "$ORVEL_ROOT/pyproject.toml" --rootdir "$ORVEL_ROOT" -p no:cacheprovider \
    -p examples -q "$ORVEL_ROOT/docs")

say "every page in chromium"
"$VENV/bin/python" "$ORVEL_ROOT/tests/docs/browse.py" "$site" "$BUILD/docs-check/screenshots"
