# Static types: the package, the module's stub and the command line's tests under
# mypy --strict, then the stub against the installed module.
source "$ORVEL_ROOT/scripts/lib.sh"
install_package
cd "$ORVEL_ROOT"
# The tests' shared helpers are typed loosely; only the files named here must pass.
MYPYPATH="$ORVEL_ROOT/python:$ORVEL_ROOT/tests/python" "$VENV/bin/python" -m mypy --strict \
    --follow-imports=silent --no-incremental \
    python/orvel python/_orvel.pyi tests/python/test_cli.py tests/python/test_recorded_facts.py
# From outside the source tree: the installed module against the stub installed beside it.
cd /
"$VENV/bin/python" -m mypy.stubtest _orvel
# stubtest cannot read the signatures of the module's builtin functions; their
# docstrings carry them ("name() -> str"), so compare those with the stub's.
"$VENV/bin/python" - "$ORVEL_ROOT/python/_orvel.pyi" <<'PY'
import ast, sys
import _orvel
stub = ast.parse(open(sys.argv[1]).read())
typed_dicts = {c.name for c in stub.body if isinstance(c, ast.ClassDef)
               and any(ast.unparse(b) == "TypedDict" for b in c.bases)}
failures = []
for fn in (n for n in stub.body if isinstance(n, ast.FunctionDef)):
    returns = ast.unparse(fn.returns)
    expected = f"{fn.name}({ast.unparse(fn.args)}) -> {'dict' if returns in typed_dicts else returns}"
    actual = getattr(_orvel, fn.name).__doc__.splitlines()[0]
    if actual != expected:
        failures.append(f"{fn.name}: stub says {expected!r}, module says {actual!r}")
sys.exit("\n".join(failures) or None)
PY
