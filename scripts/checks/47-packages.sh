# What fleets install (scripts/packages, run by scripts/wheel): the manual page (mandoc's
# lint, every option of --help in it) and the bash completion in a real bash; the systemd
# units (systemd-analyze security, offline); the .deb (lintian, dpkg -i, the program, man,
# systemd-analyze verify, the services' commands served by node_exporter, dpkg --purge);
# the .rpm (rpmlint, its requirements, a scratch root); the arm64 program under qemu-user
# against the x86-64 one; contrib/'s Prometheus rules (promtool) and Kubernetes manifests
# (kubernetes-validate). From outside the tree, on what scripts/wheel wrote.
source "$ORVEL_ROOT/scripts/lib.sh"

ensure_debian_packages_unstarted dpkg-dev rpm rpmlint lintian man-db mandoc bash-completion systemd \
    qemu-user libc6-arm64-cross prometheus prometheus-node-exporter util-linux binutils
work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-packages.XXXXXX")"
trap 'rm -rf "$work"' EXIT

ensure_dist >/dev/null
version="$(project_version)"
# The arm64 program as the x86-64 one is checked by the wheel check: glibc 2.17, no C++
# runtime.
tar -xzf "$ORVEL_DIST/orvel-$version-aarch64-linux.tar.gz" -C "$work"
check_portable_binary "$work/orvel-$version-aarch64-linux/orvel"

venv="$BUILD/venv-packages"
py="$(find_python310)" || die "no Python 3.10 found"
[ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check pytest pyyaml kubernetes-validate==1.37.0

mkdir "$work/run"
cd "$work/run"
"$venv/bin/python" -m pytest -c "$ORVEL_ROOT/pyproject.toml" --rootdir "$ORVEL_ROOT" -p no:cacheprovider \
    --durations=5 "$ORVEL_ROOT/tests/packaging"
