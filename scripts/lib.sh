# Shared set-up for the project's scripts: finds Python (3.10 for the checks, the newest
# for scripts/run), prepares the venv.
# Sourced, not run.
set -euo pipefail

ORVEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${ORVEL_VENV:-$ORVEL_ROOT/.venv}"
BUILD="${ORVEL_BUILD:-$ORVEL_ROOT/build}"
# Zig's cache of the C and C++ runtimes it builds, one a build directory: builds of two
# trees on one machine that share the user's cache can deadlock on its file locks.
export ZIG_GLOBAL_CACHE_DIR="${ZIG_GLOBAL_CACHE_DIR:-$BUILD/zig-cache}"

say() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# A Python release (3.11) from PATH first, then pyenv's installed versions.
find_python() {
    local release="$1" candidate
    if candidate="$(command -v "python$release" 2>/dev/null)" && "$candidate" -c "import sys; assert '%d.%d' % sys.version_info[:2] == '$release'" 2>/dev/null; then
        echo "$candidate"; return 0
    fi
    local root
    root="$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"
    for candidate in "$root"/versions/"$release".*/bin/python"$release"; do
        if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
    done
    return 1
}
find_python310() { find_python 3.10; }

# The newest Python 3 of 3.10 or later that the machine has: python3 and python3.N on
# PATH, then pyenv's installed versions. No Debian release packages 3.10, so a fresh
# Debian or Ubuntu machine has only its own python3 (3.11 on bookworm, 3.13 on trixie).
find_newest_python() {
    local root candidate minor best="" best_minor=9
    root="$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"
    for candidate in $(compgen -c python3 | sort -u) "$root"/versions/3.*/bin/python3; do
        [ "${candidate#/}" != "$candidate" ] || candidate="$(command -v "$candidate")" || continue
        [ -x "$candidate" ] || continue
        minor="$("$candidate" -c 'import sys; print(sys.version_info[1] if sys.version_info[0] == 3 else 0)' 2>/dev/null)" || continue
        [[ "$minor" =~ ^[0-9]+$ ]] && [ "$minor" -gt "$best_minor" ] || continue
        best="$candidate" best_minor="$minor"
    done
    [ -n "$best" ] && echo "$best"
}

# Creates the venv when missing, from $VENV_PYTHON when set, else from Python 3.10 (the
# interpreter the checks specify), and installs the given requirements.
ensure_venv() {
    if [ ! -x "$VENV/bin/python" ]; then
        local py="${VENV_PYTHON:-}" version
        [ -n "$py" ] || py="$(find_python310)" || die "no Python 3.10 found: neither python3.10 on PATH nor a 3.10.* under pyenv ($(pyenv root 2>/dev/null || echo '~/.pyenv')/versions); install one (pyenv install 3.10, see https://github.com/pyenv/pyenv#installation) and retry"
        version="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
        "$py" -c 'import ensurepip, venv' 2>/dev/null \
            || die "$py cannot make a venv: install Debian's python$version-venv (apt-get install python$version-venv) and retry"
        say "creating $VENV with $py (Python $version)"
        "$py" -m venv "$VENV"
        # The pip that comes with the interpreter may predate build options (-C).
        "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
    fi
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check "$@"
}

# The Debian packages of those given that are not installed.
missing_debian_packages() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
    done
}

# Installs missing Debian packages (as root), or says which are missing. One install at
# a time: scripts/test fetches the later checks' roots and guest in the background, and
# apt refuses a second run while one holds its lock. apt runs in a session of its own
# (setsid), so that ending the run (Ctrl-C, a killed process group, scripts/test ending
# its background fetch) never stops dpkg halfway, which would break the next install;
# an install that outlived its run is awaited, not refused.
ensure_debian_packages() {
    local missing=()
    mapfile -t missing < <(missing_debian_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        die "missing Debian packages: ${missing[*]} (install them with: sudo apt-get install ${missing[*]})"
    fi
    local lock
    hold_lock lock /run/lock/orvel-apt.lock
    # Another run may have installed them while this one waited.
    mapfile -t missing < <(missing_debian_packages "${missing[@]}")
    if [ ${#missing[@]} -gt 0 ]; then
        say "installing Debian packages: ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive setsid --wait apt-get -o DPkg::Lock::Timeout=300 update -qq {lock}>&-
        DEBIAN_FRONTEND=noninteractive setsid --wait apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${missing[@]}" >/dev/null {lock}>&-
    fi
    exec {lock}>&-
}

# The same for packages that would start a service on installation (Debian starts a
# packaged service at once; node_exporter's would hold port 9100, and the tests start
# their own): a policy-rc.d refuses every start while apt runs.
ensure_debian_packages_unstarted() {
    if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" -eq 0 ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
        ensure_debian_packages "$@"
        rm -f /usr/sbin/policy-rc.d
        trap - EXIT
        return 0
    fi
    ensure_debian_packages "$@"
}

# The project's version, from pyproject.toml, where it is kept.
project_version() {
    sed -n 's/^version = "\(.*\)"$/\1/p' "$ORVEL_ROOT/pyproject.toml" | head -n 1
}

# The wheels orvel ships (packaging/pythons): one "release arch source" line each.
shipped_wheels() {
    awk '!/^#/ && NF == 3 { print $1, "x86_64", $2; print $1, "aarch64", $3 }' "$ORVEL_ROOT/packaging/pythons"
}

# The file name of the wheel of a version of orvel for a release (3.11) and architecture.
wheel_name() {
    local tag="cp${2//./}"
    echo "orvel-$1-$tag-$tag-manylinux2014_$3.manylinux_2_17_$3.whl"
}

# What orvel ships (scripts/wheel), built once per scripts/test run into $ORVEL_DIST;
# prints the path of the wheel that the checks install on this machine: the oldest
# release's for x86_64.
ensure_dist() {
    local dist="${ORVEL_DIST:?ORVEL_DIST is set by scripts/test}"
    if ! compgen -G "$dist/*.whl" >/dev/null; then
        bash "$ORVEL_ROOT/scripts/wheel" "$dist" >&2 || die "scripts/wheel failed"
    fi
    local release wheel
    release="$(shipped_wheels | head -n 1 | cut -d ' ' -f 1)"
    wheel="$dist/$(wheel_name "$(project_version)" "$release" x86_64)"
    [ -f "$wheel" ] || die "no ${wheel##*/} in $dist, which holds: $(cd "$dist" && ls ./*.whl | paste -sd ' ')"
    echo "$wheel"
}

# Takes the lock FILE and keeps it in the shell variable VAR's file descriptor until the
# caller closes it (exec {VAR}>&-) or exits; the programs it starts hold it too, so a run
# that was killed while they go on keeps the next one waiting rather than sharing its
# files. Says so when another run holds it.
#   hold_lock VAR FILE
hold_lock() {
    local fd
    mkdir -p "$(dirname "$2")"
    exec {fd}>>"$2"
    printf -v "$1" %s "$fd"
    flock -n "$fd" && return 0
    say "waiting for the run that holds $2"
    flock "$fd"
}

# Removes each directory given, which a killed run may have left with filesystems mounted
# under it (a debootstrap's proc and sys): those are unmounted first, the deepest first,
# and the removal never crosses into a mount, so it removes the tree or fails in one line.
remove_tree() {
    local dir mount mounts err
    for dir in "$@"; do
        [ -e "$dir" ] || [ -L "$dir" ] || continue
        dir="$(realpath "$dir")"
        mounts=()
        while read -r mount; do
            mount="$(printf '%b' "$mount")"  # findmnt writes blanks as \x20
            [ "$mount" = "$dir" ] || [ "${mount#"$dir"/}" != "$mount" ] && mounts+=("$mount")
        done < <(findmnt -rn -o TARGET)
        if [ ${#mounts[@]} -gt 0 ]; then
            say "unmounting what a killed run left mounted under $dir: ${#mounts[@]} filesystems"
            while read -r mount; do
                umount "$mount" 2>/dev/null || umount -l "$mount" || die "cannot unmount $mount, left under $dir"
            done < <(printf '%s\n' "${mounts[@]}" | sort -r)
        fi
        err="$(rm -rf --one-file-system "$dir" 2>&1 | head -n 1)" || true
        [ ! -e "$dir" ] || die "cannot remove $dir: ${err:-it is still there}"
    done
}

# The Debian mirror that the host's apt takes its packages from, read as apt reads its
# sources (under ROOT, / by default): the first URI of .deb packages of a release (not its
# -updates, -security or -backports) in sources.list, then in sources.list.d's *.list and
# deb822 *.sources files in the order of their names.
debian_mirror() {
    local etc="${1:-}/etc/apt" files=() file mirror
    [ ! -f "$etc/sources.list" ] || files+=("$etc/sources.list")
    for file in "$etc"/sources.list.d/*; do
        case "$file" in *.list|*.sources) [ ! -f "$file" ] || files+=("$file") ;; esac
    done
    [ ${#files[@]} -eq 0 ] || mirror="$(awk '
        function release(suite) { return suite !~ /[-\/]/ }
        function usable(uri) { return uri ~ /^(https?|ftp|file):/ }
        function paragraph(   i, n, words, suites) {
            if (types ~ /(^| )deb( |$)/ && enabled != "no" && usable(uri)) {
                n = split(suites_field, words, " ")
                for (i = 1; i <= n; i++) if (release(words[i])) { print uri; found = 1; exit }
            }
            types = ""; uri = ""; suites_field = ""; enabled = ""
        }
        FNR == 1 && deb822 { paragraph() }
        FNR == 1 { deb822 = FILENAME ~ /\.sources$/ }
        deb822 {
            if ($0 ~ /^[ \t]*$/) { paragraph(); next }
            if ($0 ~ /^[ \t#]/) next
            field = tolower($0); sub(/:.*/, "", field)
            value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
            if (field == "types") types = value
            else if (field == "uris") { split(value, words, " "); uri = words[1] }
            else if (field == "suites") suites_field = value
            else if (field == "enabled") enabled = tolower(value)
            next
        }
        {
            sub(/#.*/, ""); gsub(/\[[^]]*\]/, " ")
            if ($1 == "deb" && usable($2) && release($3)) { print $2; found = 1; exit }
        }
        END { if (deb822 && !found) paragraph() }
    ' "${files[@]}")"
    [ -n "${mirror:-}" ] || die "no Debian mirror in the apt sources ($etc/sources.list, $etc/sources.list.d/*.list, *.sources): name one there, as apt takes it"
    echo "${mirror%/}"
}

# debootstrap in a mount namespace of its own: what it mounts in its target (proc, sys)
# ends with the last of its processes, even when it is killed, and never reaches the
# host's namespace.
private_debootstrap() {
    unshare -m --propagation private -- debootstrap "$@"
}

# A Debian root of SUITE for ARCH (Debian's name: amd64, arm64) holding the given
# packages, at DIR; made once, and made anew when the list changes, by one run at a time.
# A root of the host's architecture is installed (debootstrap, minbase, run with chroot);
# one of another is only unpacked (each package extracted with dpkg-deb), to be run under
# qemu-user with -L DIR. A suite newer than debootstrap knows takes sid's script.
debian_root() {
    local suite="$1" arch="$2" dir="$3"
    shift 3
    local key="$suite $arch $*" lock
    hold_lock lock "$dir.lock"
    if [ -f "$dir/.root-of" ] && [ "$(cat "$dir/.root-of")" = "$key" ]; then
        exec {lock}>&-
        return 0
    fi
    ensure_debian_packages debootstrap
    local script="/usr/share/debootstrap/scripts/$suite"
    [ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid
    local include mirror
    include="$(IFS=,; echo "$*")"
    mirror="$(debian_mirror)"
    say "making a Debian $suite root for $arch in $dir from $mirror"
    remove_tree "$dir" "$dir.new"
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        private_debootstrap --variant=minbase ${include:+--include="$include"} "$suite" "$dir.new" "$mirror" "$script" \
            >"$dir.log" 2>&1 || { tail -n 20 "$dir.log" >&2; die "debootstrap of $suite for $arch failed"; }
    else
        private_debootstrap --foreign --arch "$arch" --variant=minbase ${include:+--include="$include"} \
            "$suite" "$dir.new" "$mirror" "$script" \
            >"$dir.log" 2>&1 || { tail -n 20 "$dir.log" >&2; die "debootstrap of $suite for $arch failed"; }
        local deb
        for deb in "$dir.new"/var/cache/apt/archives/*.deb; do
            dpkg-deb -x "$deb" "$dir.new" || die "cannot unpack ${deb##*/}"
        done
    fi
    echo "$key" >"$dir.new/.root-of"
    mv "$dir.new" "$dir"
    exec {lock}>&-
}

# The Debian root of the releases that packaging/pythons takes from SUITE for ARCH
# (x86_64, aarch64): their python3.X and libpython3.X-dev, and venv where the root runs
# natively. Kept in $BUILD/roots; prints its path.
python_root() {
    local suite="$1" arch="$2" release wheel_arch source packages=()
    while read -r release wheel_arch source; do
        [ "$wheel_arch" = "$arch" ] && [ "$source" = "$suite" ] || continue
        packages+=("python$release" "libpython$release-dev")
        [ "$arch" != "$(uname -m)" ] || packages+=("python$release-venv")
    done < <(shipped_wheels)
    [ ${#packages[@]} -gt 0 ] || die "packaging/pythons takes nothing from $suite for $arch"
    local debian_arch=amd64
    [ "$arch" = x86_64 ] || debian_arch=arm64
    debian_root "$suite" "$debian_arch" "$BUILD/roots/$suite-$arch" "${packages[@]}" >&2
    echo "$BUILD/roots/$suite-$arch"
}

# The Debian root in which the packages check builds the README's programs against
# liborvel-dev as dpkg installs it, with the tools they build with; prints its path.
consumers_root() {
    local root="$BUILD/roots/consumers-bookworm-amd64"
    debian_root bookworm amd64 "$root" cmake g++ make pkg-config python3-pytest valgrind >&2
    echo "$root"
}

# A fresh venv at $1 holding the shipped wheel (with the extras given as $2, e.g. "[test]")
# and the further requirements given after it.
wheel_venv() {
    local venv="$1" extras="$2"
    shift 2
    local wheel py
    wheel="$(ensure_dist)"
    py="$(find_python310)" || die "no Python 3.10 found"
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$wheel$extras" "$@"
}

# Checks a shipped ELF file, of either architecture that orvel ships, for what every
# glibc 2.17+ host of that architecture can load: no symbol version above GLIBC_2.17, no
# C++ runtime or other library beyond the C library's own, no run-time search path, no
# symbol table left for the linker. readelf reads every architecture's files.
check_portable_binary() {
    local file="$1" machine loader newest needed
    machine="$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')"
    case "$machine" in
        *X86-64*) loader=ld-linux-x86-64.so.2 ;;
        AArch64) loader=ld-linux-aarch64.so.1 ;;
        *) die "$file is for $machine, which orvel does not ship" ;;
    esac
    newest="$(readelf -W --version-info "$file" | grep -o 'Name: GLIBC_[0-9][0-9.]*' | sed 's/.*GLIBC_//' | sort -uV | tail -n 1)"
    [ -n "$newest" ] || die "$file: no versioned glibc symbols (is it linked against glibc?)"
    [ "$(printf '%s\n' "$newest" 2.17 | sort -V | tail -n 1)" = 2.17 ] \
        || die "$file needs GLIBC_$newest, above 2.17: $(readelf -W --dyn-syms "$file" | grep "GLIBC_$newest" | head -n 3)"
    needed="$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | paste -sd ' ')"
    local lib
    for lib in $needed; do
        case "$lib" in
            libc.so.6|libm.so.6|libdl.so.2|libpthread.so.0|librt.so.1|"$loader") ;;
            *) die "$file needs $lib (needed: $needed)" ;;
        esac
    done
    ! readelf -d "$file" | grep -E '\((RPATH|RUNPATH)\)' >&2 || die "$file records a run-time search path"
    ! readelf -S "$file" | grep -w '\.symtab' >/dev/null || die "$file is not stripped"
    say "${file##*/} ($machine): GLIBC_$newest at most, needs only $needed, no search path, stripped"
}

# The date of the newest release in the changelog, in seconds since the epoch: what the
# build stamps on the manual page and the packages (SOURCE_DATE_EPOCH).
release_epoch() {
    local trailer
    trailer="$(sed -n 's/^ -- .*>  \(.*\)$/\1/p' "$ORVEL_ROOT/packaging/debian/changelog" | head -n 1)"
    [ -n "$trailer" ] || die "packaging/debian/changelog has no dated entry"
    date -u -d "$trailer" +%s
}

# The version of the newest release in the changelog.
release_version() {
    sed -n '1s/^orvel (\([^)]*\)).*/\1/p' "$ORVEL_ROOT/packaging/debian/changelog"
}

# The native tests' tree ($BUILD/native: GoogleTest, the module, warnings as errors),
# configured; prints its path. The native check builds all of it, valgrind's the leak
# driver alone, which an earlier native check in the same run has built already.
native_tree() {
    cmake -S "$ORVEL_ROOT" -B "$BUILD/native" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_TESTS=ON -DORVEL_WERROR=ON \
        -DPython_EXECUTABLE="$VENV/bin/python" \
        -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" >/dev/null
    echo "$BUILD/native"
}

# Builds and installs the package into the venv, warnings as errors.
install_package() {
    say "building and installing orvel into $VENV"
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check \
        --config-settings=cmake.define.ORVEL_WERROR=ON --config-settings=build-dir="$BUILD/{wheel_tag}" "$ORVEL_ROOT"
}

# The tests that run on an installed wheel, from outside the tree (paths under SRC, the
# source tree as the interpreter sees it): "installed" on each x86_64 release and the
# sdist; "emulated" on arm64, in-process only, since an emulated interpreter starts no
# other program of its architecture.
installed_tests() {
    local set="$1" src="$2" tests
    case "$set" in
        installed) tests="test_module.py test_cli.py test_recorded_facts.py test_limits.py test_interpreters.py" ;;
        emulated) tests="test_module.py::test_module_attributes test_module.py::test_result_types
                         test_module.py::test_arguments_are_refused test_recorded_facts.py::test_explain_a_record
                         test_recorded_facts.py::test_explain_without_facts_probes_this_machine
                         test_recorded_facts.py::test_any_mapping_and_int_subclasses_are_accepted
                         test_recorded_facts.py::test_bad_records_name_the_key
                         test_limits.py::test_a_record_carries_no_limits" ;;
        *) die "no test set named $set" ;;
    esac
    local test
    for test in $tests; do echo "$src/tests/python/$test"; done
}

# pytest on an installed package, from the current directory (outside the tree): the
# set's tests with the project's settings; the interpreter is the command given.
run_installed_tests() {
    local set="$1"
    shift
    local tests
    mapfile -t tests < <(installed_tests "$set" "$ORVEL_ROOT")
    "$@" -m pytest -c "$ORVEL_ROOT/pyproject.toml" --rootdir "$ORVEL_ROOT" -p no:cacheprovider -q "${tests[@]}"
}

# Runs a command in a Debian root (python_root) with chroot, inside a private mount
# namespace that takes its mounts away on every path: the root bound onto itself, the
# host's /proc, /sys and /dev, a
# fresh /tmp, and each directory given before "--" at its own path, read-only unless
# given as rw:DIR.
#   in_debian_root ROOT [rw:]DIR... -- COMMAND...
in_debian_root() {
    local root="$1" dirs=()
    shift
    while [ "$1" != -- ]; do dirs+=("$1"); shift; done
    shift
    unshare -m --propagation private -- sh -c '
        root="$1" count="$2"; shift 2
        # The root a mount of its own, so that unshare -m inside can make / private.
        mount --bind "$root" "$root" && mount -t proc proc "$root/proc" && mount --rbind /sys "$root/sys" &&
            mount --rbind /dev "$root/dev" && mount -t tmpfs tmpfs "$root/tmp" || exit 1
        while [ "$count" -gt 0 ]; do
            dir="${1#rw:}" mode=ro
            [ "$dir" = "$1" ] || mode=rw
            mkdir -p "$root$dir" && mount --bind -o "$mode" "$dir" "$root$dir" || exit 1
            shift; count=$((count - 1))
        done
        exec chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp LANG=C.UTF-8 "$@"
    ' sh "$root" "${#dirs[@]}" "${dirs[@]}" "$@"
}

# A running process as it was when noted: its pid and start time, which a later process
# given the same pid does not share; nothing for one that has ended.
process_identity() {
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    stat="${stat##*) }"  # after the command's name, which may hold blanks
    [ "${stat%% *}" != Z ] || return 0  # ended, not yet reaped
    echo "$1 $(cut -d ' ' -f 20 <<<"$stat")"
}

# The booted check's guests are recorded in DIR, each as SESSION.uuid (the uuid on its
# qemu command line), SESSION.owner (the run that started it, process_identity) and the
# SESSION.pid that qemu writes: a run killed with SIGKILL, whose traps never ran, leaves
# guests that the next run can tell from everyone else's. Prints qemu's arguments.
#   record_guest DIR SESSION OWNER
record_guest() {
    local dir="$1" session="$2" owner="$3" uuid
    mkdir -p "$dir"
    uuid="$(cat /proc/sys/kernel/random/uuid)"
    rm -f "$dir/$session.pid"
    echo "$owner" >"$dir/$session.owner"
    echo "$uuid" >"$dir/$session.uuid"
    printf '%s\n' -uuid "$uuid" -pidfile "$dir/$session.pid"
}

# Ends the guests recorded in DIR whose run is gone, and forgets them; a guest of a run
# still going is left alone.
end_stale_guests() {
    local dir="$1" owner_file owner record pid uuid
    for owner_file in "$dir"/*.owner; do
        [ -f "$owner_file" ] || continue
        record="${owner_file%.owner}" owner="$(cat "$owner_file")"
        [ "$(process_identity "${owner%% *}")" != "$owner" ] || continue
        pid="$(cat "$record.pid" 2>/dev/null)" || pid=""
        uuid="$(cat "$record.uuid" 2>/dev/null)" || uuid=""
        if [ -n "$pid" ] && [ -n "$uuid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "-uuid $uuid "; then
            say "booted: ending guest $pid (${record##*/}), left running by a run that was killed"
            kill -KILL "$pid" 2>/dev/null || true
        fi
        rm -f "$record.owner" "$record.uuid" "$record.pid"
    done
}

# Whether a guest ran each test it was given and each passed, from pytest's JUnit XML
# report; the tests are the session's files of tests/guest. A skip inside a guest is a
# failure, as is a file that ran nothing: each is named, one line each.
#   guest_tests_passed XML TEST...
guest_tests_passed() {
    "$VENV/bin/python" - "$@" <<'PY'
import sys
import xml.etree.ElementTree as ET

report, *tests = sys.argv[1:]
try:
    cases = list(ET.parse(report).getroot().iter("testcase"))
except (OSError, ET.ParseError) as error:
    sys.exit(f"no test report from the guest: {error}")
problems, ran = [], {}
for case in cases:
    module = case.get("classname", "").split(".")[0]
    ran[module] = ran.get(module, 0) + 1
    for outcome in ("skipped", "failure", "error"):
        found = case.find(outcome)
        if found is not None:
            message = (found.get("message") or "").splitlines()[:1]
            problems.append(f"{module}::{case.get('name')} {outcome}{': ' + message[0] if message else ''}")
for test in tests:
    module = test.split("::")[0].removesuffix(".py").replace("/", ".")
    if not ran.get(module):
        problems.append(f"{test} ran no test")
if problems:
    sys.exit("\n".join(problems))
print(f"{len(cases)} test{'s' * (len(cases) != 1)} ran and passed")
PY
}
