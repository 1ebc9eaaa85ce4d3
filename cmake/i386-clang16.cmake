# The 32-bit x86 program of cmake/i386-linux.cmake, built by clang-16: for the
# fuzz targets, whose libFuzzer runtime comes with clang (Debian's
# libclang-rt-16-dev carries the i386 one).
include("${CMAKE_CURRENT_LIST_DIR}/i386-linux.cmake")
find_program(CLANG_16 clang-16 REQUIRED)
find_program(CLANGXX_16 clang++-16 REQUIRED)
set(CMAKE_C_COMPILER "${CLANG_16}")
set(CMAKE_CXX_COMPILER "${CLANGXX_16}")
