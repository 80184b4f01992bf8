# liborvel as native callers get it: a plain CMake build with no Python found (the module
# left out by default), installed into a prefix; the shared library's exports against
# the list, its SONAME and needs, its calls in the nodes of the record of releases, the
# records of every layout callers hold taken; the README's C and C++ programs built
# there with find_package and pkg-config and compared with the native command, on this machine and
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
# The records of every layout a caller may hold taken, and one of a layout the library
# never had (an orvel_card of 904 bytes) refused.
bash "$ORVEL_ROOT/scripts/abi" sizes "$dir"/prefix/lib/liborvel.so.[0-9]
doctored="$dir/doctored.abi"
sed "s/<class-decl name='orvel_card' size-in-bits='[0-9]*'/<class-decl name='orvel_card' size-in-bits='7232'/" \
    "$ORVEL_ROOT/packaging/lib/liborvel.abi" >"$doctored"
! cmp -s "$doctored" "$ORVEL_ROOT/packaging/lib/liborvel.abi" || die "doctoring orvel_card's recorded size changed nothing"
if bash "$ORVEL_ROOT/scripts/abi" sizes "$dir"/prefix/lib/liborvel.so.[0-9] "$doctored" 2>"$dir/sizes.log"; then
    die "scripts/abi sizes took a library that refuses a recorded layout"
fi
grep -q "orvel_card of 904 bytes is refused" "$dir/sizes.log" || { cat "$dir/sizes.log" >&2; die "scripts/abi sizes failed otherwise"; }
ORVEL_PREFIX="$dir/prefix" ORVEL_NATIVE="$dir/orvel" \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$ORVEL_ROOT/tests/consumers"
