# The fuzz build: the sim build's i686 Linux host, compiled by clang, whose libFuzzer
# and sanitizer runtimes come in 32-bit form (libclang-rt-14-dev).
include(${CMAKE_CURRENT_LIST_DIR}/sim-i686.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
