# What orvel ships (scripts/wheel): the manylinux2014 wheels of packaging/pythons and the
# sdist hold what users need, carry metadata an index accepts, and install into fresh
# venvs where the module and the command line work from outside the source tree; each
# wheel's modules load on every glibc 2.17+ host of its architecture.
source "$ORVEL_ROOT/scripts/lib.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-wheel.XXXXXX")"
trap 'rm -rf "$work"' EXIT
py="$(find_python310)" || die "no Python 3.10 found"
pip_quiet=(--quiet --disable-pip-version-check)
version="$(project_version)"
wheel="$(ensure_dist)"
sdist="$ORVEL_DIST/orvel-$version.tar.gz"
[ -f "$sdist" ] || die "scripts/wheel wrote no $sdist"
wheels=()
while read -r release arch _; do
    wheels+=("$ORVEL_DIST/$(wheel_name "$version" "$release" "$arch")")
    [ -f "${wheels[-1]}" ] || die "scripts/wheel wrote no ${wheels[-1]##*/}"
done < <(shipped_wheels)
extra="$(cd "$ORVEL_DIST" && ls -- *.whl | grep -vxF -f <(printf '%s\n' "${wheels[@]##*/}") || true)"
[ -z "$extra" ] || die "dist holds wheels that packaging/pythons does not list: $extra"

while read -r release arch _ <&3; do
    each="$ORVEL_DIST/$(wheel_name "$version" "$release" "$arch")"
    name="${each##*/}"
    suffix="cpython-${release//./}-$arch-linux-gnu.so"
    say "$name: auditwheel, index metadata, contents"
    report="$(cd "$work" && auditwheel show "$each" | tr -s ' \n' ' ')"
    case "$report" in
        *"is consistent with the following platform tag: \"manylinux_2_17_$arch\""*) ;;
        *) printf '%s\n' "$report" >&2; die "auditwheel does not find $name consistent with manylinux_2_17_$arch" ;;
    esac
    case "$report" in
        *'requires no external shared libraries'*) ;;
        *'external shared libraries'*) die "$name needs libraries beyond the system's" ;;
    esac
    twine check --strict "$each" >/dev/null
    # Three top-level entries: the native module, its stub-only package and the package.
    check-wheel-contents --toplevel "_orvel.$suffix,_orvel-stubs,orvel" "$each" >/dev/null
    "$VENV/bin/python" - "$each" "$version" "$suffix" "$ORVEL_ROOT/packaging/pythons" <<'EOF'
import email, sys, zipfile
wheel, version, suffix, pythons = sys.argv[1:]
archive = zipfile.ZipFile(wheel)
names = archive.namelist()
wanted = [f"_orvel.{suffix}", "_orvel-stubs/__init__.pyi", "orvel/__init__.py",
          "orvel/__main__.py", "orvel/py.typed", f"orvel/_core.{suffix}", "orvel/_core.pyi",
          f"orvel-{version}.dist-info/entry_points.txt", f"orvel-{version}.dist-info/licenses/LICENSE"]
missing = [w for w in wanted if w not in names]
if missing:
    sys.exit(f"wheel lacks {missing}; it holds {names}")
stray = [n for n in names if n.endswith(".so") and not n.endswith(suffix)]
if stray:
    sys.exit(f"wheel holds another release's modules: {stray}")
meta = email.message_from_bytes(archive.read(f"orvel-{version}.dist-info/METADATA"))
# The releases the classifiers name, and the oldest that installs, are those that ship.
releases = [line.split()[0] for line in open(pythons) if line.strip() and not line.startswith("#")]
problems = [f"{field} is {meta.get_all(field)}" for field, want in [
    ("License-Expression", "MIT"), ("Requires-Python", f">={releases[0]}"),
] if meta.get(field) != want]
classifiers = meta.get_all("Classifier", [])
named = [c.rsplit(" :: ", 1)[1] for c in classifiers if c.startswith("Programming Language :: Python :: 3.")]
if named != releases:
    problems.append(f"the classifiers name {named}; packaging/pythons lists {releases}")
if "Typing :: Typed" not in classifiers:
    problems.append("no Typing :: Typed classifier")
if not meta.get_all("Project-URL"):
    problems.append("no project URLs")
if meta.get("Description-Content-Type") != "text/markdown":
    problems.append(f"README type {meta.get('Description-Content-Type')}")
if problems:
    sys.exit(f"{wheel}: " + "; ".join(problems))
EOF

    say "$name: the native modules' exports, search path, glibc, C++ runtime"
    rm -rf "$work/unpacked"
    mkdir "$work/unpacked"
    (cd "$work/unpacked" && "$VENV/bin/python" -m zipfile -e "$each" .)
    while IFS= read -r so; do
        check_portable_binary "$so"
        module="${so##*/}"
        module="${module%%.*}"
        if [ "$module" = _orvel ]; then
            bash "$ORVEL_ROOT/tests/native/native_caller/check_module.sh" "$so"
        else
            # Any other module offers the interpreter its entry point and nothing else.
            exports="$(nm -D --defined-only "$so" | awk '{ print $3 }' | paste -sd ' ')"
            [ "$exports" = "PyInit_$module" ] || die "${so##*/} exports more than PyInit_$module: $exports"
        fi
    done < <(find "$work/unpacked" -name '*.so')
done 3< <(shipped_wheels)
twine check --strict "$sdist"

# Imports and runs the installed package from /, away from the source tree.
smoke() {
    local venv="$1"
    (cd / && "$venv/bin/python" - "$venv" <<'EOF'
import importlib.metadata, json, os, subprocess, sys
import _orvel, orvel
venv = os.path.realpath(sys.argv[1])
for module in (_orvel, orvel):
    assert os.path.realpath(module.__file__).startswith(venv + os.sep), module.__file__
word, reason = orvel.detect_orvel()
assert word == orvel.detect_orvel_word() and reason
# One version: the distribution's, the module's and the package's.
assert orvel.__version__ == _orvel.__version__ == importlib.metadata.version("orvel"), (
    orvel.__version__, importlib.metadata.version("orvel"))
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

say "checking the sdist's contents"
"$VENV/bin/python" - "$sdist" <<'EOF'
import sys, tarfile
names = [n.split("/", 1)[1] for n in tarfile.open(sys.argv[1]).getnames() if "/" in n]
wanted = ["CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "src/module/module.cpp",
          "src/module/exports.map", "src/probe/probe.cpp", "src/classify/classify.cpp",
          "cmake/zig-toolchain.cmake", "doc/orvel.1.in", "python/_orvel-stubs/__init__.pyi",
          "python/orvel/__init__.py", "python/orvel/__main__.py", "python/orvel/py.typed"]
missing = [w for w in wanted if w not in names]
if missing:
    sys.exit(f"sdist lacks {missing}")
# Local build output and venvs must stay out.
stray = [n for n in names if n.split("/")[0] in ("build", "dist") or n.startswith(".venv")]
if stray:
    sys.exit(f"sdist holds build output: {stray[:10]}")
EOF

# The ordinary source install: pip builds the sdist with the host's compiler, on a newer
# release than the base wheel's, where the installed package passes its tests.
sdist_release=3.12
say "installing the sdist into a fresh $sdist_release venv (built with the host's compiler)"
sdist_py="$(find_python "$sdist_release")" || die "no Python $sdist_release found"
"$sdist_py" -m venv "$work/venv-sdist"
"$work/venv-sdist/bin/python" -m pip install "${pip_quiet[@]}" "$sdist[test]"
smoke "$work/venv-sdist"
(cd "$work" && run_installed_tests installed "$work/venv-sdist/bin/python")

native="$ORVEL_DIST/orvel-$version-x86_64-linux.tar.gz"
if [ -f "$native" ]; then
    say "the native command's archive"
    mkdir "$work/native"
    tar -xzf "$native" -C "$work/native"
    dir="$work/native/orvel-$version-x86_64-linux"
    [ "$(cd "$dir" && ls | LC_ALL=C sort | paste -sd ' ')" = "LICENSE README.md orvel orvel.1" ] \
        || die "the archive holds: $(tar -tzf "$native" | paste -sd ' ')"
    check_portable_binary "$dir/orvel"
    [ "$("$dir/orvel" --version)" = "orvel $version" ] || die "the native command does not say its version"
fi
say "wheel and sdist are good"
