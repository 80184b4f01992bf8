# Static types as users get them: a fresh venv holding only the shipped wheel and the
# checkers, run from a directory outside the source tree, with no search path into it.
# mypy --strict and basedpyright on a caller of every public function, mypy --strict on
# the installed package and on the command line's tests, stubtest on every module.
source "$ORVEL_ROOT/scripts/lib.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-types.XXXXXX")"
trap 'rm -rf "$work"' EXIT
venv="$work/venv"
say "a fresh venv with the wheel and the type checkers"
wheel_venv "$venv" "[test]" "mypy>=1.8" "basedpyright>=1.20"
unset MYPYPATH PYTHONPATH
mkdir "$work/run"
cp "$ORVEL_ROOT/tests/typing/caller.py" "$work/run/caller.py"
cd "$work/run"

# The native module and every module of the package, as installed.
modules=(_orvel $("$venv/bin/python" -c '
import pkgutil, orvel
print("orvel", *(m.name for m in pkgutil.walk_packages(orvel.__path__, "orvel.")))'))
say "modules: ${modules[*]}"

say "mypy --strict: the caller, the installed package, the command line's tests"
"$venv/bin/python" -m mypy --strict --no-incremental caller.py
"$venv/bin/python" -m mypy --strict --no-incremental "${modules[@]/#/-m}"
# The tests' shared helpers beside test_cli.py are typed loosely; only it must pass.
"$venv/bin/python" -m mypy --strict --no-incremental --follow-imports=silent \
    "$ORVEL_ROOT/tests/python/test_cli.py" "$ORVEL_ROOT/tests/python/test_recorded_facts.py"

say "basedpyright: the caller"
"$venv/bin/basedpyright" --pythonpath "$venv/bin/python" caller.py
"$venv/bin/python" caller.py >/dev/null

say "stubtest: the stubs against the installed modules"
# Given a package, stubtest takes its submodules too.
"$venv/bin/python" -m mypy.stubtest _orvel orvel
# stubtest cannot read the signatures of the native modules' builtin functions. Every
# native module must ship a stub; _orvel's docstrings carry its signature texts
# ("name() -> type"), which are part of its surface, so compare those with its stub's.
# The package's private module keeps pybind11's own texts; stubtest and mypy over the
# package's callers check its stub.
"$venv/bin/python" - "${modules[@]}" <<'PY'
import ast, importlib, importlib.machinery, importlib.util, pathlib, sys

def stub_of(module):
    # A top-level module's stub is its stub-only package; a submodule's lies beside it.
    origin = pathlib.Path(module.__file__)
    stubs = origin.parent / f"{module.__name__}-stubs" / "__init__.pyi"
    return stubs if "." not in module.__name__ else origin.with_name(origin.name.split(".")[0] + ".pyi")

failures = []
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    if not module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        continue
    path = stub_of(module)
    if not path.exists():
        failures.append(f"{name}: the wheel holds no stub for it at {path}")
        continue
    if "." in name:
        continue
    stub = ast.parse(path.read_text())
    typed_dicts = {c.name for c in stub.body if isinstance(c, ast.ClassDef)
                   and any(ast.unparse(b) == "TypedDict" for b in c.bases)}
    for fn in (n for n in stub.body if isinstance(n, ast.FunctionDef)):
        returns = ast.unparse(fn.returns)
        expected = f"{fn.name}({ast.unparse(fn.args)}) -> {'dict' if returns in typed_dicts else returns}"
        actual = getattr(module, fn.name).__doc__.splitlines()[0]
        if actual != expected:
            failures.append(f"{name}.{fn.name}: {path.name} says {expected!r}, module says {actual!r}")
sys.exit("\n".join(failures) or None)
PY
say "types as installed users see them: good"
