# Each wheel of packaging/pythons in its own interpreter, installed as users install it
# and run from outside the source tree. x86_64: pip from dist/ with --only-binary (one
# release with uv instead) into a fresh venv, then the installed-package tests; pyenv's
# interpreters on the host, Debian's in a chroot. arm64: Debian's interpreters under
# qemu-aarch64, the wheel unpacked onto the path with pytest's, then the emulated set.
# The base release's wheel runs the whole suite (check python); a release with no
# interpreter here is checked by check wheel alone.
source "$ORVEL_ROOT/scripts/lib.sh"
ensure_debian_packages debootstrap qemu-user util-linux

work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-pythons.XXXXXX")"
trap 'rm -rf "$work"' EXIT
version="$(project_version)"
ensure_dist >/dev/null
base_release="$(shipped_wheels | head -n 1 | cut -d ' ' -f 1)"
uv_release=3.13
pip_quiet=(--quiet --disable-pip-version-check)

# The newest release's stubs are checked against its modules too (the oldest's: check
# types).
newest_release="$(shipped_wheels | tail -n 1 | cut -d ' ' -f 1)"
stubtest_requirement="mypy>=1.8"

# pyenv's interpreters, bound into the chroots too: there the interpreter tests load each
# release's modules into the other releases (pyenv's, and the root's own).
pyenv_root="$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"
pyenv_binds=()
[ ! -d "$pyenv_root/versions" ] || pyenv_binds=("$pyenv_root")

# pytest and what it needs on each release (and stubtest on the newest), as wheels
# (build/wheelhouse, kept between runs): what the emulated and chrooted interpreters
# install without an index.
wheelhouse() {
    local release="$1" dir="$BUILD/wheelhouse/$1" requirements=("pytest>=7")
    [ "$release" != "$newest_release" ] || requirements+=("$stubtest_requirement")
    if [ "$(cat "$dir/.complete" 2>/dev/null)" != "${requirements[*]}" ]; then
        rm -rf "$dir"
        "$VENV/bin/python" -m pip download "${pip_quiet[@]}" --only-binary :all: \
            --python-version "$release" -d "$dir" "${requirements[@]}" >&2 || die "cannot fetch the wheels of ${requirements[*]} for $release"
        echo "${requirements[*]}" >"$dir/.complete"
    fi
    echo "$dir"
}

# One wheel in its interpreter.
check_wheel() {
    local release="$1" arch="$2" source="$3" wheel started py venv root tests site each
    wheel="$ORVEL_DIST/$(wheel_name "$version" "$release" "$arch")"
    started=$SECONDS
    if [ "$arch" = x86_64 ] && [ "$source" = pyenv ]; then
        py="$(find_python "$release")" || die "no Python $release under pyenv"
        venv="$work/venv-$release"
        if [ "$release" = "$uv_release" ]; then
            say "$release x86_64: uv installs ${wheel##*/} into a fresh venv"
            uv venv --quiet --python "$py" "$venv"
            # No cache: a wheel rebuilt under the same name must not be taken from it.
            uv pip install --quiet --no-cache --python "$venv/bin/python" --no-index --only-binary :all: \
                --find-links "$ORVEL_DIST" --find-links "$(wheelhouse "$release")" "orvel[test]==$version"
        else
            say "$release x86_64: pip installs ${wheel##*/} into a fresh venv"
            "$py" -m venv "$venv"
            "$venv/bin/python" -m pip install "${pip_quiet[@]}" --no-index --only-binary :all: \
                --find-links "$ORVEL_DIST" --find-links "$(wheelhouse "$release")" "orvel[test]==$version"
        fi
        [ -f "$venv/lib/python$release/site-packages/_orvel.cpython-${release//./}-x86_64-linux-gnu.so" ] \
            || die "the $release venv did not get ${wheel##*/}"
        mkdir -p "$work/run" && (cd "$work/run" && run_installed_tests installed "$venv/bin/python")
    elif [ "$arch" = x86_64 ]; then
        root="$(python_root "$source" "$arch")"
        say "$release x86_64: pip installs ${wheel##*/} into a fresh venv in Debian $source (chroot)"
        mapfile -t tests < <(installed_tests installed "$ORVEL_ROOT")
        in_debian_root "$root" "$ORVEL_ROOT" "$ORVEL_DIST" "$(wheelhouse "$release")" "${pyenv_binds[@]}" -- sh -c '
            release="$1" version="$2" src="$3" dist="$4" wheelhouse="$5" stubtest="$6" pyenv="$7"; shift 7
            set -e
            [ -z "$pyenv" ] || export PYENV_ROOT="$pyenv"
            pip="/tmp/venv/bin/python -m pip install --quiet --disable-pip-version-check --no-index
                --only-binary :all: --find-links $dist --find-links $wheelhouse"
            "python$release" -m venv /tmp/venv
            $pip "orvel[test]==$version"
            mkdir /tmp/run && cd /tmp/run
            /tmp/venv/bin/python -m pytest -c "$src/pyproject.toml" --rootdir "$src" -p no:cacheprovider -q "$@"
            if [ -n "$stubtest" ]; then
                echo "==> stubtest on $release: the stubs against the installed modules" >&2
                $pip "$stubtest"
                /tmp/venv/bin/python -m mypy.stubtest _orvel orvel
            fi
        ' sh "$release" "$version" "$ORVEL_ROOT" "$ORVEL_DIST" "$(wheelhouse "$release")" \
            "$([ "$release" != "$newest_release" ] || echo "$stubtest_requirement")" "${pyenv_binds[0]:-}" "${tests[@]}" \
            || die "the $release wheel fails in Debian $source"
    elif [ "$source" = pyenv ]; then
        say "$release $arch: no interpreter here; ${wheel##*/} is checked by check wheel alone"
        return 0
    else
        root="$(python_root "$source" "$arch")"
        say "$release $arch: ${wheel##*/} unpacked onto the path of Debian $source's python$release under qemu-$arch"
        site="$work/site-$release-$arch"
        mkdir -p "$site"
        for each in "$wheel" "$(wheelhouse "$release")"/*.whl; do
            "$VENV/bin/python" -m zipfile -e "$each" "$site"
        done
        # The path is the unpacked wheel's, never the source tree's: an emulated
        # interpreter cannot run pip's subprocesses of its own architecture here.
        # Debian's newer builds sign return addresses; qemu's own signing algorithm keeps
        # the checks and runs them about five times faster than the architecture's.
        mkdir -p "$work/run" && (cd "$work/run" && PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 \
            run_installed_tests emulated "qemu-$arch" -cpu max,pauth-impdef=on -L "$root" "$root/usr/bin/python$release") \
            || die "the $release wheel fails on $arch"
    fi
    say "$release $arch: passed in $((SECONDS - started)) s"
}

# The wheels are checked side by side, as many at a time as this process may use CPUs
# (nproc honours taskset): each check is one chain of processes (pip, pytest, the
# programs it starts, or one emulated interpreter) that keeps about one CPU busy. Each
# has a temporary directory of its own; its output is shown whole when it ends, in the
# order of packaging/pythons. The wheelhouses first, one at a time: the architectures
# of a release share one.
jobs="$(nproc)" running=() logs=()
finish_one() {
    local status=0
    wait "${running[0]}" || status=$?
    cat "${logs[0]}" >&2
    running=("${running[@]:1}") logs=("${logs[@]:1}")
    [ "$status" -eq 0 ] || exit "$status"
}
while read -r release arch source <&3; do
    [ "$arch-$release" != "x86_64-$base_release" ] || continue
    [ "$arch" = x86_64 ] || [ "$source" != pyenv ] || continue  # checked by check wheel alone
    wheelhouse "$release" >/dev/null
done 3< <(shipped_wheels)
while read -r release arch source <&3; do
    [ "$arch-$release" != "x86_64-$base_release" ] || continue
    [ ${#running[@]} -lt "$jobs" ] || finish_one
    mkdir -p "$work/tmp-$release-$arch"
    TMPDIR="$work/tmp-$release-$arch" check_wheel "$release" "$arch" "$source" >"$work/$release-$arch.log" 2>&1 &
    running+=($!) logs+=("$work/$release-$arch.log")
done 3< <(shipped_wheels)
while [ ${#running[@]} -gt 0 ]; do finish_one; done
