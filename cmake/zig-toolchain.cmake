# Builds for every Linux x86-64 with glibc 2.17 or later, with Zig's C/C++ toolchain:
# the C library's symbols are those of glibc 2.17, and the C++ runtime (LLVM's libc++)
# is linked statically, so the results need nothing of the host's C++ runtime.
#   cmake --toolchain cmake/zig-toolchain.cmake ...
# The same for arm64 (the native program only: there is no arm64 interpreter to build
# the module against):
#   cmake --toolchain cmake/zig-toolchain.cmake -DORVEL_ZIG_TARGET=aarch64-linux-gnu.2.17 ...
# Zig is ORVEL_ZIG (a cache entry or an environment variable), else the ziglang package
# of the Python that the build uses (scripts/wheel pins its version), else zig on PATH.
set(ORVEL_ZIG_TARGET "x86_64-linux-gnu.2.17" CACHE STRING "Zig target: architecture, system, glibc version")

# Another architecture than the host's is a cross build: CMake then runs nothing it
# builds.
string(REGEX MATCH "^[^-]+" ORVEL_ZIG_ARCH "${ORVEL_ZIG_TARGET}")
if(NOT ORVEL_ZIG_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    set(CMAKE_SYSTEM_NAME Linux)
    set(CMAKE_SYSTEM_PROCESSOR "${ORVEL_ZIG_ARCH}")
endif()

# A CMake package of the host's nlohmann/json would put the host's /usr/include, and with
# it the host's C library headers, before the toolchain's: the build takes the headers
# of PyPI's nlohmann-json instead (CMakeLists.txt).
set(CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json ON)

# try_compile projects read this file again: hand them what the first read found.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEL_ZIG ORVEL_ZIG_TARGET)

if(NOT ORVEL_ZIG AND DEFINED ENV{ORVEL_ZIG})
    set(ORVEL_ZIG "$ENV{ORVEL_ZIG}")
endif()
if(NOT ORVEL_ZIG)
    foreach(python IN ITEMS "${Python_EXECUTABLE}" "${Python3_EXECUTABLE}")
        if(python)
            execute_process(
                COMMAND "${python}" -c "import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"
                OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
            if(NOT failed AND EXISTS "${found}")
                set(ORVEL_ZIG "${found}")
                break()
            endif()
        endif()
    endforeach()
endif()
if(NOT ORVEL_ZIG)
    find_program(ORVEL_ZIG zig)
endif()
if(NOT ORVEL_ZIG)
    message(FATAL_ERROR "zig not found: install the ziglang package (pip install ziglang), put zig on PATH or set ORVEL_ZIG")
endif()
set(ORVEL_ZIG "${ORVEL_ZIG}" CACHE FILEPATH "The zig executable" FORCE)

set(CMAKE_C_COMPILER "${ORVEL_ZIG}" cc -target ${ORVEL_ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${ORVEL_ZIG}" c++ -target ${ORVEL_ZIG_TARGET})

# The archiver and its index tool come from the same toolchain. CMake wants a single
# executable for each, so two small scripts in the build tree call zig's.
foreach(tool ar ranlib)
    set(wrapper "${CMAKE_BINARY_DIR}/zig-tools/${tool}")
    file(WRITE "${CMAKE_BINARY_DIR}/zig-tools.in/${tool}"
         "#!/bin/sh\nexec \"${ORVEL_ZIG}\" ${tool} \"$@\"\n")
    file(COPY "${CMAKE_BINARY_DIR}/zig-tools.in/${tool}" DESTINATION "${CMAKE_BINARY_DIR}/zig-tools"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    string(TOUPPER "${tool}" name)
    set(CMAKE_${name} "${wrapper}" CACHE FILEPATH "zig ${tool}" FORCE)
endforeach()

# What this toolchain links is shipped: no symbol table or debug information beyond what
# the dynamic loader needs. A shared library keeps them for the ABI check to read; its
# packages strip it.
foreach(kind EXE MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-s")
endforeach()
