# Packaging: the wheel and the sdist build, hold what users need, and install into
# fresh venvs where the module and the command line work from outside the source tree.
source "$ORVEL_ROOT/scripts/lib.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-wheel.XXXXXX")"
trap 'rm -rf "$work"' EXIT
py="$(find_python310)" || die "no Python 3.10 found"
pip_quiet=(--quiet --disable-pip-version-check)

# Each build gets its own build directory: the project's default one is shared.
say "building the wheel"
"$VENV/bin/python" -m pip wheel "${pip_quiet[@]}" --no-deps -w "$work/dist" \
    --config-settings=build-dir="$work/build-wheel" --config-settings=cmake.define.ORVEL_WERROR=ON \
    "$ORVEL_ROOT"
wheels=("$work"/dist/*.whl)
[ ${#wheels[@]} -eq 1 ] || die "expected one wheel, got: ${wheels[*]##*/}"
wheel="${wheels[0]}"
case "${wheel##*/}" in
    orvel-0.1.0-cp310-cp310-linux_x86_64.whl) ;;
    *) die "unexpected wheel name: ${wheel##*/}" ;;
esac

say "checking the wheel's contents"
"$VENV/bin/python" - "$wheel" <<'EOF'
import fnmatch, sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
wanted = ["_orvel.cpython-310-*.so", "_orvel.pyi", "orvel/__init__.py", "orvel/__main__.py",
          "orvel/py.typed", "orvel-0.1.0.dist-info/entry_points.txt"]
missing = [w for w in wanted if not fnmatch.filter(names, w)]
if missing:
    sys.exit(f"wheel lacks {missing}; it holds {names}")
EOF

# Imports and runs the installed package from /, away from the source tree.
smoke() {
    local venv="$1"
    (cd / && "$venv/bin/python" - "$venv" <<'EOF'
import json, os, subprocess, sys
import _orvel, orvel
venv = os.path.realpath(sys.argv[1])
for module in (_orvel, orvel):
    assert os.path.realpath(module.__file__).startswith(venv + os.sep), module.__file__
word, reason = orvel.detect_orvel()
assert word == orvel.detect_orvel_word() and reason
assert orvel.__version__ == _orvel.__version__ == "0.1.0"
out = json.loads(subprocess.run([os.path.join(sys.argv[1], "bin", "orvel"), "--json"],
                                check=True, capture_output=True, text=True).stdout)
assert list(out["facts"]) == list(orvel.detect_hw_facts()), out
EOF
    ) || die "the package installed in $venv does not work"
}

say "installing the wheel into a fresh venv"
"$py" -m venv "$work/venv-wheel"
"$work/venv-wheel/bin/python" -m pip install "${pip_quiet[@]}" --no-deps "$wheel"
smoke "$work/venv-wheel"

say "building the sdist"
"$VENV/bin/python" -m build --sdist --outdir "$work/sdist" "$ORVEL_ROOT" >"$work/build.log" 2>&1 \
    || { cat "$work/build.log" >&2; die "the sdist does not build"; }
sdists=("$work"/sdist/*.tar.gz)
[ ${#sdists[@]} -eq 1 ] || die "expected one sdist, got: ${sdists[*]##*/}"
sdist="${sdists[0]}"
"$VENV/bin/python" - "$sdist" <<'EOF'
import sys, tarfile
names = [n.split("/", 1)[1] for n in tarfile.open(sys.argv[1]).getnames() if "/" in n]
wanted = ["CMakeLists.txt", "pyproject.toml", "README.md", "src/module/module.cpp",
          "src/module/exports.map", "src/probe/probe.cpp", "src/classify/classify.cpp",
          "python/_orvel.pyi", "python/orvel/__init__.py", "python/orvel/__main__.py",
          "python/orvel/py.typed"]
missing = [w for w in wanted if w not in names]
if missing:
    sys.exit(f"sdist lacks {missing}")
# Local build output and venvs must stay out.
stray = [n for n in names if n.split("/")[0] in ("build", "dist") or n.startswith(".venv")]
if stray:
    sys.exit(f"sdist holds build output: {stray[:10]}")
EOF

say "installing the sdist into a fresh venv"
"$py" -m venv "$work/venv-sdist"
"$work/venv-sdist/bin/python" -m pip install "${pip_quiet[@]}" "$sdist"
smoke "$work/venv-sdist"
say "wheel and sdist are good"
