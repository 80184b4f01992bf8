# Eight threads on every native entry point under ThreadSanitizer, in a build of its
# own; any report fails the run.
source "$ORVEL_ROOT/scripts/lib.sh"
dir="$BUILD/tsan"
cmake -S "$ORVEL_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEL_BUILD_TESTS=ON -DORVEL_WERROR=ON -DORVEL_BUILD_MODULE=OFF \
    -DORVEL_SANITIZE=thread >/dev/null
cmake --build "$dir" --target orvel_concurrency_test
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ORVEL_ROOT/tests/native/concurrency/tsan.supp"
ctest --test-dir "$dir" --output-on-failure -L concurrency
