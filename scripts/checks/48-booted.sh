# Booted systems: Debian's kernel under qemu-system-x86_64 (software emulation, no KVM),
# its root from scripts/guest, and the tests of tests/guest run inside it on what
# scripts/wheel wrote. Three boots: systemd as PID 1 (the .deb's timers and services
# with their sandbox, cgroup v2 limits, the DRM drivers of qemu's two cards and which of
# them a unit's BPF device program leaves usable, two sockets of one core of two threads),
# and twice a shell as PID 1 with no hierarchy mounted, where the tests mount cgroup v1
# themselves (the controllers together, then apart, and the devices controller). Each boot
# is bounded: a guest that does not power off in time is killed and the check fails
# naming what the console last showed.
source "$ORVEL_ROOT/scripts/lib.sh"

# Guests that a run killed with SIGKILL left running end before this run boots its own.
guests="$BUILD/booted-guests" owner="$(process_identity $$)"
end_stale_guests "$guests"
ensure_debian_packages qemu-system-x86
qemu="$(command -v qemu-system-x86_64)" || die "booted: no qemu-system-x86_64 (Debian's qemu-system-x86)"
# scripts/guest says in one line what could not be had.
assets="$(bash "$ORVEL_ROOT/scripts/guest")" || exit 1
[ -f "$assets/vmlinuz" ] || die "booted: scripts/guest left no kernel in $assets"

ensure_dist >/dev/null
version="$(project_version)"
[ -f "$ORVEL_DIST/orvel_${version}_amd64.deb" ] || die "booted: scripts/wheel wrote no orvel_${version}_amd64.deb"
# The shipped wheel in a venv of the host's Python 3.10, which the guest sees at the
# same paths: bookworm's own Python is 3.11, which the wheel does not fit.
venv="$BUILD/venv-guest"
wheel_venv "$venv" "" pytest
base="$("$venv/bin/python" -c 'import sys; print(sys.base_prefix)')"

out="$(mktemp -d "${TMPDIR:-/tmp}/orvel-booted.XXXXXX")"
# On every path: each guest still running stopped, what the guests showed kept in
# $BUILD/booted for a look afterwards.
finish() {
    local pid
    for pid in "$out"/*.pid; do
        [ ! -f "$pid" ] || kill "$(cat "$pid")" 2>/dev/null || true
    done
    rm -rf "$BUILD/booted"
    mkdir -p "$BUILD/booted"
    cp "$out"/*.console "$out"/*.log "$out"/*.xml "$BUILD/booted/" 2>/dev/null || true
    rm -rf "$out"
}
trap finish EXIT

# Shares for the guest, each at its host path (tag:path:ro or rw): all read-only but the results.
shares=() mounts=()
share() {
    local path="$1" mode="$2" tag="s${#shares[@]}" seen under
    for seen in "${mounts[@]}"; do
        under="${seen#*:}"
        case "$path/" in "${under%:*}"/*) return 0 ;; esac
    done
    local readonly=",readonly=on"
    [ "$mode" = ro ] || readonly=""
    shares+=(-virtfs "local,path=$path,mount_tag=$tag,security_model=none$readonly")
    mounts+=("$tag:$path:$mode")
}
share "$ORVEL_ROOT" ro
share "$ORVEL_DIST" ro
share "$venv" ro
share "$base" ro
share "$out" rw

# Boots SESSION with the given tests (comma-separated, of tests/guest) and kernel command
# line words, within SECONDS; prints the session's pytest output and fails on any failure.
boot() {
    local session="$1" tests="$2" seconds="$3" started=$SECONDS
    shift 3
    local console="$out/$session.console" record
    # The v1 guests' subshell, whose run was killed, boots nothing more.
    [ "$(process_identity $$)" = "$owner" ] || die "booted: the run that was to boot $session is gone"
    mapfile -t record < <(record_guest "$guests" "$session" "$owner")
    say "booted: $session (tests/guest: $tests)"
    local status=0
    # An Intel vendor, so that the guest's kernel reads the threads of a core from the
    # CPUID topology leaf (qemu's AMD models give it one thread per core).
    timeout --kill-after=10 "$seconds" "$qemu" -accel tcg,thread=multi -cpu max,vendor=GenuineIntel -m 1536 \
        -smp 4,sockets=2,cores=1,threads=2 -display none -vga none -device VGA -device virtio-gpu-pci \
        -monitor none -serial "file:$console" -nic none -no-reboot "${record[@]}" \
        -kernel "$assets/vmlinuz" -initrd "$assets/initrd.img" \
        -virtfs "local,path=$assets/root,mount_tag=root,security_model=none,readonly=on" "${shares[@]}" \
        -append "console=ttyS0 panic=-1 loglevel=4 systemd.show_status=1 orvel.mounts=$(IFS=,; echo "${mounts[*]}") orvel.session=$session orvel.out=$out orvel.python=$venv/bin/python orvel.dist=$ORVEL_DIST orvel.tests=$tests $*" \
        </dev/null >"$out/$session.qemu" 2>&1 &
    echo $! >"$out/$session.pid"
    wait $! || status=$?
    rm -f "$out/$session.pid" "$guests/$session".{owner,uuid,pid}
    local last
    last="$(tr -d '\r' <"$console" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep -v '^[[:space:]]*$' | tail -n 1)"
    if [ "$status" -ne 0 ] || [ ! -f "$out/$session.rc" ]; then
        # What the guest got to, before the one line that says what went wrong.
        [ ! -f "$out/$session.log" ] || cat "$out/$session.log" >&2
        tr -d '\r' <"$console" 2>/dev/null | tail -n 30 >&2 || true
    fi
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        die "booted: the $session guest did not power off within $seconds s; last seen: ${last:-nothing}"
    fi
    [ "$status" -eq 0 ] || die "booted: qemu failed for $session (status $status): $(tail -n 3 "$out/$session.qemu")"
    [ -f "$out/$session.rc" ] || die "booted: the $session guest wrote no result; last seen: ${last:-nothing}"
    cat "$out/$session.log" >&2
    [ "$(cat "$out/$session.rc")" = 0 ] || die "booted: tests failed in the $session guest"
    local ran
    ran="$(guest_tests_passed "$out/$session.xml" ${tests//,/ } 2>&1)" \
        || { printf '%s\n' "$ran" >&2; die "booted: the $session guest did not run and pass every test it was given (named above)"; }
    say "booted: $session passed in $((SECONDS - started)) s: $ran"
}

# The systemd guest beside the two short v1 guests, one after the other: each guest runs
# one test at a time, so each keeps about one of the host's CPUs busy. The v1 guests
# report once the systemd one is done.
run="$ORVEL_ROOT/tests/guest/run"
{
    boot v1-together test_cgroups_v1_together.py 150 "orvel.init=$run"
    boot v1 test_cgroups_v1.py,test_drm_v1.py 240 "orvel.init=$run"
} 2>"$out/v1.report" &
v1=$!
boot systemd test_systemd.py,test_drm.py,test_topology.py,test_cgroups_v2.py 540 \
    "systemd.run=$run" systemd.run_success_action=poweroff systemd.run_failure_action=poweroff
v1_status=0
wait "$v1" || v1_status=$?
cat "$out/v1.report" >&2
[ "$v1_status" -eq 0 ] || exit "$v1_status"
