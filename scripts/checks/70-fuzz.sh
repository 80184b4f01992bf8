# libFuzzer on the cpuinfo parser (alone, and against the reference parse kept in the
# tests), the pseudo-file readers, the classifier, the recorded-facts reader and the
# parsers of the view under limits, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer. Each target first runs once on each whole file it is
# given to replay (the real cpuinfo files), then fuzzes
# for ORVEL_FUZZ_SECONDS (default 60) from its small seeds plus the corpus kept in the
# build directory, its inputs capped at a length fitted to what it parses: a cost that
# grows with the length would otherwise hold the rate down. Any crash or failed
# property fails the check and leaves the input under $BUILD/fuzz/artifacts/; each
# target's count of runs is printed.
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
declare -A max_len=([cpuinfo]=2048 [cpuinfo_reference]=2048 [readers]=128 [classify]=64 [facts]=1024 [limits]=1024)
cpuinfo_files=("$ORVEL_ROOT"/tests/fixtures/cpuinfo/*.cpuinfo)
status=0
for target in cpuinfo cpuinfo_reference readers classify facts limits; do
    corpus="$dir/corpus/$target"
    mkdir -p "$corpus" "$dir/artifacts"
    log="$dir/$target.log"
    program="$dir/fuzz/fuzz_$target"
    if [[ "$target" == cpuinfo* ]]; then
        say "fuzz_$target on the ${#cpuinfo_files[@]} whole cpuinfo files"
        if ! "$program" -artifact_prefix="$dir/artifacts/$target-" "${cpuinfo_files[@]}" >"$log" 2>&1; then
            tail -n 40 "$log" >&2
            say "fuzz_$target failed on a whole cpuinfo file (log: $log)"
            status=1
            continue
        fi
    fi
    say "fuzz_$target for ${seconds}s, inputs of at most ${max_len[$target]} bytes"
    if "$program" -max_total_time="$seconds" -max_len="${max_len[$target]}" -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$target-" "$corpus" "$seeds/${target%_reference}" >"$log" 2>&1; then
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
        added="$(sed -n 's/^stat::new_units_added: *//p' "$log")"
        say "fuzz_$target: $runs runs in ${seconds}s, $added new inputs"
    else
        tail -n 40 "$log" >&2
        say "fuzz_$target found a failing input (log: $log)"
        status=1
    fi
done
exit "$status"
