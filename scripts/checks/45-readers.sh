# What the fleet's readers make of orvel's outputs: node_exporter scraped over HTTP,
# promtool, Ansible's setup module with the shipped facts.d script, NFD's feature-file
# format and the Kubernetes label rules; the recorded-facts grid, bad input and atomic
# writes; and the Python command beside the native program, byte for byte. Both commands
# from what users install, the tests run from outside the source tree.
source "$ORVEL_ROOT/scripts/lib.sh"

# Debian starts a packaged service on installation; node_exporter's would hold port 9100
# (the tests start their own). A policy-rc.d refuses every start while apt runs.
packages=(prometheus-node-exporter prometheus util-linux)
if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    ensure_debian_packages "${packages[@]}"
    rm -f /usr/sbin/policy-rc.d
    trap - EXIT
else
    ensure_debian_packages "${packages[@]}"
fi
ensure_venv ansible-core
install_package

say "building the native program"
native_build="$BUILD/readers-native"
cmake -S "$ORVEL_ROOT" -B "$native_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_WERROR=ON \
    -DORVEL_BUILD_MODULE=OFF -DPython_EXECUTABLE="$VENV/bin/python" \
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$native_build/bin" >/dev/null
cmake --build "$native_build" --target orvel_cli
export ORVEL_NATIVE="$native_build/bin/orvel"
[ -x "$ORVEL_NATIVE" ] || die "the build left no native program at $ORVEL_NATIVE"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-readers.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
"$VENV/bin/python" -m pytest -p no:cacheprovider --durations=5 "$ORVEL_ROOT/tests/readers"
