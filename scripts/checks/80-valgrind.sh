# Valgrind's memcheck over 200 rounds of the native entry points (the fixture machine
# with the management library's stand-in, the failing paths, the real machine): any
# memory error or any definitely or indirectly lost block fails the check.
source "$ORVEL_ROOT/scripts/lib.sh"
# The native check's tree: an unsanitized RelWithDebInfo build, as valgrind wants one.
dir="$(native_tree)"
cmake --build "$dir" --target orvel_leak_driver
valgrind --quiet --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
    "$dir/tests/native/concurrency/orvel_leak_driver" 200
