# Native unit tests (GoogleTest under CTest), warnings as errors.
source "$ORVEL_ROOT/scripts/lib.sh"
cmake -S "$ORVEL_ROOT" -B "$BUILD/native" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_BUILD_TESTS=ON -DORVEL_WERROR=ON \
    -DPython_EXECUTABLE="$VENV/bin/python" \
    -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD/native"
ctest --test-dir "$BUILD/native" --output-on-failure
