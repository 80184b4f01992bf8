# libFuzzer on the cpuinfo parser (alone, and against the reference parse kept in the
# tests), the pseudo-file readers, the classifier, the recorded-facts reader and the
# parsers of the view under limits, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer. Each target runs for
# ORVEL_FUZZ_SECONDS (default 60) from its seeds plus the corpus kept in the build
# directory; any crash or failed property fails the check and leaves the input under
# $BUILD/fuzz/artifacts/.
source "$ORVEL_ROOT/scripts/lib.sh"
dir="$BUILD/fuzz"
seconds="${ORVEL_FUZZ_SECONDS:-60}"
CC=clang-14 CXX=clang++-14 cmake -S "$ORVEL_ROOT" -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR=ON -DORVEL_BUILD_MODULE=OFF \
    -DORVEL_SANITIZE=address,undefined -DORVEL_BUILD_FUZZERS=ON >/dev/null
cmake --build "$dir"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
declare -A seeds=(
    [cpuinfo]="$ORVEL_ROOT/tests/fixtures/cpuinfo"
    [cpuinfo_reference]="$ORVEL_ROOT/tests/fixtures/cpuinfo"
    [readers]="$ORVEL_ROOT/fuzz/seeds/readers"
    [classify]="$ORVEL_ROOT/fuzz/seeds/classify"
    [facts]="$ORVEL_ROOT/fuzz/seeds/facts"
    [limits]="$ORVEL_ROOT/fuzz/seeds/limits"
)
status=0
for target in cpuinfo cpuinfo_reference readers classify facts limits; do
    corpus="$dir/corpus/$target"
    mkdir -p "$corpus" "$dir/artifacts"
    log="$dir/$target.log"
    say "fuzz_$target for ${seconds}s"
    if "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/$target-" "$corpus" "${seeds[$target]}" >"$log" 2>&1; then
        grep -E 'stat::number_of_executed_units|stat::new_units_added' "$log" | tr '\n' ' ' >&2
        echo >&2
    else
        tail -n 40 "$log" >&2
        say "fuzz_$target found a failing input (log: $log)"
        status=1
    fi
done
exit "$status"
