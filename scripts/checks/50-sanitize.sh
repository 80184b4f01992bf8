# The native tests under AddressSanitizer (with its leak check) and
# UndefinedBehaviorSanitizer, in a build of their own. The first report fails the run.
source "$ORVEL_ROOT/scripts/lib.sh"
dir="$BUILD/sanitize"
cmake -S "$ORVEL_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEL_BUILD_TESTS=ON -DORVEL_WERROR=ON -DORVEL_BUILD_MODULE=OFF \
    -DORVEL_SANITIZE=address,undefined >/dev/null
cmake --build "$dir"
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$dir" --output-on-failure
