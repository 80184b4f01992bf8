# Native unit tests (GoogleTest under CTest), warnings as errors.
source "$ORVEL_ROOT/scripts/lib.sh"
dir="$(native_tree)"
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure
