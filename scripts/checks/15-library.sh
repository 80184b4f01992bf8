# liborvel as native callers get it: a plain CMake build with no Python found (the module
# left out by default), installed into a prefix; the shared library's exports against
# the list, its SONAME and needs, its calls in the nodes of the record of releases; the README's C and C++ programs built there with
# find_package and pkg-config and compared with the native command, on this machine and
# fixtures, under valgrind and with a failing DRM scan.
source "$ORVEL_ROOT/scripts/lib.sh"
dir="$BUILD/library"
cmake -S "$ORVEL_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON >/dev/null
cmake --build "$dir"
rm -rf "$dir/prefix"
cmake --install "$dir" --prefix "$dir/prefix" >/dev/null
bash "$ORVEL_ROOT/tests/consumers/check_library.sh" "$dir"/prefix/lib/liborvel.so.[0-9]
bash "$ORVEL_ROOT/scripts/abi" nodes "$dir"/prefix/lib/liborvel.so.[0-9]
ORVEL_PREFIX="$dir/prefix" ORVEL_NATIVE="$dir/orvel" \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$ORVEL_ROOT/tests/consumers"
