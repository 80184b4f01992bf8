# libFuzzer on the cpuinfo parser (alone, and against the reference parse kept in the
# tests), the pseudo-file readers, the classifier, the recorded-facts reader and the
# parsers of the view under limits and of where a card sits, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer. Each target first runs once on each whole file it is
# given to replay (the real cpuinfo files), then fuzzes
# for ORVEL_FUZZ_SECONDS (default 60) from its small seeds plus the corpus kept in the
# build directory, its inputs capped at a length fitted to what it parses: a cost that
# grows with the length would otherwise hold the rate down. Any crash or failed
# property fails the check and leaves the input under $BUILD/fuzz/artifacts/; each
# target's count of runs is printed. The targets run side by side, one per CPU.
source "$ORVEL_ROOT/scripts/lib.sh"
dir="$BUILD/fuzz"
seconds="${ORVEL_FUZZ_SECONDS:-60}"
CC=clang-14 CXX=clang++-14 cmake -S "$ORVEL_ROOT" -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR=ON -DORVEL_BUILD_MODULE=OFF \
    -DORVEL_SANITIZE=address,undefined -DORVEL_BUILD_FUZZERS=ON >/dev/null
cmake --build "$dir"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
seeds="$ORVEL_ROOT/fuzz/seeds"
# Length caps: a few processor blocks; a pseudo-file's number; the bytes the classifier's
# target draws a record from; a recorded record with a short trace; a few lines of
# mountinfo or a cgroup file.
declare -A max_len=([cpuinfo]=2048 [cpuinfo_reference]=2048 [readers]=128 [classify]=64 [facts]=1024 [limits]=1024 [placement]=256)
cpuinfo_files=("$ORVEL_ROOT"/tests/fixtures/cpuinfo/*.cpuinfo)
mkdir -p "$dir/artifacts"

# One target: the whole files first (the cpuinfo parsers), then its budget of fuzzing.
fuzz_target() {
    local target="$1" corpus="$dir/corpus/$1" log="$dir/$1.log" program="$dir/fuzz/fuzz_$1"
    mkdir -p "$corpus"
    if [[ "$target" == cpuinfo* ]]; then
        say "fuzz_$target on the ${#cpuinfo_files[@]} whole cpuinfo files"
        if ! "$program" -artifact_prefix="$dir/artifacts/$target-" "${cpuinfo_files[@]}" >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            say "fuzz_$target failed on a whole cpuinfo file (log: $log)"
            return 1
        fi
    fi
    say "fuzz_$target for ${seconds}s, inputs of at most ${max_len[$target]} bytes"
    if "$program" -max_total_time="$seconds" -max_len="${max_len[$target]}" -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$target-" "$corpus" "$seeds/${target%_reference}" >"$log" 2>&1; then
        local runs added
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
        added="$(sed -n 's/^stat::new_units_added: *//p' "$log")"
        say "fuzz_$target: $runs runs in ${seconds}s, $added new inputs"
    else
        tail -n 40 "$log" >&2
        say "fuzz_$target found a failing input (log: $log)"
        return 1
    fi
}

# Each fuzzer is one process on one CPU, so as many targets run at once as this process
# may use CPUs (nproc honours taskset): each still has its whole budget on a CPU of its
# own, and the check's wall time is the budget times the targets over the CPUs.
jobs="$(nproc)"
running=() status=0
for target in cpuinfo cpuinfo_reference readers classify facts limits placement; do
    if [ ${#running[@]} -ge "$jobs" ]; then
        wait "${running[0]}" || status=1
        running=("${running[@]:1}")
    fi
    fuzz_target "$target" &
    running+=($!)
done
for pid in "${running[@]}"; do
    wait "$pid" || status=1
done
exit "$status"
